// A minimal host of the storage engine, built against an installed tree:
// formats a 64 MiB device in DIR (an existing directory), writes one block to LU 0, reads it back
// and shuts the engine down (which saves the device). Exit status 0 when
// the block reads back as written.
#include <tarnix_core.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: host_example DIR\n");
        return 2;
    }
    const std::string path = argv[1];
    const std::wstring directory(path.begin(), path.end());  // an ASCII path
    TN_CORE_CREATE_PARAMETERS p = TnDefaultCreateParameters();
    p.Directory = directory.c_str();
    p.Prefix = L"dev";
    p.SizeInBlocks = (64u << 20) / p.BlockSize;

    CTarnixCoreBase* core = nullptr;
    if (CreateTarnixCoreObjectOld(&core) != 0 || core == nullptr) {
        std::fprintf(stderr, "no engine object\n");
        return 1;
    }
    std::uint32_t error = core->CreateEx(&p);  // formats the device and opens it
    std::vector<unsigned char> written(p.BlockSize, 0x5A);
    std::vector<unsigned char> read(p.BlockSize);
    if (error == 0) {
        error = core->MultiWrite(0, 7, written.data(), 1);
    }
    if (error == 0) {
        error = core->MultiRead(0, 7, read.data(), 1);
    }
    DestroyTarnixCoreObjectOld(core);
    if (error != 0 || read != written) {
        std::fprintf(stderr, "host_example: failed (%u)\n", error);
        return 1;
    }
    std::printf("host_example: LBA 7 of LU 0 reads back as written\n");
    return 0;
}
