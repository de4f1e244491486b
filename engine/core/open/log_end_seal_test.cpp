// The header check the log's end is found with: a page's first block must
// match the CRC it was sealed with, bytes the header CRC does not cover
// included, so that a header block torn by a power loss ends the log.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/core/format/page_header.h"
#include "engine/core/log/core_log_test_support.h"
#include "engine/core/service/core_service_test_support.h"
#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {
namespace {

using Access = CTarnixCoreLogTestAccess;

TEST(LogEndPageCheck, AFirstBlockThatDoesNotMatchItsSealIsNotALogPage) {
    CoreTestDevice device;
    CoreTestEngine engine(device.FullNew(false));
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    const std::uint32_t page = WriteGeneration(engine, 1);
    const std::vector<std::uint8_t> sealed = Access::FirstBlock(engine, page);
    std::uint32_t version = 0;
    ASSERT_EQ(ERROR_SUCCESS, Access::CheckPageConsistency(engine, sealed, &version));
    ASSERT_GE(version, 2u);
    ASSERT_NE(0u, TnLoadLe32(sealed.data() + TnPageHeader::kHeaderBlockCrc)) << "a written page carries its seal";

    const auto last = static_cast<std::uint32_t>(sealed.size() - 1);
    struct Case {
        const char* Name;
        std::function<void(std::uint8_t*)> Edit;
        bool Taken;
    };
    // Every damage below leaves bytes 0..27, which the header CRC covers, as written.
    const Case cases[] = {
        {"as written", [](std::uint8_t*) {}, true},
        {"time stamp", [](std::uint8_t* b) { b[TnPageHeader::kTimestamp + 1] ^= 0x01; }, false},
        {"next page", [](std::uint8_t* b) { b[TnPageHeader::kNext] ^= 0x80; }, false},
        {"last byte of the type's own fields",
         [](std::uint8_t* b) { b[TnPageHeader::kTypeSpecific - 1] ^= 0x10; }, false},
        {"last byte of the block", [last](std::uint8_t* b) { b[last] ^= 0x01; }, false},
        {"torn: the block's second half left from an older write",
         [last](std::uint8_t* b) { std::memset(b + (last + 1) / 2, 0xA5, (last + 1) / 2); }, false},
        // Pages written before the seal existed carry 0 and go unchecked.
        {"no seal", [](std::uint8_t* b) { TnStoreLe32(b + TnPageHeader::kHeaderBlockCrc, 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::uint8_t> block = sealed;
        c.Edit(block.data());
        ASSERT_EQ(TnLoadLe32(block.data() + TnPageHeader::kCrc), TnPageHeaderCrc(block.data()));
        EXPECT_EQ(c.Taken, Access::CheckPageConsistency(engine, block, nullptr) == ERROR_SUCCESS);
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
