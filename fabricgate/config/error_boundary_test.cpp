/*
 * Checks that RunGuarded maps each caught kind to its code, keeps a caught BaseException's own
 * source, line and message, and lets kinds it does not list pass through.
 */
#include "fabricgate/config/error_boundary.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "compat/win32/atl_compat.h"
#include "fabricgate/config/hresult_exception.h"

namespace {

TEST(ErrorBoundary, TurnsEveryKnownFailureIntoOneCode) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::uint32_t code;
        const char* source;
        std::int32_t line;
    };
    const Case cases[] = {
        {"nothing thrown", [] {}, 0, "", 0},
        {"BaseException", [] { throw BaseException(0xC0000225u, "NvmfCfgParser::X", 18, "i"); },
         0xC0000225u, "NvmfCfgParser::X", 18},
        {"out of memory", [] { throw std::bad_alloc(); }, 0x8007000Eu, "KelPort_InitEx", 32},
        {"standard exception", [] { (void)std::stol("x"); }, 0x80004005u, "KelPort_InitEx", 32},
        {"ATL exception", [] { AtlThrow(static_cast<HRESULT>(0x80070005u)); }, 0x80070005u,
         "KelPort_InitEx", 32},
    };
    for (const Case& c : cases) {
        const BaseException error = RunGuarded("KelPort_InitEx", 32, c.body);
        EXPECT_EQ(error.Code(), c.code) << c.name;
        EXPECT_STREQ(error.Source(), c.source) << c.name;
        EXPECT_EQ(error.Line(), c.line) << c.name;
    }
}

TEST(ErrorBoundary, KeepsTheMessageOfACaughtHresultException) {
    const HresultException thrown(2, "NvmfCfgFileMgr::Open", 27, "nvmf.conf");
    const BaseException error = RunGuarded("main", 156, [&] { throw thrown; });
    EXPECT_STREQ(error.what(), thrown.what());
    EXPECT_EQ(error.Info(), "nvmf.conf");
}

TEST(ErrorBoundary, LetsOtherKindsPass) {
    // An int is none of the caught kinds, so it leaves RunGuarded unchanged.
    EXPECT_THROW(RunGuarded("main", 156, [] { throw 42; }), int);
}

}  // namespace
