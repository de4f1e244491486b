#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "compat/testing/scratch_dir.h"
#include "compat/testing/thread_state.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/fabric_gate_mgr_test_support.h"
#include "fabricgate/kel_port_exports.h"

namespace {

using std::chrono::seconds;

TEST(KelPortExports, InitRefusesTheOldForm) { EXPECT_EQ(KelPort_Init(), ERROR_INVALID_OPERATION); }

TEST(KelPortExports, QueryCopiesTheModuleNameCutToTheSize) {
    const struct {
        std::uint32_t size;
        const char* name;
    } cases[] = {{1, ""}, {4, "Fab"}, {10, "FabricGat"}, {11, "FabricGate"}, {64, "FabricGate"}};
    for (const auto& c : cases) {
        char buffer[80];
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(KelPort_Query(c.size, buffer), 0u);
        EXPECT_STREQ(buffer, c.name);
        const std::size_t written = std::strlen(c.name) + 1;
        EXPECT_EQ(buffer[written], 'x') << "nothing after the terminator";
    }
    EXPECT_EQ(KelPort_Query(0, nullptr), ERROR_INVALID_PARAMETER);
}

TEST(KelPortExports, TheElevenOthersAcceptAnythingAndReturn0) {
    using NoOp = std::uint32_t (*)(...);
    const NoOp exports[] = {KelPort_Close,   KelPort_CloseEx,          KelPort_CommandCompleted,
                            KelPort_Create,  KelPort_Dispatch,         KelPort_Done,
                            KelPort_EnumerateDevices, KelPort_GetDeviceInfo, KelPort_Prepare,
                            KelPort_RegisterSession,  KelPort_UnregisterSession};
    for (const NoOp call : exports) {
        EXPECT_EQ(call(), 0u);
        EXPECT_EQ(call(nullptr, nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(call(static_cast<void*>(nullptr), 7u, static_cast<char*>(nullptr)), 0u);
    }
}

// The plug-in as a host sees it: loaded with dlopen, its target service a
// real process (/bin/sh, then sleep) named by QM_SERVICES_CONF.
class LoadedPlugin : public testing::Test {
protected:
    using InitEx = std::uint32_t (*)(const KEL_PORT_PARAMETER*, std::uint32_t);
    using ControlRequest = std::uint32_t (*)(void*, const KEL_PORT_PARAMETER*, std::uint32_t, void*, std::uint32_t*);

    void SetUp() override {
        WriteText(m_Dir.File("nvmf.conf"), ConfigTextUnderCImages(1));
        WriteText(m_Dir.File("NvmfConf/nvmf.conf"), ConfigTextUnderCImages(0, "default"));
        WriteText(m_Dir.File("qmservices.conf"),
                  "QuillmarNVMeoF = /bin/sh -c \"echo $$ > " + PidPath().string() + "; exec sleep 30\"\n");
        ASSERT_EQ(::setenv("QM_SERVICES_CONF", m_Dir.File("qmservices.conf").c_str(), 1), 0);
        m_Library = ::dlopen(FABRICGATE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_Library, nullptr) << ::dlerror();
        m_InitEx = reinterpret_cast<InitEx>(::dlsym(m_Library, "KelPort_InitEx"));
        m_ControlRequest = reinterpret_cast<ControlRequest>(::dlsym(m_Library, "KelPort_ControlRequest"));
        ASSERT_NE(m_InitEx, nullptr);
        ASSERT_NE(m_ControlRequest, nullptr);
    }

    void TearDown() override {
        const pid_t pid = ServicePid();
        if (pid > 0 && ::kill(pid, 0) == 0) {
            ::kill(pid, SIGKILL);
        }
        ::unsetenv("QM_SERVICES_CONF");
        // The library stays loaded: a host never unloads it.
    }

    std::filesystem::path PidPath() const { return m_Dir.File("service.pid"); }
    pid_t ServicePid() const {
        const std::string text = ReadText(PidPath());
        return text.find('\n') == std::string::npos ? 0 : static_cast<pid_t>(std::stol(text));
    }

    RequestOutput Request(const std::vector<KEL_PORT_PARAMETER>& items, std::uint32_t size = 4096) {
        std::vector<unsigned char> out(size);
        std::uint32_t outSize = size;
        const std::uint32_t result = m_ControlRequest(nullptr, items.data(),
                                                      static_cast<std::uint32_t>(items.size()), out.data(), &outSize);
        return ReadOutput(out, size, outSize, result);
    }

    // Waits for `condition` for up to 10 s.
    template <typename Condition>
    static bool Eventually(Condition&& condition) {
        return WaitUntil(condition, seconds(10));
    }


    bool StateBecomes(const char* state) {
        return Eventually([&] {
            return Request({{"NvmfInitSectionGetStatus", nullptr}}).pairs ==
                   Pairs{{"Status", "Succeeded"}, {"State", state}};
        });
    }

    static bool Gone(pid_t pid) {
        return Eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
    }

    tn_test::ScratchDir m_Dir{"fgctl_dlopen-"};
    void* m_Library = nullptr;
    InitEx m_InitEx = nullptr;
    ControlRequest m_ControlRequest = nullptr;
};

TEST_F(LoadedPlugin, DrivesTheTargetThroughItsExports) {
    const std::string base = m_Dir.Path();
    const std::string missing = m_Dir.File("elsewhere");
    const KEL_PORT_PARAMETER badImageDir[] = {{"imagedir", "no rights or alias"}};
    const KEL_PORT_PARAMETER noConfig[] = {{"basedir", missing.c_str()}};
    const KEL_PORT_PARAMETER good[] = {{"ImageDir", "C:\\images|cdv|Images|img"}, {"BaseDir", base.c_str()}};
    EXPECT_EQ(m_InitEx(badImageDir, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_InitEx(noConfig, 1), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Request({{"NvmfCreateTarget", nullptr}}).pairs,
              (Pairs{{"Status", "Failed: the operation identifier is not valid."}}));
    ASSERT_EQ(m_InitEx(good, 2), 0u);

    // [Init] asks for the service: the first successful request starts it.
    ASSERT_TRUE(StateBecomes("Running"));
    ASSERT_TRUE(Eventually([&] { return ServicePid() > 0; }));  // the shell writes it after the start
    const pid_t pid = ServicePid();
    EXPECT_EQ(::kill(pid, 0), 0);

    const RequestOutput changed = Request({{"NvmfSubsystemSectionSetNqn", "e2e"},
                                           {"NvmfImageSectionAddPath", "Images\\e2e.img"},
                                           {"NvmfInitSectionSetStatus", "0"},
                                           {"NvmfChangeConfig", nullptr}});
    EXPECT_EQ(changed.pairs, kSucceeded);
    EXPECT_TRUE(changed.pointersInside);
    const std::string written = ReadText(m_Dir.File("nvmf.conf"));
    EXPECT_NE(written.find("storage:e2e"), std::string::npos);
    EXPECT_NE(written.find("File C:/images/e2e.img"), std::string::npos);
    EXPECT_NE(written.find("Status 0"), std::string::npos);
    EXPECT_TRUE(Gone(pid)) << "the change stopped the service";

    EXPECT_EQ(Request({{"NvmfImageSectionGetPathList", nullptr}}).pairs,
              (Pairs{{"Status", "Succeeded"},
                     {"Image", "My Computer\\C\\images\\disk1.img"}, {"Size", "0"},
                     {"Image", "My Computer\\C\\images\\e2e.img"}, {"Size", "0"}}));

    EXPECT_EQ(Request({{"NvmfResetTarget", nullptr}}).pairs, kSucceeded);
    EXPECT_EQ(ReadText(m_Dir.File("nvmf.conf")), ReadText(m_Dir.File("NvmfConf/nvmf.conf")));
    EXPECT_EQ(Request({{"NvmfSubsystemSectionGetNqn", nullptr}}).pairs,
              (Pairs{{"Status", "Succeeded"}, {"NQN", "default"}}));

    const RequestOutput failed = Request({{"NvmfSubsystemSectionSetNumberOfCores", "abc"}});
    EXPECT_EQ(failed.result, 0u);
    ASSERT_EQ(failed.pairs.size(), 1u);
    EXPECT_TRUE(failed.pairs[0].second.starts_with("Failed: "));

    const KEL_PORT_PARAMETER item{"NvmfCreateTarget", nullptr};
    std::uint32_t size = 15;
    unsigned char small[15];
    EXPECT_EQ(m_ControlRequest(nullptr, &item, 1, nullptr, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_ControlRequest(nullptr, &item, 1, small, &size), ERROR_INSUFFICIENT_BUFFER);
}

// Runs the unloading host (testing/unload_host.cpp) on `base` in `mode`.
// The service-control stand-in keeps what it tracks of the services it
// started (they outlive the plug-in, as a service does), so leaks are left
// to the host's own heap count rather than to LeakSanitizer.
// `environment` is added to the host's, as NAME='value' pairs.
int RunUnloadHost(const std::filesystem::path& base, const std::string& mode, const std::string& argument,
                  const std::string& environment = "") {
    const std::string command = "exec env ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" " + environment +
                                " QM_SERVICES_CONF='" +
                                (base / "qmservices.conf").string() + "' '" + FABRICGATE_UNLOAD_HOST_PATH + "' '" +
                                FABRICGATE_LIBRARY_PATH + "' '" + base.string() + "' " + mode + " '" + argument + "'";
    return std::system(command.c_str());
}

// Unloading the plug-in while its service task pauses between polls of a
// stop: the task must be ended and joined first, or its thread resumes in
// unmapped code. Runs a host of its own, which does not link the library.
TEST(KelPortUnload, EndsAServiceTaskThatIsWaitingForTheService) {
    tn_test::ScratchDir dir{"fg_unload-"};
    const std::filesystem::path pidPath = dir.File("service.pid");
    WriteText(dir.File("nvmf.conf"), ConfigTextUnderCImages(1));
    WriteText(dir.File("NvmfConf/nvmf.conf"), ConfigTextUnderCImages(0, "default"));
    WriteText(dir.File("qmservices.conf"), "QuillmarNVMeoF = /bin/sh -c \"trap '' TERM; echo $$ > " +
                                                   pidPath.string() + "; exec sleep 30\"\n");
    const int status = RunUnloadHost(dir.Path(), "task", pidPath.string());
    const std::string pid = ReadText(pidPath);
    if (!pid.empty()) {
        ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the host died (status " << status << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Unloading frees what the plug-in allocated and closes what it opened (its
// manager, target, image-directory table, service control and log file): a
// host that loads and unloads it again and again must not grow by a byte
// or a descriptor. The C library's per-thread cache of freed blocks is
// turned off, as the heap count would hold those blocks as used.
TEST(KelPortUnload, FreesWhatThePluginAllocatedAndClosesWhatItOpened) {
    tn_test::ScratchDir dir{"fg_unload_heap-"};
    WriteText(dir.File("nvmf.conf"), ConfigTextUnderCImages(0));
    WriteText(dir.File("qmservices.conf"), "QuillmarNVMeoF = /bin/true\n");
    const int status = RunUnloadHost(dir.Path(), "heap", "0",
                                     "GLIBC_TUNABLES=glibc.malloc.tcache_count=0 JOTLIB_LOG_FILE='" +
                                         dir.File("jotlib.log") + "'");
    ASSERT_TRUE(WIFEXITED(status)) << "the host died (status " << status << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
