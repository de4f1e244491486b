// A host built from the public header alone: it loads the shared library
// with dlopen, finds the four exports by name and drives the engine object
// through its table of virtual functions. Argument: the library's path.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "compat/testing/scratch_dir.h"
#include "loaded_library.h"
#include "storage_host.h"
#include "tarnix_core.h"

// Three objects are made in turn, each destroyed through the export before the next one is made.
// The first formats the device, the second checks the existing device's version without opening
// it, and the third reopens the device and compares the record CreateEx leaves with what the
// format produced.
TEST(PublicHeaderHost, FormatsAndReopensThroughTheSharedLibrary) {
    HostTest::LoadedLibrary library(HostTest::LibraryPath());
    ASSERT_NE(nullptr, library.Handle()) << dlerror();
    const HostTest::Exports exports(library);
    const auto create = exports.Create;
    const auto destroy = exports.Destroy;
    const auto version = exports.Version;
    const auto traceSet = exports.TraceSet;
    ASSERT_NE(nullptr, create);
    ASSERT_NE(nullptr, destroy);
    ASSERT_NE(nullptr, version);
    ASSERT_NE(nullptr, traceSet);
    EXPECT_EQ(0u, version());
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
    // `second` already points at an object, so create must refuse it and leave it unchanged; the
    // next check shows no second object replaced the first.
    CTarnixCoreBase* second = core;
    EXPECT_EQ(487u, create(&second));  // a filled out-pointer is refused
    EXPECT_EQ(core, second);
    // `created` is kept after CreateEx, and its VMapSize and DeviceId later stand for what the
    // format produced.
    TN_CORE_CREATE_PARAMETERS created = device.NewDevice(geometry);
    ASSERT_EQ(0u, core->CreateEx(&created));
    EXPECT_EQ(10u, core->GetCoreVersion().CoreVersion);
    EXPECT_EQ(120u, core->MultiGetLBAStatus());
    EXPECT_EQ(0u, core->Reserved38());
    EXPECT_EQ(created.VMapSize, core->GetVMapSize());
    EXPECT_EQ(0u, destroy(core));

    core = nullptr;
    ASSERT_EQ(0u, create(&core));
    std::uint8_t compatible = 0;
    // CheckCoreVersion runs on an object that was never opened with CreateEx, against the device
    // the first object formatted.
    TN_CORE_CREATE_PARAMETERS check = device.Existing();
    ASSERT_EQ(0u, core->CheckCoreVersion(&check, &compatible));
    EXPECT_EQ(1, compatible);
    EXPECT_EQ(0u, destroy(core));

    core = nullptr;
    ASSERT_EQ(0u, create(&core));
    // The record from Existing() is compared after CreateEx with the format's record and the
    // geometry, so the reopen must find the same identity, sizes and map size.
    TN_CORE_CREATE_PARAMETERS reopened = device.Existing();
    ASSERT_EQ(0u, core->CreateEx(&reopened));
    EXPECT_EQ(created.DeviceId, reopened.DeviceId);
    EXPECT_EQ(geometry.SizeInBlocks, reopened.SizeInBlocks);
    EXPECT_EQ(geometry.BlockSize, reopened.BlockSize);
    EXPECT_EQ(geometry.PageSize, reopened.PageSize);
    EXPECT_EQ(created.VMapSize, reopened.VMapSize);
    EXPECT_EQ(10u, reopened.HeaderVersion);

    CTarnixCoreSyncEvent event;
    // The completion callback is called directly with the event as its context; Wait then returns
    // the last argument, 5.
    core->GetSyncCompletionCallback()(&event, 0, 0, 1, 5);
    EXPECT_EQ(5u, event.Wait());
    EXPECT_EQ(0u, destroy(core));
    // A null object is accepted and gives 0.
    EXPECT_EQ(0u, destroy(nullptr));
}

int main(int argc, char** argv) {
    return HostTest::RunHostTests(argc, argv);
}
