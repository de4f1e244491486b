#include <cstdio>

int main() {
    std::fputs("FabricGateTest: the configuration test driver is not built yet\n", stderr);
    return 1;
}
