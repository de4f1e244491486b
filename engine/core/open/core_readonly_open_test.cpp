// A read-only open leaves every file of the device as it found it: the
// segment files, the saved map states beside them and, with a map
// directory, the map files there. Nothing is renamed, removed, written or
// made, whether the device was closed cleanly or lost its power.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "engine/core/core_test_support.h"
#include "engine/core/service/core_service_test_support.h"

using namespace CTarnixCoreOld;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Contents = std::map<std::string, std::vector<char>>;

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint64_t kBlocks = 1000;  // a few chunks of each map
constexpr std::uint32_t kRun = 50;

Bytes Block(std::uint64_t lba) {
    Bytes block(kBlock);
    for (std::uint32_t i = 0; i < kBlock; i += 8) {
        const std::uint64_t word = (lba << 24) ^ i ^ 0x5EED;
        std::memcpy(&block[i], &word, 8);
    }
    return block;
}

void WriteBlocks(CoreTestEngine& engine, std::uint64_t end) {
    Bytes run(std::size_t{kRun} * kBlock);
    for (std::uint64_t lba = 0; lba < end; lba += kRun) {
        for (std::uint32_t b = 0; b < kRun; ++b) {
            std::memcpy(&run[std::size_t{b} * kBlock], Block(lba + b).data(), kBlock);
        }
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, run.data(), kRun));
    }
}

// The blocks of LU 0 that read back as written.
std::uint64_t RightBlocks(CoreTestEngine& engine) {
    std::uint64_t right = 0;
    Bytes block(kBlock);
    for (std::uint64_t lba = 0; lba < kBlocks; ++lba) {
        right += engine->MultiRead(0, lba, block.data(), 1) == ERROR_SUCCESS && block == Block(lba) ? 1 : 0;
    }
    return right;
}

// A device directory and a map directory of its own.
struct Device {
    CoreTestDevice Files;
    tn_test::ScratchDir Maps{"tn-maps-"};
    std::wstring MapsWide{Maps.Path().begin(), Maps.Path().end()};

    TN_CORE_CREATE_PARAMETERS Record(bool mapDirectory, bool fresh) const {
        TN_CORE_CREATE_PARAMETERS p = fresh ? Files.FullNew(false, kBlock, kBlocks) : Files.FullExisting();
        p.MetadataDirectory = mapDirectory ? MapsWide.c_str() : nullptr;
        return p;
    }
    // Every file of both directories, by name, with its bytes.
    Contents Snapshot() const {
        Contents all;
        for (auto& [name, bytes] : DirectoryContents(Files.Dir().Path())) {
            all["device/" + name] = std::move(bytes);
        }
        for (auto& [name, bytes] : DirectoryContents(Maps.Path())) {
            all["maps/" + name] = std::move(bytes);
        }
        return all;
    }
};

std::string Differences(const Contents& before, const Contents& after) {
    std::string text;
    for (const auto& [name, bytes] : before) {
        const auto found = after.find(name);
        if (found == after.end()) {
            text += " gone: " + name;
        } else if (found->second != bytes) {
            text += " changed: " + name;
        }
    }
    for (const auto& entry : after) {
        if (before.count(entry.first) == 0) {
            text += " new: " + entry.first;
        }
    }
    return text;
}

TEST(CoreReadOnlyOpen, LeavesEveryFileOfTheDeviceAndItsMapsAsItWas) {
    struct Case {
        const char* Name;
        bool MapDirectory;
        bool Crash;  // the image of a running engine, after a clean close and a reopen
    };
    const Case cases[] = {
        {"saved states beside the device, clean", false, false},
        {"saved states beside the device, crash", false, true},
        {"map directory, clean", true, false},
        {"map directory, crash", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Device written;
        {
            CoreTestEngine engine(written.Record(c.MapDirectory, true));
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            WriteBlocks(engine, kBlocks);
        }
        Device crash;
        if (c.Crash) {
            CoreTestEngine engine(written.Record(c.MapDirectory, false));
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            WriteBlocks(engine, kBlocks / 4);
            std::uint32_t page = 0;
            std::uint64_t timestamp = 0;
            ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
            CopyCrashImage(written.Files.Dir().Path(), crash.Files.Dir().Path());
            CopyCrashImage(written.Maps.Path(), crash.Maps.Path());
        }
        const Device& device = c.Crash ? crash : written;
        const Contents before = device.Snapshot();
        ASSERT_FALSE(before.empty());
        {
            TN_CORE_CREATE_PARAMETERS p = device.Record(c.MapDirectory, false);
            p.ReadOnly = 1;
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            EXPECT_EQ(kBlocks, RightBlocks(engine));
        }
        EXPECT_EQ("", Differences(before, device.Snapshot()));
        // What the read-only open left is still the device a writer opens.
        CoreTestEngine engine(device.Record(c.MapDirectory, false));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_EQ(kBlocks, RightBlocks(engine));
    }
}

}  // namespace
