// Placeholder until the pass-through cache lands.
#include "compat/qmcache/qmcache.h"
