// QmCacheTest: pushes the write phases through the block cache into an
// in-memory image and checks the image. Prints nothing and exits 0 when
// every phase verifies; prints the failures and exits 1 otherwise.
#include "tools/qmcache_test/driver.h"

#include <cstdio>

int main() {
    return qmcache_driver::RunDriver(qmcache_driver::kPhases, stderr);
}
