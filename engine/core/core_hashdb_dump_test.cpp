// The reference counts of the hash database's dump pages across closes and
// opens. A close reserves the dump's pages (a count of 1 each, kept: the
// dump is never recorded as a data page is) and raises them by the page
// map's weight, blocks per page + 7; together that is the hash database's
// weight, blocks per page + 8, which an open's recount gives them and which
// the session after it takes off once its first page is recorded. Any
// other balance frees a live dump early or leaks an old one for good.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "engine/core/core_test_support.h"
#include "engine/core/format/dump_weights.h"
#include "engine/include/tarnix_core.h"

using namespace CTarnixCoreOld;

namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kHashDBWeight = TnDumpWeight(kCoreTestPage / kBlock, TN_DUMP_WEIGHT_HASH_DB);

struct DumpPages {
    std::uint32_t First = 0;
    std::uint32_t Count = 0;
};

DumpPages ClosedDump(const CoreTestDevice& device) {
    const TN_CORE_SUPERBLOCK sb = NewestSuperblock(device);
    return {sb.State.LastHashDBPage, sb.State.HashDBPages};
}

// A session that writes and makes it durable, so that its close dumps the
// hash database again.
void WriteAndFlush(CoreTestEngine& engine, std::uint32_t session) {
    std::vector<std::uint8_t> data(std::size_t{32} * kBlock);
    for (std::size_t i = 0; i < data.size(); i += 8) {
        data[i] = static_cast<std::uint8_t>(session);
        data[i + 1] = static_cast<std::uint8_t>(i >> 12);
    }
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, std::uint64_t{session} * 32, data.data(), 32));
    std::uint32_t page = 0;
    std::uint64_t timestamp = 0;
    ASSERT_EQ(ERROR_SUCCESS, engine->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
}

// Over several close/open cycles with deduplication on: the count a close
// leaves on its dump's pages (as its page map stores it) is the one the next
// open's recount gives them, and the session that opened the dump frees all
// of its pages once it records a page, while the dump of its own close
// stays counted.
TEST(CoreHashDBDump, EachSessionFreesTheDumpItOpenedAndItsCloseCountsTheNewOne) {
    const CoreTestDevice dir;
    {
        CoreTestEngine engine(dir.FullNew(true));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        WriteAndFlush(engine, 0);
    }
    for (std::uint32_t session = 1; session <= 4; ++session) {
        SCOPED_TRACE(::testing::Message() << "session " << session);
        const DumpPages opened = ClosedDump(dir);
        ASSERT_NE(0u, opened.First);
        ASSERT_NE(0u, opened.Count);
        const std::uint32_t pages = NewestSuperblock(dir).NextPageIndex + 1;
        const std::vector<std::uint32_t> stored = StoredCounters(dir, pages);
        CoreTestEngine engine(dir.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const std::vector<std::uint16_t> recount = QuietCounters(engine, pages);
        for (std::uint32_t p = opened.First; p < opened.First + opened.Count; ++p) {
            EXPECT_EQ(kHashDBWeight, stored[p]) << "the close's count of dump page " << p;
            // The open's walk of the log also holds the pages it passes
            // through: of the dump, its first (its header links the log on).
            const std::uint32_t held = p == opened.First ? 1 : 0;
            EXPECT_EQ(kHashDBWeight + held, recount[p]) << "the open's recount of dump page " << p;
        }
        WriteAndFlush(engine, session);
        const std::vector<std::uint16_t> released = QuietCounters(engine, pages);
        for (std::uint32_t p = opened.First; p < opened.First + opened.Count; ++p) {
            EXPECT_EQ(0u, released[p]) << "dump page " << p << " once the session recorded a page";
        }
        engine.Close();
        const DumpPages closed = ClosedDump(dir);
        ASSERT_NE(0u, closed.Count);
        EXPECT_NE(opened.First, closed.First) << "each close writes a dump of its own";
    }
}

}  // namespace
