// A manager of its own for each test: "nvmf.conf" and its default copy in a
// scratch folder, the target service on a simulated backend, a fixed
// machine, and pauses between service polls recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "compat/win32/service_backend_simulated.h"
#include "fabricgate/config/nvmf_cfg_test_platform.h"
#include "fabricgate/config/nvmf_cfg_test_support.h"
#include "fabricgate/fabric_gate_mgr.h"

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What a control request left: its result, the pairs up to the null one,
// how far the size was lowered, and whether every pointer lay in the buffer.
struct RequestOutput {
    std::uint32_t result = 0;
    Pairs pairs;
    std::uint32_t used = 0;
    std::size_t firstString = 0;  // offset of the lowest string, 0 without one
    bool pointersInside = true;
};

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The reference "nvmf.conf" with its [Init] status and NQN replaced.
inline std::string ConfigText(int initStatus, const std::string& nqnSuffix = "cnode1") {
    std::string text = ReadText(std::filesystem::path(FABRICGATE_TESTDATA_DIR) / "nvmf.conf.golden");
    const auto replace = [&text](const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace("Status 1", "Status " + std::to_string(initStatus));
    replace("storage:cnode1", "storage:" + nqnSuffix);
    return text;
}

// The reference "nvmf.conf" listing `lines` (each "  File <path>\r\n", or
// anything else) in place of its two images.
inline std::string ConfigTextWithImageLines(int initStatus, const std::string& lines,
                                            const std::string& nqnSuffix = "cnode1") {
    std::string text = ConfigText(initStatus, nqnSuffix);
    const std::string images = "  File C:/images/disk1.img\r\n  File D:/vm/Disk2.IMG\r\n";
    const std::size_t at = text.find(images);
    EXPECT_NE(at, std::string::npos);
    return text.replace(at, images.size(), lines);
}

// With only the image under "C:\\images": for a host that names that one
// image directory.
inline std::string ConfigTextUnderCImages(int initStatus, const std::string& nqnSuffix = "cnode1") {
    return ConfigTextWithImageLines(initStatus, "  File C:/images/disk1.img\r\n", nqnSuffix);
}

// Reads the output list that `out` holds.
inline RequestOutput ReadOutput(const std::vector<unsigned char>& out, std::uint32_t sizeBefore,
                                std::uint32_t sizeAfter, std::uint32_t result) {
    RequestOutput output;
    output.result = result;
    output.used = sizeBefore - sizeAfter;
    const unsigned char* begin = out.data();
    const unsigned char* end = begin + out.size();
    const auto inside = [&](const char* text) {
        const auto* at = reinterpret_cast<const unsigned char*>(text);
        if (at < begin || at >= end || std::find(at, end, '\0') == end) {
            output.pointersInside = false;
            return false;
        }
        const std::size_t offset = static_cast<std::size_t>(at - begin);
        output.firstString = output.firstString == 0 ? offset : std::min(output.firstString, offset);
        return true;
    };
    for (std::size_t slot = 0; (slot + 1) * sizeof(KEL_PORT_RESULT_PAIR) <= out.size(); ++slot) {
        KEL_PORT_RESULT_PAIR pair;
        std::memcpy(&pair, begin + slot * sizeof(pair), sizeof(pair));
        if (pair.key == nullptr) {
            break;
        }
        if (!inside(pair.key) || !inside(pair.value)) {
            break;
        }
        output.pairs.emplace_back(pair.key, pair.value);
    }
    return output;
}

class ManagerTest : public testing::Test {
protected:
    using Call = compat::SimulatedServiceBackend::Call;
    using Step = compat::SimulatedServiceBackend::Step;
    static constexpr char kService[] = "QuillmarNVMeoF";
    static constexpr std::uint32_t kBufferSize = 4096;

    void SetUp() override {
        m_Backend->AddService(kService);
        m_PreviousBackend = compat::SetServiceBackend(m_Backend);
        FabricGateMgr::Options options;
        options.platform = &m_Platform;
        options.consolePaths = &m_ConsolePaths;
        options.sleep = [this](std::chrono::milliseconds delay) {
            std::lock_guard guard(m_SleepLock);
            m_Sleeps.push_back(delay);
        };
        options.serviceWaitLimit = std::chrono::seconds(60);
        m_Manager = std::make_unique<FabricGateMgr>(std::move(options));
        // The directories of the images "nvmf.conf" lists.
        for (const char* descriptor : {"C:\\images|cdv|Images|img", "D:\\vm|cdv|Vm|img"}) {
            const KEL_PORT_PARAMETER imageDir[] = {{"imagedir", descriptor}};
            m_ConsolePaths.Init(imageDir, 1);
        }
    }

    void TearDown() override {
        EXPECT_TRUE(m_Manager->WaitForServiceTask(std::chrono::seconds(5)));
        m_Manager.reset();
        compat::SetServiceBackend(m_PreviousBackend);
    }

    std::filesystem::path ConfigPath() const { return m_Dir.File("nvmf.conf"); }
    std::filesystem::path DefaultPath() const { return m_Dir.File("NvmfConf/nvmf.conf"); }

    // Writes both files and initialises the manager; the service starts in `state`.
    void Init(int initStatus, DWORD state = SERVICE_STOPPED) {
        WriteText(ConfigPath(), ConfigText(initStatus));
        WriteText(DefaultPath(), ConfigText(0, "default"));
        m_Backend->SetStatus(kService, Step{state});
        m_Manager->InitTarget(m_Dir.Path());
    }

    RequestOutput Request(const std::vector<KEL_PORT_PARAMETER>& items, std::uint32_t size = kBufferSize) {
        std::vector<unsigned char> out(size, 0xCC);
        std::uint32_t outSize = size;
        const std::uint32_t result = m_Manager->PerformControlRequest(
            items.data(), static_cast<std::uint32_t>(items.size()), out.data(), &outSize);
        return ReadOutput(out, size, outSize, result);
    }

    // The request's pairs once its service task, if any, has finished.
    Pairs Settled(const std::vector<KEL_PORT_PARAMETER>& items) {
        Pairs pairs = Request(items).pairs;
        EXPECT_TRUE(m_Manager->WaitForServiceTask(std::chrono::seconds(5)));
        return pairs;
    }

    std::vector<Call> ServiceCalls() const {
        std::vector<Call> calls;
        for (const auto& entry : m_Backend->Log()) {
            if (entry.call == Call::Start || entry.call == Call::Stop) {
                calls.push_back(entry.call);
            }
        }
        return calls;
    }

    std::int32_t InitStatus() { return m_Manager->Target()->GetInitSection()->GetStatus(); }

    tn_test::ScratchDir m_Dir{"fgctl-"};
    std::shared_ptr<compat::SimulatedServiceBackend> m_Backend = std::make_shared<compat::SimulatedServiceBackend>();
    std::shared_ptr<compat::ServiceBackend> m_PreviousBackend;
    TestNvmfCfgPlatform m_Platform;
    ConsolePath m_ConsolePaths;
    std::mutex m_SleepLock;
    std::vector<std::chrono::milliseconds> m_Sleeps;
    std::unique_ptr<FabricGateMgr> m_Manager;
};

inline const Pairs kSucceeded{{"Status", "Succeeded"}};
