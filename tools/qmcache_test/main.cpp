// QmCacheTest: pushes the write phases through the block cache into an
// in-memory image and checks the image. Prints nothing and exits 0 when
// every phase verifies; prints the failures and exits 1 otherwise.
#include "tools/qmcache_test/driver.h"

#include <cstdio>
#include <string>

namespace {

constexpr char kUsage[] =
    "usage: QmCacheTest\n"
    "Pushes the write phases through the block cache into an in-memory disk image and checks the\n"
    "image. Prints nothing and exits 0 when every phase verifies; prints the failures and exits 1\n"
    "otherwise.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string argument = argv[1];
        const bool help = argument == "--help" || argument == "-h";
        if (!help) {
            std::fprintf(stderr, "QmCacheTest: takes no arguments, not %s\n", argument.c_str());
        }
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    return qmcache_driver::RunDriver(qmcache_driver::kPhases, stderr);
}
