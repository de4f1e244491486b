// A host built from the public header alone: it loads the shared library
// with dlopen, finds the four exports by name and drives the engine object
// through its table of virtual functions. Argument: the library's path.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "compat/testing/scratch_dir.h"
#include "storage_host.h"
#include "tarnix_core.h"

namespace {

// main sets this from argv[1] before any test runs.
std::string g_LibraryPath;

// Owns one dlopen handle. RTLD_NOW resolves every symbol at load, so an unresolved import makes
// dlopen itself fail and return null. RTLD_LOCAL keeps the library's symbols from resolving
// libraries loaded later.
class LoadedLibrary {
public:
    // Kept mapped after dlclose: the engine's process-wide objects (the
    // completion port) live on, and the leak checker must still see them.
    explicit LoadedLibrary(const std::string& path)
        : m_Handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
    // A failed dlopen leaves the handle null, with nothing to close.
    ~LoadedLibrary() {
        if (m_Handle != nullptr) {
            dlclose(m_Handle);
        }
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    void* Handle() const { return m_Handle; }
    // Casts whatever dlsym finds to the function type. A missing name gives null, which the test
    // asserts against before any call.
    template <class Function>
    Function Find(const char* name) const {
        return reinterpret_cast<Function>(dlsym(m_Handle, name));
    }

private:
    void* m_Handle;
};

}  // namespace

TEST(PublicHeaderHost, FormatsAndReopensThroughTheSharedLibrary) {
    LoadedLibrary library(g_LibraryPath);
    ASSERT_NE(nullptr, library.Handle()) << dlerror();
    const auto create = library.Find<TN_CORE_CREATE_FUNCTION>(TN_CORE_SYMBOL_CREATE);
    const auto destroy = library.Find<TN_CORE_DESTROY_FUNCTION>(TN_CORE_SYMBOL_DESTROY);
    const auto version = library.Find<TN_CORE_VERSION_FUNCTION>(TN_CORE_SYMBOL_VERSION);
    const auto traceSet = library.Find<TN_CORE_TRACE_SET_FUNCTION>(TN_CORE_SYMBOL_TRACE_SET);
    ASSERT_NE(nullptr, create);
    ASSERT_NE(nullptr, destroy);
    ASSERT_NE(nullptr, version);
    ASSERT_NE(nullptr, traceSet);
    EXPECT_EQ(0u, version());
    // traceSet is called with 0 and must answer 0, as version() must.
    EXPECT_EQ(0u, traceSet(0));
    // Nothing but the four exports is visible.
    EXPECT_EQ(nullptr, dlsym(library.Handle(), "g_TnTraceSet"));
    EXPECT_EQ(nullptr, dlsym(library.Handle(), "_Z8TnTracejmPKcz"));

    const tn_test::ScratchDir dir("tn-host-");
    const StorageHost::HostDevice device(dir.Path(), "dev");
    const StorageHost::Geometry geometry = StorageHost::SmallGeometry(4096);

    CTarnixCoreBase* core = nullptr;
    ASSERT_EQ(0u, create(&core));
    ASSERT_NE(nullptr, core);
    CTarnixCoreBase* second = core;
    // A create into an out-pointer that is already non-null answers 487 and leaves the pointer
    // unchanged, so the first object is not lost.
    EXPECT_EQ(487u, create(&second));  // a filled out-pointer is refused
    EXPECT_EQ(core, second);
    TN_CORE_CREATE_PARAMETERS created = device.NewDevice(geometry);
    ASSERT_EQ(0u, core->CreateEx(&created));
    EXPECT_EQ(10u, core->GetCoreVersion().CoreVersion);
    // This call answers 120, the code ErrorName calls ERROR_CALL_NOT_IMPLEMENTED.
    EXPECT_EQ(120u, core->MultiGetLBAStatus());
    EXPECT_EQ(0u, core->Reserved38());
    EXPECT_EQ(created.VMapSize, core->GetVMapSize());
    EXPECT_EQ(0u, destroy(core));

    // Each engine object is destroyed before the next is created: first the format, then the
    // version check, then the reopen.
    core = nullptr;
    ASSERT_EQ(0u, create(&core));
    std::uint8_t compatible = 0;
    TN_CORE_CREATE_PARAMETERS check = device.Existing();
    ASSERT_EQ(0u, core->CheckCoreVersion(&check, &compatible));
    EXPECT_EQ(1, compatible);
    EXPECT_EQ(0u, destroy(core));

    core = nullptr;
    ASSERT_EQ(0u, create(&core));
    TN_CORE_CREATE_PARAMETERS reopened = device.Existing();
    ASSERT_EQ(0u, core->CreateEx(&reopened));
    // The opening record comes back filled with what the device stored, so each field can be
    // compared with the value the format used.
    EXPECT_EQ(created.DeviceId, reopened.DeviceId);
    EXPECT_EQ(geometry.SizeInBlocks, reopened.SizeInBlocks);
    EXPECT_EQ(geometry.BlockSize, reopened.BlockSize);
    EXPECT_EQ(geometry.PageSize, reopened.PageSize);
    EXPECT_EQ(created.VMapSize, reopened.VMapSize);
    EXPECT_EQ(10u, reopened.HeaderVersion);

    CTarnixCoreSyncEvent event;
    // The callback is driven by hand with 5 as its last argument, and Wait must return that value.
    core->GetSyncCompletionCallback()(&event, 0, 0, 1, 5);
    EXPECT_EQ(5u, event.Wait());
    EXPECT_EQ(0u, destroy(core));
    // destroy accepts null and answers 0.
    EXPECT_EQ(0u, destroy(nullptr));
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed its own flags from argv, so argv[1] is the first argument
    // left. Without it the run ends with status 2.
    if (argc < 2) {
        fprintf(stderr, "usage: host_dlopen_test <path of libTarnixVantLibOld.so>\n");
        return 2;
    }
    g_LibraryPath = argv[1];
    return RUN_ALL_TESTS();
}
