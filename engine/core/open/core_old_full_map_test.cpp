// A device upgraded from a release that saved the whole virtual map in a
// "DDVMFull" file: the open takes the map's chunks from that file when it
// matches the device and the map's last dump, and rebuilds them from the
// log when it does not. The old file is written here byte by byte from its
// format, never by the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/core_test_support.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld {
namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kChunk = kBlock;           // the test devices' map chunk size
constexpr std::uint32_t kEntriesPerChunk = kChunk / 12;
constexpr std::uint64_t kWritten = 40;

std::vector<std::uint8_t> BlockOf(std::uint64_t lba) {
    std::vector<std::uint8_t> block(kBlock);
    for (std::uint32_t i = 0; i < kBlock; ++i) {
        block[i] = static_cast<std::uint8_t>(lba * 31 + i / 16);
    }
    return block;
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// CRC-32 of `bytes` with the four bytes at `field` taken as zero.
std::uint32_t CrcWithoutField(std::vector<std::uint8_t> bytes, std::size_t length, std::size_t field) {
    bytes.resize(length);
    std::memset(bytes.data() + field, 0, 4);
    return TnCrc32(bytes.data(), static_cast<std::uint32_t>(length));
}

// What the old file says about itself; the chunks come from the engine's
// own state file (u32 chunk count at 40, u32 slot per chunk from 52, chunk
// i at slot x chunk size), the one part of it the old format shares.
struct OldFile {
    std::uint64_t Uid = 0;
    std::uint64_t Timestamp = 0;
    std::uint32_t ChunkSize = kChunk;

    std::vector<std::uint8_t> From(const std::vector<std::uint8_t>& state) const {
        const std::uint32_t count = TnLoadLe32(state.data() + 40);
        std::vector<std::uint32_t> numbers;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (TnLoadLe32(state.data() + 52 + 4 * i) != 0) {
                numbers.push_back(i);
            }
        }
        const auto k = static_cast<std::uint32_t>(numbers.size());
        const std::uint32_t length = 56 + 4 * k;
        const std::uint32_t position = (length + kChunk - 1) / kChunk;
        std::vector<std::uint8_t> file(std::size_t{position + k} * kChunk, 0);
        std::memcpy(file.data(), "DDVMFull", 8);
        TnStoreLe32(file.data() + 8, 1);
        TnStoreLe32(file.data() + 12, length);
        TnStoreLe64(file.data() + 16, Uid);
        TnStoreLe64(file.data() + 32, Timestamp);
        TnStoreLe32(file.data() + 40, ChunkSize);
        TnStoreLe32(file.data() + 44, k);
        TnStoreLe32(file.data() + 48, position);
        for (std::uint32_t j = 0; j < k; ++j) {
            TnStoreLe32(file.data() + 56 + 4 * j, numbers[j]);
            const std::uint32_t slot = TnLoadLe32(state.data() + 52 + 4 * numbers[j]);
            std::memcpy(file.data() + std::size_t{position + j} * kChunk, state.data() + std::size_t{slot} * kChunk,
                        kChunk);
        }
        TnStoreLe32(file.data() + 24, CrcWithoutField(file, 28, 24));
        TnStoreLe32(file.data() + 52, CrcWithoutField(file, length, 52));
        return file;
    }
};

struct Progress {
    std::mutex Lock;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> FullFile;  // (done, total) of code 4
    static std::int32_t Callback(void* context, std::uint8_t code, std::uint64_t done, std::uint64_t total) {
        auto* self = static_cast<Progress*>(context);
        if (code == TN_CORE_PROGRESS_VMAP_FULL_FILE) {
            std::lock_guard<std::mutex> guard(self->Lock);
            self->FullFile.emplace_back(done, total);
        }
        return 0;
    }
};

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

TEST(OldFullVirtualMap, AMatchingFileServesTheOpenAndAnyOtherIsPassedOver) {
    struct Case {
        const char* name;
        bool otherDevice;
        bool otherTimestamp;
        bool taken;
    };
    const Case cases[] = {
        {"a file of this device at the map's last dump", false, false, true},
        {"a file of another device", true, false, false},
        {"a file of an older dump", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreTestDevice device;
        {
            CoreTestEngine engine(device.FullNew(false));
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            for (std::uint64_t lba = 0; lba < kWritten; ++lba) {
                ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, BlockOf(lba).data(), 1));
            }
        }
        const std::string stateFile = device.Dir().Path() + "/dev.tnvmap";
        const std::vector<std::uint8_t> state = ReadFile(stateFile);
        ASSERT_GT(state.size(), 52u);
        OldFile old;
        old.Uid = TnLoadLe64(state.data() + 16) + (c.otherDevice ? 1 : 0);
        old.Timestamp = TnLoadLe64(state.data() + 32) - (c.otherTimestamp ? 1 : 0);
        const std::vector<std::uint8_t> bytes = old.From(state);
        const std::uint32_t chunks = TnLoadLe32(bytes.data() + 44);
        ASSERT_GT(chunks, 0u);
        WriteFile(stateFile, bytes);

        Progress progress;
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        p.ProgressCallback = &Progress::Callback;
        p.ProgressContext = &progress;
        TraceCapture capture(TN_TRACE_WARNING);
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const auto lines = capture.Texts();
        EXPECT_TRUE(AnyLineHas(lines, "Storage state check failed"));
        if (c.taken) {
            ASSERT_FALSE(progress.FullFile.empty());
            const std::uint64_t total = std::uint64_t{chunks} * kEntriesPerChunk;
            EXPECT_EQ(std::make_pair(std::uint64_t{0}, total), progress.FullFile.front());
            EXPECT_EQ(std::make_pair(total, total), progress.FullFile.back());
            // Every chunk came from the file: none was read from the log.
            EXPECT_FALSE(AnyLineHas(lines, "Reading map chunk #"));
        } else {
            EXPECT_TRUE(progress.FullFile.empty());
            EXPECT_TRUE(AnyLineHas(lines, "Full dump restore from file failed"));
            EXPECT_TRUE(AnyLineHas(lines, "Reading map chunk #"));
        }
        for (std::uint64_t lba = 0; lba < kWritten; ++lba) {
            std::vector<std::uint8_t> back(kBlock);
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiRead(0, lba, back.data(), 1));
            ASSERT_EQ(BlockOf(lba), back) << "LBA " << lba;
        }
        EXPECT_TRUE(engine->InternalCheck());
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
