#include "quelvanix.h"
#include "entry/entry_int.h"
#include "catalog/catalog.h"
#include "storage/storage_types.h"
#include <string>
