// Block writes and reads through the host interface on a freshly formatted
// device opened fully: synchronous and asynchronous paths, with and without
// deduplication, before and after the open page is flushed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/testing/file_size_limit.h"
#include "engine/core/core_test_support.h"
#include "engine/core/format/device_header.h"
#include "engine/core/format/page_header.h"
#include "engine/core/io/request_contexts.h"
#include "engine/core/log/core_log_test_support.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/completion_port.h"
#include "engine/platform/thread_test_support.h"
#include "engine/platform/trace_test_support.h"
#include "engine/include/tarnix_core.h"

using namespace CTarnixCoreOld;
using namespace qm_common;

namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint64_t kBlocks = 2000;

// An engine object opened fully on a new device of its own.
class OpenDevice {
public:
    explicit OpenDevice(bool dedup) : m_Engine(m_Device.FullNew(dedup, kBlock, kBlocks)) {}
    CTarnixCoreBase* operator->() const { return m_Engine.operator->(); }
    std::uint32_t Status() const { return m_Engine.Status(); }

private:
    CoreTestDevice m_Device;  // built before the engine, gone after it
    CoreTestEngine m_Engine;
};

// Block contents as a function of (LBA, generation).
std::vector<std::uint8_t> Pattern(std::uint64_t lba, std::uint32_t blocks, std::uint32_t generation) {
    std::vector<std::uint8_t> data(std::size_t{blocks} * kBlock);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        for (std::uint32_t i = 0; i < kBlock; i += 8) {
            const std::uint64_t word = ((lba + b) << 20) ^ (std::uint64_t{generation} << 8) ^ i;
            std::memcpy(&data[std::size_t{b} * kBlock + i], &word, 8);
        }
    }
    return data;
}

class CoreIoTest : public ::testing::TestWithParam<bool> {};

TEST_P(CoreIoTest, WrittenBlocksReadBackBeforeAndAfterTheFlush) {
    OpenDevice core(GetParam());
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    const auto first = Pattern(10, 8, 1);
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 10, first.data(), 8));
    std::vector<std::uint8_t> read(first.size());
    ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 10, read.data(), 8));
    EXPECT_EQ(first, read);
    // Many more blocks than one page holds: most come from written pages.
    const auto many = Pattern(100, 256, 2);
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 100, many.data(), 256));
    std::vector<std::uint8_t> back(many.size());
    ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 100, back.data(), 256));
    EXPECT_EQ(many, back);
    ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 10, read.data(), 8));
    EXPECT_EQ(first, read);
    // Never written: zeros.
    std::vector<std::uint8_t> zeros(kBlock, 0xAA);
    ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 1999, zeros.data(), 1));
    EXPECT_EQ(std::vector<std::uint8_t>(kBlock, 0), zeros);
}

// Each kind of block reads back before and after FlushLUSync: unique
// content, content already stored (deduplicated when on), zeros (no data
// slot), and an overwrite of an earlier block.
TEST_P(CoreIoTest, EveryKindOfBlockReadsBackBeforeAndAfterTheFlush) {
    OpenDevice core(GetParam());
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    const auto unique = Pattern(300, 4, 1);
    const auto first = Pattern(400, 1, 1);
    const auto second = Pattern(400, 1, 2);
    const std::vector<std::uint8_t> zeros(kBlock, 0);
    struct Case {
        const char* kind;
        std::uint64_t lba;
        std::uint32_t blocks;
        const std::vector<std::uint8_t>* data;
    };
    // Later rows build on earlier ones: 401 repeats 300's content, 402 is
    // written and then zeroed, 400 is overwritten.
    const Case cases[] = {
        {"unique", 300, 4, &unique},
        {"duplicate", 401, 1, &unique},
        {"zero", 402, 1, &first},
        {"zero", 402, 1, &zeros},
        {"overwrite", 400, 1, &first},
        {"overwrite", 400, 1, &second},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, c.lba, c.data->data(), c.blocks)) << c.kind;
    }
    const auto expect = [&](const char* when) {
        std::vector<std::uint8_t> back(std::size_t{4} * kBlock);
        ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 300, back.data(), 4));
        EXPECT_EQ(unique, back) << "unique " << when;
        back.resize(kBlock);
        ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 401, back.data(), 1));
        EXPECT_EQ(std::vector<std::uint8_t>(unique.begin(), unique.begin() + kBlock), back) << "duplicate " << when;
        ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 402, back.data(), 1));
        EXPECT_EQ(zeros, back) << "zero " << when;
        ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 400, back.data(), 1));
        EXPECT_EQ(second, back) << "overwrite " << when;
    };
    expect("before the flush");
    std::uint32_t page = 0;
    std::uint64_t timestamp = 0;
    ASSERT_EQ(ERROR_SUCCESS, core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
    expect("after the flush");
    std::uint64_t mapped = 0;
    ASSERT_EQ(ERROR_SUCCESS, core->Query(0, nullptr, nullptr, &mapped, nullptr));
    EXPECT_EQ(6u, mapped);  // 300..303, 400 and 401; 402 maps to nothing
}

INSTANTIATE_TEST_SUITE_P(Dedup, CoreIoTest, ::testing::Values(false, true));

// Counts completions per request: each must come exactly once, with the
// request's own LU, LBA and block count.
class Completions {
public:
    static void Callback(void* context, std::uint32_t lun, std::uint64_t lba, std::uint32_t blocks,
                         std::uint32_t status) {
        auto* self = static_cast<Completions*>(context);
        std::lock_guard<std::mutex> hold(self->m_Lock);
        self->m_Seen.push_back({lun, lba, blocks, status});
        self->m_Wake.notify_all();
    }
    struct Seen {
        std::uint32_t Lun;
        std::uint64_t Lba;
        std::uint32_t Blocks;
        std::uint32_t Status;
    };
    std::vector<Seen> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> hold(m_Lock);
        m_Wake.wait_for(hold, std::chrono::seconds(60), [&] { return m_Seen.size() >= count; });
        return m_Seen;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::vector<Seen> m_Seen;
};

// More requests than there are request contexts: submitters wait for free
// ones, and every callback still comes exactly once with its own request.
TEST(CoreIo, MoreAsyncRequestsThanContextsEachCompleteOnce) {
    OpenDevice core(false);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    constexpr std::uint32_t kRequests = 1500;
    const auto data = Pattern(0, kRequests, 3);
    Completions writes;
    for (std::uint32_t i = 0; i < kRequests; ++i) {
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWriteAsyncEx(0, i, &data[std::size_t{i} * kBlock], 1,
                                                         &Completions::Callback, &writes));
    }
    std::vector<bool> done(kRequests, false);
    for (const auto& seen : writes.WaitFor(kRequests)) {
        EXPECT_EQ(0u, seen.Lun);
        EXPECT_EQ(1u, seen.Blocks);
        EXPECT_EQ(ERROR_SUCCESS, seen.Status);
        ASSERT_LT(seen.Lba, kRequests);
        EXPECT_FALSE(done[seen.Lba]) << "second completion of " << seen.Lba;
        done[seen.Lba] = true;
    }
    EXPECT_EQ(kRequests, static_cast<std::uint32_t>(std::count(done.begin(), done.end(), true)));
    std::vector<std::uint8_t> back(data.size());
    Completions reads;
    for (std::uint32_t i = 0; i < kRequests; i += 100) {
        ASSERT_EQ(ERROR_SUCCESS, core->MultiReadAsyncEx(0, i, &back[std::size_t{i} * kBlock], 100,
                                                        &Completions::Callback, &reads));
    }
    for (const auto& seen : reads.WaitFor(kRequests / 100)) {
        EXPECT_EQ(ERROR_SUCCESS, seen.Status);
        EXPECT_EQ(100u, seen.Blocks);
    }
    EXPECT_EQ(data, back);
}

// What a request must pass before it is accepted.
TEST(CoreIo, AdmissionErrors) {
    std::vector<std::uint8_t> block(std::size_t{257} * kBlock, 1);
    struct Case {
        const char* name;
        std::uint32_t lun;
        std::uint64_t lba;
        std::uint32_t blocks;
        bool nullBuffer;
        std::uint32_t write;
        std::uint32_t read;
    };
    const Case cases[] = {
        {"missing LU", 5, 0, 1, false, ERROR_EMPTY, ERROR_EMPTY},
        {"LU number past the table", 300, 0, 1, false, ERROR_EMPTY, ERROR_EMPTY},
        {"range past the end", 0, kBlocks - 1, 2, false, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {"LBA that would wrap", 0, ~std::uint64_t{0}, 2, false, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {"no blocks", 0, 0, 0, false, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {"257 blocks", 0, 0, 257, false, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {"null buffer", 0, 0, 1, true, ERROR_INVALID_ADDRESS, ERROR_INVALID_ADDRESS},
    };
    OpenDevice core(false);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    for (const Case& c : cases) {
        std::uint8_t* buffer = c.nullBuffer ? nullptr : block.data();
        EXPECT_EQ(c.write, core->MultiWrite(c.lun, c.lba, buffer, c.blocks)) << c.name;
        EXPECT_EQ(c.write, core->MultiWriteAsyncEx(c.lun, c.lba, buffer, c.blocks, nullptr, nullptr)) << c.name;
        EXPECT_EQ(c.read, core->MultiRead(c.lun, c.lba, buffer, c.blocks)) << c.name;
        EXPECT_EQ(c.read, core->MultiReadAsyncEx(c.lun, c.lba, buffer, c.blocks, nullptr, nullptr)) << c.name;
        if (!c.nullBuffer) {
            EXPECT_EQ(c.write, core->MultiUnmap(c.lun, c.lba, c.blocks)) << c.name;
        }
    }
    // Read-only now: writes refused, reads served; read-write again.
    ASSERT_EQ(ERROR_SUCCESS, core->SetReadonlyState(true));
    EXPECT_TRUE(core->GetReadonlyState());
    EXPECT_EQ(22u, core->MultiWrite(0, 0, block.data(), 1));
    EXPECT_EQ(22u, core->MultiUnmap(0, 0, 1));
    EXPECT_EQ(ERROR_SUCCESS, core->MultiRead(0, 0, block.data(), 1));
    ASSERT_EQ(ERROR_SUCCESS, core->SetReadonlyState(false));
    EXPECT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 0, block.data(), 1));
}

// Unmapped blocks read zeros and leave the LU's mapped count; a block
// deduplicated with an unmapped one keeps its content.
TEST(CoreIo, UnmappedBlocksReadZerosAndLeaveTheMappedCount) {
    for (const bool dedup : {false, true}) {
        SCOPED_TRACE(dedup ? "dedup" : "no dedup");
        OpenDevice core(dedup);
        ASSERT_EQ(ERROR_SUCCESS, core.Status());
        std::vector<std::uint8_t> data(std::size_t{10} * kBlock);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(i / kBlock + 1);
        }
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 100, data.data(), 10));
        // LBA 200 holds the same content as LBA 104.
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 200, data.data() + std::size_t{4} * kBlock, 1));
        ASSERT_EQ(ERROR_SUCCESS, core->MultiUnmap(0, 103, 3));
        std::vector<std::uint8_t> back(data.size());
        ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 100, back.data(), 10));
        std::vector<std::uint8_t> expected = data;
        std::fill(expected.begin() + 3 * kBlock, expected.begin() + 6 * kBlock, 0);
        EXPECT_EQ(expected, back);
        std::vector<std::uint8_t> kept(kBlock);
        ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 200, kept.data(), 1));
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), data.begin() + 4 * kBlock));
        std::uint32_t blockSize = 0;
        std::uint64_t size = 0;
        std::uint64_t mapped = 0;
        ASSERT_EQ(ERROR_SUCCESS, core->Query(0, &blockSize, &size, &mapped, nullptr));
        EXPECT_EQ(8u, mapped);
        EXPECT_EQ(ERROR_SUCCESS, core->MultiUnmap(0, 500, 2));  // never written: nothing to release
    }
}

// Writes of zero blocks leave nothing to pack: the page the flush closes
// holds no block, and the flush still succeeds with the device writable.
TEST_P(CoreIoTest, AFlushAfterOnlyZeroBlocksSucceeds) {
    OpenDevice core(GetParam());
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    const std::vector<std::uint8_t> zeros(std::size_t{16} * kBlock, 0);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 40 + 16 * round, zeros.data(), 16));
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        ASSERT_EQ(ERROR_SUCCESS, core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp)) << round;
        EXPECT_FALSE(core->GetReadonlyState()) << round;
    }
    const auto data = Pattern(7, 1, 1);
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 7, data.data(), 1));
}

// An object that is not working refuses writes with 22 and reads with 5023.
TEST(CoreIo, AnObjectNotWorkingRefusesRequests) {
    CoreTestDevice device;
    CoreTestEngine created(device.NewDevice(kBlock, kBlocks));  // create only
    ASSERT_EQ(ERROR_SUCCESS, created.Status());
    std::vector<std::uint8_t> block(kBlock, 1);
    EXPECT_EQ(22u, created->MultiWrite(0, 0, block.data(), 1));
    EXPECT_EQ(22u, created->MultiWriteAsyncEx(0, 0, block.data(), 1, nullptr, nullptr));
    EXPECT_EQ(22u, created->MultiUnmap(0, 0, 1));
    EXPECT_EQ(ERROR_INVALID_STATE, created->MultiRead(0, 0, block.data(), 1));
    EXPECT_EQ(ERROR_INVALID_STATE, created->MultiReadAsyncEx(0, 0, block.data(), 1, nullptr, nullptr));
}

TEST(CoreIo, QueriesDescribeLUZero) {
    OpenDevice core(false);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    const auto data = Pattern(7, 3, 1);
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 7, data.data(), 3));
    std::uint32_t blockSize = 0;
    std::uint64_t size = 0;
    std::uint64_t mapped = 0;
    std::uint64_t id = 0;
    ASSERT_EQ(ERROR_SUCCESS, core->Query(0, &blockSize, &size, &mapped, &id));
    EXPECT_EQ(kBlock, blockSize);
    EXPECT_EQ(kBlocks, size);
    EXPECT_EQ(3u, mapped);
    EXPECT_NE(0u, id);
    EXPECT_EQ(ERROR_EMPTY, core->Query(1, &blockSize, &size, &mapped, &id));
    TN_CORE_LU_LIST_ENTRY entries[2] = {};
    std::uint32_t written = 0;
    ASSERT_EQ(ERROR_SUCCESS, core->GetLUList(entries, 2, &written));
    ASSERT_EQ(1u, written);
    EXPECT_EQ(0u, entries[0].Lun);
    EXPECT_EQ(kBlocks, entries[0].SizeInBlocks);
    EXPECT_EQ(0u, entries[0].ReadOnly);
    TN_CORE_CREATE_PARAMETERS q;
    ASSERT_EQ(ERROR_SUCCESS, core->QueryEx(&q));
    EXPECT_EQ(kBlock, q.BlockSize);
    EXPECT_EQ(kBlocks, q.SizeInBlocks);
    EXPECT_EQ(1u, q.DDDisabled);
    EXPECT_EQ(kCoreTestPage, q.PageSize);
}

// A page write that fails is never recorded: the device turns read-only,
// and the data it held stays readable from memory.
TEST(CoreIo, AFailedPageWriteSwitchesToReadOnlyAndKeepsDataReadable) {
    OpenDevice core(false);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    const auto data = Pattern(0, 200, 4);
    {
        // Every page of the log lies past the first 64 KiB of its segment file.
        const tn_test::FileSizeLimit full(64 * 1024);
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 0, data.data(), 200));
        ASSERT_TRUE(WaitUntil([&] { return core->GetReadonlyState(); }));
        std::vector<std::uint8_t> back(data.size());
        ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 0, back.data(), 200));
        EXPECT_EQ(data, back);
        EXPECT_EQ(22u, core->MultiWrite(0, 0, data.data(), 1));
        // Writing on would build on a broken log.
        EXPECT_EQ(ERROR_INVALID_STATE, core->SetReadonlyState(false));
    }
}

// What a FlushLU callback heard.
struct HeardFlush {
    CTarnixCoreSyncEvent Done;
    std::uint64_t Timestamp = 0;
    std::uint32_t Page = 0;

    static void Callback(void* context, std::uint32_t, std::uint32_t, std::uint32_t status, std::uint64_t timestamp,
                         std::uint32_t page, std::uint32_t) {
        auto* heard = static_cast<HeardFlush*>(context);
        heard->Timestamp = timestamp;
        heard->Page = page;
        heard->Done.Complete(status);
    }
};

// FlushLU's *page and its callback name the same page, the last of the LU
// map dump, which holds the host's value, with that page's time stamp;
// FlushLUSync hands out the page and time stamp the same way.
TEST(CoreFlushLU, PageAndTimeStampNameTheLUMapDump) {
    CoreTestDevice device;
    CoreTestEngine core(device.FullNew(false, kBlock, kBlocks));
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    const auto data = Pattern(0, 50, 1);
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 0, data.data(), 50));
    HeardFlush heard;
    std::uint32_t page = 0;
    ASSERT_EQ(ERROR_SUCCESS, core->FlushLU(0, &HeardFlush::Callback, &heard, &page, 0x1122334455667788ull, 0, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, heard.Done.Wait());
    EXPECT_EQ(page, heard.Page);
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 50, data.data(), 50));
    std::uint32_t syncPage = 0;
    std::uint64_t syncTimestamp = 0;
    ASSERT_EQ(ERROR_SUCCESS, core->FlushLUSync(0, &syncPage, 0x99, 0, nullptr, &syncTimestamp));
    core.Close();
    const struct {
        std::uint32_t page;
        std::uint64_t timestamp;
        std::uint64_t hostValue;
    } flushes[] = {{heard.Page, heard.Timestamp, 0x1122334455667788ull}, {syncPage, syncTimestamp, 0x99}};
    for (const auto& flush : flushes) {
        const std::vector<std::uint8_t> bytes = device.ReadPage(flush.page);
        EXPECT_EQ(TN_PAGE_TYPE_LU_MAP, bytes[TnPageHeader::kType]) << "page " << flush.page;
        EXPECT_EQ(flush.timestamp, TnLoadLe64(bytes.data() + TnPageHeader::kTimestamp)) << "page " << flush.page;
        EXPECT_EQ(flush.hostValue, TnLoadLe64(bytes.data() + 207)) << "page " << flush.page;
    }
}

// A read item without its request is a logical error of the caller.
TEST(CoreReadEx, AnItemWithoutARequestIsRefused) {
    OpenDevice core(false);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    EXPECT_EQ(ERROR_INVALID_ADDRESS, core->ReadEx(nullptr));
    TN_CORE_READ_WRITE item;
    EXPECT_EQ(ERROR_GEN_FAILURE, core->ReadEx(&item));
}

// The close's reports of its hash database dump, and whether a log lock was
// held while one was made (a host's callback may call the engine).
struct DumpReports {
    const CTarnixCore* Core = nullptr;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Pages;  // (done, total)
    bool UnderLock = false;

    static std::int32_t Callback(void* context, std::uint8_t code, std::uint64_t done, std::uint64_t total) {
        auto* self = static_cast<DumpReports*>(context);
        if (code == TN_CORE_PROGRESS_HASH_DB_DUMP) {
            self->Pages.emplace_back(done, total);
            self->UnderLock = self->UnderLock || CTarnixCoreLogTestAccess::HoldsLogLocks(self->Core);
        }
        return 0;
    }
};

// FlushLUSync returns once the LU's map is in the log and the superblock
// names it; a clean close then leaves every kind of metadata in the log. A
// close that dumps the hash database reports its pages as it writes them,
// with no lock of the log held: a large device's dump takes minutes.
TEST_P(CoreIoTest, FlushAndCloseLeaveTheMetadataInTheLog) {
    CoreTestDevice device;
    DumpReports reports;
    TN_CORE_CREATE_PARAMETERS p = device.FullNew(GetParam(), kBlock, kBlocks);
    p.ProgressCallback = &DumpReports::Callback;
    p.ProgressContext = &reports;
    CoreTestEngine core(p);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    reports.Core = CTarnixCoreLogTestAccess::Core(core);
    const auto data = Pattern(0, 100, 5);
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 0, data.data(), 100));
    std::uint32_t page = 0;
    std::uint64_t timestamp = 1;
    ASSERT_EQ(ERROR_SUCCESS, core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
    EXPECT_NE(0u, page);
    EXPECT_EQ(ERROR_EMPTY, core->FlushLUSync(3, &page, 0, 0, nullptr, &timestamp));
    std::uint8_t tooMuch[2049] = {};
    EXPECT_EQ(ERROR_INVALID_PARAMETER, core->FlushLUSync(0, &page, 0, sizeof(tooMuch), tooMuch, &timestamp));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, core->FlushLUSync(0, &page, 0, 8, nullptr, &timestamp));
    std::vector<std::uint8_t> back(data.size());
    ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 0, back.data(), 100));
    EXPECT_EQ(data, back);
    core.Close();
    const TN_CORE_SUPERBLOCK sb = NewestSuperblock(device);
    EXPECT_NE(0u, sb.LastPageWritten);
    EXPECT_NE(0u, sb.State.LastDataPage);
    EXPECT_NE(0u, sb.State.LastVMapDumpPage);
    EXPECT_NE(0u, sb.State.LastPageMapPage);
    EXPECT_NE(0u, sb.State.LastLUListAddress.PageIndex);
    EXPECT_NE(TnPageIndexCurrent, sb.State.LastLUListAddress.PageIndex);
    EXPECT_EQ(GetParam(), sb.State.HashDBPages != 0);
    if (!GetParam()) {
        EXPECT_TRUE(reports.Pages.empty());
        return;
    }
    const std::uint64_t pages = sb.State.HashDBPages;
    ASSERT_FALSE(reports.Pages.empty()) << "the close reported no dump progress";
    EXPECT_EQ(std::make_pair(std::uint64_t{0}, pages), reports.Pages.front());
    EXPECT_EQ(std::make_pair(pages, pages), reports.Pages.back());
    for (std::size_t i = 1; i < reports.Pages.size(); ++i) {
        EXPECT_LT(reports.Pages[i - 1].first, reports.Pages[i].first) << "report " << i;
    }
    EXPECT_FALSE(reports.UnderLock);
}

// A device opened read-write and closed without a write keeps its log as it was.
TEST(CoreIo, ACloseWithoutWritesWritesNothing) {
    CoreTestDevice device;
    ASSERT_EQ(ERROR_SUCCESS, CoreTestEngine(device.NewDevice(kBlock, kBlocks)).Status());  // format only
    const TN_CORE_SUPERBLOCK before = NewestSuperblock(device);
    for (const bool readOnly : {false, true}) {
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        p.ReadOnly = readOnly ? 1 : 0;
        CoreTestEngine core(p);
        ASSERT_EQ(ERROR_SUCCESS, core.Status()) << readOnly;
        std::vector<std::uint8_t> block(kBlock, 7);
        EXPECT_EQ(ERROR_SUCCESS, core->MultiRead(0, 0, block.data(), 1));
        EXPECT_EQ(std::vector<std::uint8_t>(kBlock, 0), block);
        if (readOnly) {
            EXPECT_EQ(22u, core->MultiWrite(0, 0, block.data(), 1));
        }
        core.Close();
        const TN_CORE_SUPERBLOCK after = NewestSuperblock(device);
        EXPECT_EQ(before.Timestamp, after.Timestamp) << readOnly;
        EXPECT_EQ(before.LastPageWritten, after.LastPageWritten) << readOnly;
        EXPECT_EQ(before.NextPageIndex, after.NextPageIndex) << readOnly;
    }
}

// Deduplicating writes compare with blocks of the open page and of pages
// being flushed while other writers switch pages: every write must find
// the same content where the maps say it is.
TEST(CoreIo, DeduplicatedWritesWhilePagesSwitch) {
    OpenDevice core(true);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    constexpr std::uint32_t kThreads = 4;
    constexpr std::uint32_t kPerThread = 400;
    constexpr std::uint32_t kContents = 16;
    const auto contents = Pattern(0, kContents, 9);
    std::atomic<std::uint32_t> failures{0};
    std::vector<std::thread> writers;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < kPerThread; ++i) {
                const std::uint64_t lba = t * kPerThread + i;
                // Unique blocks in between fill pages, so pages switch often.
                const auto unique = Pattern(100000 + lba, 1, 9);
                const std::uint8_t* block = (i % 2 == 0) ? &contents[std::size_t{lba % kContents} * kBlock]
                                                         : unique.data();
                if (core->MultiWrite(0, lba, block, 1) != ERROR_SUCCESS) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(0u, failures.load());
    std::vector<std::uint8_t> back(kBlock);
    for (std::uint64_t lba = 0; lba < kThreads * kPerThread; ++lba) {
        ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, lba, back.data(), 1));
        const auto expected = (lba % kPerThread) % 2 == 0
                                  ? std::vector<std::uint8_t>(contents.begin() + (lba % kContents) * kBlock,
                                                              contents.begin() + (lba % kContents + 1) * kBlock)
                                  : Pattern(100000 + lba, 1, 9);
        ASSERT_EQ(expected, back) << lba;
    }
}

// Fails every read that reaches the port while it is set.
std::atomic<bool> g_FailReads{false};

int FailReads(void*, const TN_COMPLETION_REQUEST& request) {
    return g_FailReads.load() && request.OpCode == QM_OP_READ ? EIO : 0;
}

// A page read that fails reaches the request's callback as its status.
TEST(CoreIo, AFailedPageReadReachesTheCallback) {
    QmPortOptions options;
    options.IoFault = &FailReads;
    ASSERT_EQ(ERROR_SUCCESS, Qm_CompletionPort::Instance().Configure(options));
    {
        OpenDevice core(false);
        ASSERT_EQ(ERROR_SUCCESS, core.Status());
        const auto data = Pattern(0, 200, 6);
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 0, data.data(), 200));
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        // Every data page is recorded now: reads go to the segment files.
        ASSERT_EQ(ERROR_SUCCESS, core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
        g_FailReads = true;
        std::vector<std::uint8_t> back(data.size());
        Completions reads;
        ASSERT_EQ(ERROR_SUCCESS, core->MultiReadAsyncEx(0, 0, back.data(), 200, &Completions::Callback, &reads));
        const auto seen = reads.WaitFor(1);
        ASSERT_EQ(1u, seen.size());
        EXPECT_NE(ERROR_SUCCESS, seen[0].Status);
        EXPECT_EQ(200u, seen[0].Blocks);
        EXPECT_NE(ERROR_SUCCESS, core->MultiRead(0, 0, back.data(), 200));
        g_FailReads = false;
        ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 0, back.data(), 200));
        EXPECT_EQ(data, back);
    }
    ASSERT_EQ(ERROR_SUCCESS, Qm_CompletionPort::Instance().Configure(QmPortOptions{}));
}

// While set, the device answers reads only once the monotonic clock passes
// this moment: a slow disk.
std::atomic<std::int64_t> g_SlowReadsUntilNs{0};

int SlowReads(void*, const TN_COMPLETION_REQUEST& request) {
    const std::int64_t until = g_SlowReadsUntilNs.load();
    if (until != 0 && request.OpCode == QM_OP_READ) {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until)));
    }
    return 0;
}

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// A read that the device answers later than the request time-out is
// reported with the request's trace lines; a prompt one is not.
TEST(CoreIo, ARequestSlowerThanTheTimeOutIsReported) {
    QmPortOptions options;
    options.IoFault = &SlowReads;
    ASSERT_EQ(ERROR_SUCCESS, Qm_CompletionPort::Instance().Configure(options));
    {
        CoreTestDevice device;
        TN_CORE_CREATE_PARAMETERS p = device.FullNew(false, kBlock, kBlocks);
        p.RequestTimeout = 0;  // a request of a whole second or more is slow
        CoreTestEngine core(p);
        ASSERT_EQ(ERROR_SUCCESS, core.Status());
        const auto data = Pattern(40, 8, 2);
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, 40, data.data(), 8));
        std::uint32_t page = 0;
        std::uint64_t timestamp = 0;
        ASSERT_EQ(ERROR_SUCCESS, core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
        std::vector<std::uint8_t> back(data.size());
        {
            TraceCapture prompt;
            ASSERT_EQ(ERROR_SUCCESS, core->MultiRead(0, 40, back.data(), 8));
            EXPECT_FALSE(AnyLineHas(prompt.Texts(), "Request timed out"));
        }
        TraceCapture slow;
        const auto late = std::chrono::steady_clock::now() + std::chrono::milliseconds(1050);
        g_SlowReadsUntilNs = std::chrono::duration_cast<std::chrono::nanoseconds>(late.time_since_epoch()).count();
        const DWORD read = core->MultiRead(0, 40, back.data(), 8);
        g_SlowReadsUntilNs = 0;
        ASSERT_EQ(ERROR_SUCCESS, read);
        EXPECT_EQ(data, back);
        // The report follows the callback, which ended the wait.
        std::vector<std::string> lines;
        EXPECT_TRUE(WaitUntil([&] {
            lines = slow.Texts();
            return AnyLineHas(lines, "TotalTicks: Number:");
        }));
        EXPECT_TRUE(AnyLineHas(lines, "DereferenceReadWriteRequest"));
        EXPECT_TRUE(AnyLineHas(lines, "LUN = 0, LBA = 40, NumberOfBlocks = 8, Write = false")) << lines.size();
        // Names are cut to fifteen characters.
        EXPECT_TRUE(AnyLineHas(lines, "InWorkQueueTick: Number:        1;"));
        EXPECT_TRUE(AnyLineHas(lines, "     TotalTicks: Number:        1;"));
    }
    ASSERT_EQ(ERROR_SUCCESS, Qm_CompletionPort::Instance().Configure(QmPortOptions{}));
}

}  // namespace
