#include "analytic/analytic.h"
#include "storage/storage.h"
