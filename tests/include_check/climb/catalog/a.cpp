#include "../storage/storage.h"
