#include <cstdio>

int main() {
    std::fputs("QmCacheTest: the block-cache test driver is not built yet\n", stderr);
    return 1;
}
