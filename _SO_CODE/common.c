/* Custom-function kit: helpers shared with customers' custom-function libraries. */
#include "common.h"

int qv_lib_version(void) { return QV_LIB_VERSION; }
