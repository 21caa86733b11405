#include "catalog/catalog_int.h"
