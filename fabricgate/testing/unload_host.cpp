// A minimal host that unloads the plug-in while its service task waits for
// the service: loads the library given as argument 1 with dlopen, initialises
// it on the base directory of argument 2 (whose "nvmf.conf" asks for the
// service and whose service ignores SIGTERM, writing its pid to argument 3),
// starts the service, asks for a stop, unloads the library during the
// task's pause between polls and lives on past the task's next poll.
//
// Exit status: 0 when the unload went through and the process survived it;
// 2 to 5 when a step before the unload failed. A task thread that outlives
// the library's code ends the process with a signal instead.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fabricgate/kel_port.h"

namespace {

using InitEx = std::uint32_t (*)(const KEL_PORT_PARAMETER*, std::uint32_t);
using ControlRequest = std::uint32_t (*)(void*, const KEL_PORT_PARAMETER*, std::uint32_t, void*, std::uint32_t*);

void Send(ControlRequest request, std::vector<KEL_PORT_PARAMETER> items) {
    std::vector<unsigned char> out(4096);
    std::uint32_t size = static_cast<std::uint32_t>(out.size());
    request(nullptr, items.data(), static_cast<std::uint32_t>(items.size()), out.data(), &size);
}

bool ServiceStarted(const char* pidPath) {
    for (int i = 0; i < 500; ++i) {
        std::string line;
        if (std::getline(std::ifstream(pidPath), line) && !line.empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <library> <base directory> <service pid file>\n", argv[0]);
        return 2;
    }
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 3;
    }
    const auto initEx = reinterpret_cast<InitEx>(::dlsym(library, "KelPort_InitEx"));
    const auto request = reinterpret_cast<ControlRequest>(::dlsym(library, "KelPort_ControlRequest"));
    const KEL_PORT_PARAMETER init[] = {{"basedir", argv[2]}};
    if (initEx == nullptr || request == nullptr || initEx(init, 1) != 0) {
        return 4;
    }
    Send(request, {{"NvmfInitSectionGetStatus", nullptr}});  // starts the task, which starts the service
    if (!ServiceStarted(argv[3])) {
        return 5;
    }
    Send(request, {{"NvmfInitSectionSetStatus", "0"}, {"NvmfChangeConfig", nullptr}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stop is sent; the task pauses
    if (::dlclose(library) != 0) {
        return 6;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the task's next poll
    return 0;
}
