/* Binding of custom functions from the custom-function library or inline code. */
#include "analytic/analytic.h"

unsigned int DYN_CODE_SEQUENCE = 0;
