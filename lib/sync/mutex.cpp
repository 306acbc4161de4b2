#include "lib/sync/mutex.h"
