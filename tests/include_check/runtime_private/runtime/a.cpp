#include "catalog/repository_int.h"
