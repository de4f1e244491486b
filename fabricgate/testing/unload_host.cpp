// A minimal host that loads the plug-in with dlopen, initialises it on a
// base directory and unloads it again, in one of two ways:
//
//   unload_host <library> <base directory> task <service pid file>
//     The base directory's "nvmf.conf" asks for the service, whose program
//     ignores SIGTERM and writes its pid to the file. The host starts the
//     service, asks for a stop, unloads the library during the service
//     task's pause between polls and lives on past the task's next poll.
//
//   unload_host <library> <base directory> heap <bytes>
//     Loads, initialises (with an image directory), sends a request and
//     unloads, five times, and compares the heap and the open descriptors
//     after the last three rounds with those before them: what the plug-in
//     allocated or opened must be freed by the unload, up to <bytes> of
//     heap and no descriptor. The first rounds take what the loader and the
//     C library keep once and for all.
//
// Exit status: 0 when it all went through; 2 to 6 when a step failed; 7
// when more than <bytes> stayed allocated; 8 when a descriptor stayed open. A task thread that outlives the
// library's code ends the process with a signal instead.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/testing/thread_state.h"
#include "fabricgate/kel_port.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own allocator keeps the count (its header does not come
// with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using InitEx = std::uint32_t (*)(const KEL_PORT_PARAMETER*, std::uint32_t);
using ControlRequest = std::uint32_t (*)(void*, const KEL_PORT_PARAMETER*, std::uint32_t, void*, std::uint32_t*);

struct Plugin {
    void* library = nullptr;
    InitEx initEx = nullptr;
    ControlRequest request = nullptr;
};

void Send(ControlRequest request, std::vector<KEL_PORT_PARAMETER> items) {
    std::vector<unsigned char> out(4096);
    std::uint32_t size = static_cast<std::uint32_t>(out.size());
    request(nullptr, items.data(), static_cast<std::uint32_t>(items.size()), out.data(), &size);
}

bool ServiceStarted(const char* pidPath) {
    return WaitUntil([pidPath] {
        std::string line;
        return std::getline(std::ifstream(pidPath), line) && !line.empty();
    });
}

// Bytes the process has allocated and not freed.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return ::mallinfo2().uordblks;
#endif
}

// Descriptors the process has open.
std::size_t OpenDescriptors() {
    DIR* const listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    while (::readdir(listing) != nullptr) {
        ++count;
    }
    ::closedir(listing);
    return count;
}

// Loads the library and initialises it on `base`; the exit status on failure.
int Load(const char* path, const char* base, Plugin& plugin) {
    plugin.library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (plugin.library == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 3;
    }
    plugin.initEx = reinterpret_cast<InitEx>(::dlsym(plugin.library, "KelPort_InitEx"));
    plugin.request = reinterpret_cast<ControlRequest>(::dlsym(plugin.library, "KelPort_ControlRequest"));
    const KEL_PORT_PARAMETER init[] = {{"imagedir", "C:\\images|cdv|Images|img"}, {"basedir", base}};
    if (plugin.initEx == nullptr || plugin.request == nullptr || plugin.initEx(init, 2) != 0) {
        return 4;
    }
    return 0;
}

int UnloadDuringTheTasksPause(const char* path, const char* base, const char* pidPath) {
    Plugin plugin;
    if (const int status = Load(path, base, plugin); status != 0) {
        return status;
    }
    Send(plugin.request, {{"NvmfInitSectionGetStatus", nullptr}});  // starts the task, which starts the service
    if (!ServiceStarted(pidPath)) {
        return 5;
    }
    Send(plugin.request, {{"NvmfInitSectionSetStatus", "0"}, {"NvmfChangeConfig", nullptr}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stop is sent; the task pauses
    if (::dlclose(plugin.library) != 0) {
        return 6;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the task's next poll
    return 0;
}

int UnloadFreesTheHeap(const char* path, const char* base, std::size_t allowed) {
    constexpr int kRounds = 5;
    constexpr int kMeasured = 3;  // the last rounds
    std::size_t before = 0;
    std::size_t descriptorsBefore = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (round == kRounds - kMeasured) {
            before = HeapInUse();
            descriptorsBefore = OpenDescriptors();
        }
        Plugin plugin;
        if (const int status = Load(path, base, plugin); status != 0) {
            return status;
        }
        Send(plugin.request, {{"NvmfSubsystemSectionGetNqn", nullptr}, {"NvmfImageSectionGetPathList", nullptr}});
        if (::dlclose(plugin.library) != 0) {
            return 6;
        }
    }
    const std::size_t after = HeapInUse();
    const std::size_t descriptorsAfter = OpenDescriptors();
    if (after > before + allowed) {
        std::fprintf(stderr, "%zu bytes stayed allocated after %d unloads\n", after - before, kMeasured);
        return 7;
    }
    if (descriptorsAfter != descriptorsBefore) {
        std::fprintf(stderr, "%zu descriptors open before %d unloads, %zu after\n", descriptorsBefore, kMeasured,
                     descriptorsAfter);
        return 8;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || (std::strcmp(argv[3], "task") != 0 && std::strcmp(argv[3], "heap") != 0)) {
        std::fprintf(stderr, "usage: %s <library> <base directory> task <service pid file>\n"
                             "       %s <library> <base directory> heap <bytes>\n", argv[0], argv[0]);
        return 2;
    }
    if (std::strcmp(argv[3], "task") == 0) {
        return UnloadDuringTheTasksPause(argv[1], argv[2], argv[4]);
    }
    return UnloadFreesTheHeap(argv[1], argv[2], std::strtoull(argv[4], nullptr, 10));
}
