#include "storage/storage.h"
#include "catalog/catalog.h"
