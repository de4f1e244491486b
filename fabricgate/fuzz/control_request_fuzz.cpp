// libFuzzer entry: a control request as a list of strings. The first two
// bytes give the output buffer's size (below 4096), the rest is split at
// '\n' into name, value, name, value, ...; a value "\x01" is passed as null.
// The request runs against one manager on a simulated service, kept across
// inputs, in a temporary folder removed at exit. Checks: the buffer is never
// written past its size (the buffer is exactly that large), the call
// returns 0 or raises 122, the size only goes down, every pair up to the
// null one points into the buffer, the first keyed "Status"; a request that
// failed (raised 122, or answered only a "Failed" status) left the
// configuration, "nvmf.conf", the target's logs, the service queue and the
// service itself (its state, no start or stop) as they were, and lowered
// the size by its failure report alone; and
// "nvmf.conf" always parses.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "compat/jotlib/jotlib.h"
#include "compat/win32/atl_compat.h"
#include "compat/win32/service_backend_simulated.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_test_platform.h"
#include "fabricgate/config/whole_file.h"
#include "fabricgate/fabric_gate_mgr.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Harness {
    TestNvmfCfgPlatform platform;
    ConsolePath consolePaths;
    std::shared_ptr<compat::SimulatedServiceBackend> backend = std::make_shared<compat::SimulatedServiceBackend>();
    std::filesystem::path base;
    std::unique_ptr<FabricGateMgr> manager;

    Harness() {
        qmJotlib_SetCaptureHook([](void*, std::int32_t, std::uint32_t, const char*) {}, nullptr);
        char pattern[] = "/tmp/control_request_fuzz.XXXXXX";
        Check(::mkdtemp(pattern) != nullptr);
        base = pattern;
        std::filesystem::create_directories(base / "NvmfConf");
        std::filesystem::create_directories(base / "logs");
        const std::filesystem::path golden = std::filesystem::path(FABRICGATE_TESTDATA_DIR) / "nvmf.conf.golden";
        std::filesystem::copy_file(golden, base / "nvmf.conf");
        std::filesystem::copy_file(golden, base / "NvmfConf" / "nvmf.conf");
        backend->AddService("QuillmarNVMeoF", {SERVICE_RUNNING});
        compat::SetServiceBackend(backend);
        // The directories of the images "nvmf.conf" lists.
        for (const char* descriptor : {"C:\\images|cdfv|Images|img,vhd", "D:\\vm|cdfv|Vm|img"}) {
            const KEL_PORT_PARAMETER dir[] = {{"imagedir", descriptor}};
            consolePaths.Init(dir, 1);
        }
        FabricGateMgr::Options options;
        options.platform = &platform;
        options.consolePaths = &consolePaths;
        options.sleep = [](std::chrono::milliseconds) {};
        options.serviceWaitLimit = std::chrono::seconds(1);
        manager = std::make_unique<FabricGateMgr>(std::move(options));
        manager->InitTarget(base);
    }
    ~Harness() {
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }

    // Keeps six logs in the target's folder, so that a configuration change
    // has some to trim.
    void RefillLogs() const {
        for (int i = 0; i < 6; ++i) {
            const std::filesystem::path log = base / "logs" / ("nvmf" + std::to_string(i) + ".log");
            if (!std::filesystem::exists(log)) {
                Check(static_cast<bool>(ReplaceWholeFile(log.string(), "log")));
            }
        }
    }
};

// What a request may change: the model (as the text it writes), the file,
// the target's logs, the queued service operations and the service.
struct State {
    std::wstring model;
    std::string file;
    std::size_t logs = 0;
    std::vector<std::int32_t> queued;
    DWORD serviceState = 0;
    unsigned serviceStarts = 0;
    unsigned serviceStops = 0;
    bool operator==(const State&) const = default;
};

State StateOf(FabricGateMgr& manager, compat::SimulatedServiceBackend& backend) {
    State state;
    FabricGate* target = manager.Target();
    if (target != nullptr && target->IsLoaded()) {
        state.model = target->GetCfgText();
    }
    Check(ReadWholeFile(manager.ConfigurationPath().string(), state.file));
    state.logs = static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(manager.LogsFolder()),
                                                        std::filesystem::directory_iterator()));
    state.queued = manager.PendingServiceOperations();
    SERVICE_STATUS status{};
    Check(backend.Query("QuillmarNVMeoF", status) == ERROR_SUCCESS);
    state.serviceState = status.dwCurrentState;
    state.serviceStarts = backend.Count(compat::SimulatedServiceBackend::Call::Start);
    state.serviceStops = backend.Count(compat::SimulatedServiceBackend::Call::Stop);
    return state;
}

// The status value of the answer, or empty without one.
std::string StatusOf(const std::vector<unsigned char>& out) {
    KEL_PORT_RESULT_PAIR pair{};
    if (out.size() < sizeof(pair)) {
        return {};
    }
    std::memcpy(&pair, out.data(), sizeof(pair));
    return pair.key != nullptr ? pair.value : "";
}

std::vector<std::string> SplitLines(std::string_view input) {
    std::vector<std::string> lines;
    while (!input.empty()) {
        const std::size_t end = std::min(input.find('\n'), input.size());
        lines.emplace_back(input.substr(0, end));
        input.remove_prefix(std::min(end + 1, input.size()));
    }
    return lines;
}

void CheckOutput(const std::vector<unsigned char>& out) {
    const unsigned char* begin = out.data();
    const unsigned char* end = begin + out.size();
    const auto inside = [&](const char* text) {
        const auto* at = reinterpret_cast<const unsigned char*>(text);
        Check(at >= begin && at < end && std::find(at, end, '\0') != end);
    };
    for (std::size_t slot = 0; (slot + 1) * sizeof(KEL_PORT_RESULT_PAIR) <= out.size(); ++slot) {
        KEL_PORT_RESULT_PAIR pair;
        std::memcpy(&pair, begin + slot * sizeof(pair), sizeof(pair));
        if (pair.key == nullptr) {
            return;
        }
        inside(pair.key);
        inside(pair.value);
        Check(slot != 0 || std::strcmp(pair.key, "Status") == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    if (size < 2) {
        return 0;
    }
    const std::uint32_t bufferSize = (data[0] | (data[1] << 8)) % 4096;
    const std::vector<std::string> strings =
        SplitLines(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
    std::vector<KEL_PORT_PARAMETER> items;
    for (std::size_t i = 0; i < strings.size(); i += 2) {
        const char* value = i + 1 < strings.size() && strings[i + 1] != "\x01" ? strings[i + 1].c_str() : nullptr;
        items.push_back({strings[i].c_str(), value});
    }
    std::vector<unsigned char> out(bufferSize);
    std::uint32_t outSize = bufferSize;
    harness.RefillLogs();
    const State before = StateOf(*harness.manager, *harness.backend);
    try {
        const std::uint32_t result = harness.manager->PerformControlRequest(
            items.data(), static_cast<std::uint32_t>(items.size()), out.data(), &outSize);
        Check(result == 0 && outSize <= bufferSize);
        CheckOutput(out);
        const std::string status = StatusOf(out);
        if (status.starts_with("Failed")) {
            // Only the failure report: 32 bytes of slots, "Status" and the text.
            Check(bufferSize - outSize == 32 + 7 + status.size() + 1);
            // A failed request starts no task: the service stays as it was
            // also once the task is idle.
            Check(harness.manager->WaitForServiceTask(std::chrono::seconds(10)));
            Check(StateOf(*harness.manager, *harness.backend) == before);
        }
    } catch (const BaseException& error) {
        // An empty vector passes a null buffer.
        Check(error.Code() == ERROR_INSUFFICIENT_BUFFER || (error.Code() == ERROR_INVALID_PARAMETER && bufferSize == 0));
        Check(outSize == bufferSize);
        Check(StateOf(*harness.manager, *harness.backend) == before);
    }
    Check(harness.manager->WaitForServiceTask(std::chrono::seconds(10)));
    // Whatever the plug-in wrote, it reads again.
    std::string file;
    Check(ReadWholeFile(harness.manager->ConfigurationPath().string(), file));
    try {
        harness.manager->CheckConfigurationBytes(file);
    } catch (...) {
        Check(false);
    }
    return 0;
}
