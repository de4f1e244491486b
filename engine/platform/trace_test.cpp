/*
 * Tests the trace functions: the checks, level threshold, line-ending rewrite and cutting in
 * TnTrace; the cutting and null checks of TnStringPrintf and TnWideStringPrintf; the line forms
 * that the TnTraceScope macros write; and the Windows-style "%p" rendering. Each test makes a
 * TraceCapture with the threshold under test and reads back the captured lines as level, category
 * and text. Several expected texts hold source line numbers taken from __LINE__ offsets, so lines
 * must not be added inside TracedOperation or the Write* functions.
 */
#include "engine/platform/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/platform/trace_test_support.h"

namespace {

// TnTrace checks the level first, then the format, and only then the threshold, so neither refused
// call writes anything even at threshold 3.
TEST(TnTrace, RefusesBadLevelAndNullFormatWithoutWriting) {
    TraceCapture capture(TN_TRACE_VERBOSE);
    EXPECT_EQ(TnTrace(4, g_TnTraceMask, "x"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TnTrace(0, g_TnTraceMask, nullptr), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(capture.Lines().empty());
}

// The logging library gets level - 1, so a level-0 line arrives at level -1.
TEST(TnTrace, ThresholdTable) {
    // Each row: threshold; which of the levels 0..3 reach the logging library.
    struct Row {
        std::uint32_t threshold;
        bool written[4];
    };
    const Row rows[] = {
        {0, {true, false, false, false}},
        {1, {true, true, false, false}},
        {2, {true, true, true, false}},
        {3, {true, true, true, true}},
    };
    for (const Row& row : rows) {
        for (std::uint32_t level = 0; level <= 3; ++level) {
            SCOPED_TRACE("threshold " + std::to_string(row.threshold) + " level " + std::to_string(level));
            TraceCapture capture(row.threshold);
            EXPECT_EQ(TnTrace(level, g_TnTraceMask, "line %u\r\n", level), ERROR_SUCCESS);
            const auto lines = capture.Lines();
            if (!row.written[level]) {
                EXPECT_TRUE(lines.empty());
                continue;
            }
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, static_cast<std::int32_t>(level) - 1);
            EXPECT_EQ(lines[0].category, 0u);
            EXPECT_EQ(lines[0].text, "Tn: line " + std::to_string(level) + "\r\n");
        }
    }
}

TEST(TnTrace, LineEndings) {
    struct Row {
        const char* text;
        const char* arrives;
    };
    // EndWithCrLf needs at least two characters of caller text, so a lone "\n" stays as it is.
    // Texts already ending in "\r\n" keep it, so "\n\r\n" is not doubled.
    const Row rows[] = {
        {"abc\n", "Tn: abc\r\n"},
        {"abc\r\n", "Tn: abc\r\n"},
        {"\n", "Tn: \n"},  // a text of one character is never changed
        {"x\n", "Tn: x\r\n"},
        {"abc", "Tn: abc"},
        {"\n\r\n", "Tn: \n\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        TraceCapture capture;
        TnTrace(TN_TRACE_ERROR, g_TnTraceMask, "%s", row.text);
        ASSERT_EQ(capture.Texts(), std::vector<std::string>{row.arrives});
    }
}

// The line buffer is 4096 bytes and "Tn: " takes 4, leaving 4091 characters plus the NUL; every
// row therefore arrives as 4095 characters.
TEST(TnTrace, LongTextIsCutTo4095Characters) {
    struct Row {
        std::size_t length;
        bool endsInLineFeed;
        std::size_t arrivesLength;
    };
    // Rows of 5000 characters are cut: vsnprintf reports 5000, which does not fit, so EndWithCrLf
    // is skipped. At 4091 characters, length + 1 = 4096 leaves no room. At 4090 characters, length
    // + 1 = 4095 < 4096, so "\r" is inserted.
    const Row rows[] = {
        {5000, false, 4095},
        {5000, true, 4095},  // cut: the line feed is lost, nothing is added
        {4091, false, 4095},  // exactly fills the buffer
        {4091, true, 4095},   // fills it: passed on unchanged, no room for "\r"
        {4090, true, 4095},   // one character of room: "\n" becomes "\r\n"
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        std::string text(row.length, 'a');
        if (row.endsInLineFeed) {
            text.back() = '\n';
        }
        TraceCapture capture;
        TnTrace(TN_TRACE_ERROR, g_TnTraceMask, "%s", text.c_str());
        const auto texts = capture.Texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].size(), row.arrivesLength);
        EXPECT_EQ(texts[0].rfind("Tn: aaa", 0), 0u);
        if (row.length == 4090) {
            EXPECT_EQ(texts[0].substr(texts[0].size() - 3), "a\r\n");
        }
    }
}

// A size of 5 gives "abcd" plus its NUL at index 4; buffer[5] keeps its 'x', which shows nothing
// is written past size.
TEST(TnStringPrintf, CutsToFitAndRefusesNulls) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(TnStringPrintf(buffer, 5, "%s", "abcdefgh"), ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(buffer[5], 'x');
    EXPECT_EQ(TnStringPrintf(nullptr, 5, "%s", "a"), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(TnStringPrintf(buffer, 5, nullptr), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(TnStringPrintf(buffer, sizeof(buffer), "%u-%llX", 7u, 0xABull), ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "7-AB");
}

// The capacity is sizeInBytes / sizeof(wchar_t) characters, rounded down: 9 bytes give 2
// characters. vswprintf's -1 for cut text is not reported, so every row returns ERROR_SUCCESS.
TEST(TnWideStringPrintf, SizeIsInBytesAndNeverOverrun) {
    // Each row: buffer size in bytes; the text that fits (a wchar_t is 4 bytes here).
    struct Row {
        std::uint32_t sizeInBytes;
        const wchar_t* arrives;
    };
    const Row rows[] = {
        {9, L"a"},       // 2 characters: 1 and the NUL; byte 9 onwards untouched
        {16, L"abc"},    // 4 characters
        {20, L"abcd"},   // 5 characters
        {40, L"abcdef"}, // the whole text
        {4, L""},        // room for the NUL only
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sizeInBytes);
        wchar_t buffer[16];
        std::memset(buffer, 0x7F, sizeof(buffer));
        EXPECT_EQ(TnWideStringPrintf(buffer, row.sizeInBytes, L"%ls", L"abcdef"), ERROR_SUCCESS);
        EXPECT_EQ(std::wstring(buffer), row.arrives);
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
        // The bytes of the whole characters the capacity covers (9 rounds down to 8). Every byte
        // after them must still hold the 0x7F fill.
        const std::uint32_t usedBytes = row.sizeInBytes / sizeof(wchar_t) * sizeof(wchar_t);
        for (std::size_t i = usedBytes; i < sizeof(buffer); ++i) {
            ASSERT_EQ(bytes[i], 0x7F) << "byte " << i;
        }
    }
    wchar_t buffer[4];
    EXPECT_EQ(TnWideStringPrintf(nullptr, 16, L"x"), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(TnWideStringPrintf(buffer, sizeof(buffer), nullptr), ERROR_INVALID_ADDRESS);
    // In a wide format, "%s" takes a narrow string. "ab.007" needs 7 characters but the 16-byte
    // buffer holds 4, so "ab." plus the NUL is kept.
    EXPECT_EQ(TnWideStringPrintf(buffer, sizeof(buffer), L"%s.%03u", "ab", 7u), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(buffer), L"ab.");
}

// A traced method as the engine writes them; counts how often its argument
// text is formatted.
int g_ArgsFormatted = 0;
// Counts only when the argument-text lambda actually runs, so g_ArgsFormatted shows whether the
// text was formatted.
int CountedArgument(int value) {
    ++g_ArgsFormatted;
    return value;
}

// The first TN_RETURN is five lines down. The success path's TN_RETURN is kFailLine + 2, which the
// threshold-two test expects.
constexpr unsigned kFailLine = __LINE__ + 5;
DWORD TracedOperation(int value, DWORD result) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CSample::Operation", "%d, %u", CountedArgument(value), result);
    TN_INFO("working on %d\r\n", value);
    if (result != ERROR_SUCCESS) {
        TN_RETURN(result);
    }
    TN_RETURN(result);
}

// At threshold 0 the entry line is skipped, Leave(0) goes to LeaveOk, which checks level 2, and
// m_Left stops the bare leave line. The lambda never runs.
TEST(TnTraceScope, SuppressedLinesFormatNothing) {
    TraceCapture capture(TN_TRACE_ERROR);
    g_ArgsFormatted = 0;
    EXPECT_EQ(TracedOperation(5, ERROR_SUCCESS), ERROR_SUCCESS);
    EXPECT_EQ(g_ArgsFormatted, 0);
    EXPECT_TRUE(capture.Lines().empty());
}

// LeaveFail writes without checking the threshold itself; TnTrace passes the level-0 line at
// threshold 0. FormatArgs runs the lambda exactly once for the failure line.
TEST(TnTraceScope, FailureLeaveLineCarriesArgumentsAtThresholdZero) {
    TraceCapture capture(TN_TRACE_ERROR);
    g_ArgsFormatted = 0;
    EXPECT_EQ(TracedOperation(5, ERROR_INVALID_PARAMETER), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(g_ArgsFormatted, 1);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, -1);
    EXPECT_EQ(lines[0].text,
              "Tn: --- CTarnixCoreOld::CSample::Operation(5, 87) (line #" + std::to_string(kFailLine) + ") 87\r\n");
}

// Only the entry line formats the argument text. All three lines are level 2 and so arrive at
// library level 1.
TEST(TnTraceScope, EntryInfoAndLeaveAtThresholdTwo) {
    TraceCapture capture(TN_TRACE_INFO);
    EXPECT_EQ(TracedOperation(7, ERROR_SUCCESS), ERROR_SUCCESS);
    const std::vector<std::string> expected = {
        "Tn: +++ CTarnixCoreOld::CSample::Operation(7, 0)\r\n",
        "Tn:     CTarnixCoreOld::CSample::Operation working on 7\r\n",
        "Tn: --- CTarnixCoreOld::CSample::Operation (line #" + std::to_string(kFailLine + 2) + ") 0\r\n",
    };
    EXPECT_EQ(capture.Texts(), expected);
    const auto lines = capture.Lines();
    for (const CapturedLine& line : lines) {
        EXPECT_EQ(line.level, 1);
    }
}

struct LineFormRow {
    const char* name;
    std::uint32_t threshold;
    void (*write)();
    std::vector<std::string> expected;
};

// TN_ERROR sits at kFormsLine + 3 and TN_NOTICE at kFormsLine + 11; the expected texts are built
// from these offsets.
constexpr unsigned kFormsLine = __LINE__;
void WriteError() {
    TN_TRACE_NAME("TnSample");
    TN_ERROR("broken %u\r\n", 3u);  // kFormsLine + 3
}
void WriteWarning() {
    TN_TRACE_NAME("CTarnixCoreOld::CSample::Warn");
    TN_WARNING("careful\r\n");
}
void WriteNotice() {
    TN_TRACE_NAME("CTarnixCoreOld::CSample::Start");
    TN_NOTICE("thread started\r\n");  // kFormsLine + 11
}
// No TN_RETURN, so the destructor writes the bare leave line whenever level 2 is on.
void WriteBareLeave() {
    TN_TRACE_METHOD("CTarnixCoreOld::CSample::~CSample");
}
int g_Found = 0;
int* FindSample() {
    TN_TRACE_METHOD("CTarnixCoreOld::CSample::Find");
    TN_RETURN_POINTER(&g_Found);
}
// A quiet scope starts with m_Left true: no entry line and no bare leave line. TN_INFO still uses
// the scope's name, and the "%d" text is never formatted.
void WriteQuietFailureScope() {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CSample::Quiet", "%d", 1);
    TN_INFO("inside\r\n");
}

// With "bare leave hidden" at threshold 1 the entry line is suppressed too, so nothing arrives.
TEST(TnTraceScope, LineForms) {
    const LineFormRow rows[] = {
        {"error", 0, &WriteError, {"Tn: *** TnSample (" + std::to_string(kFormsLine + 3) + ") broken 3\r\n"}},
        {"warning hidden", 0, &WriteWarning, {}},
        {"warning", 1, &WriteWarning, {"Tn:  *  CTarnixCoreOld::CSample::Warn careful\r\n"}},
        {"notice", 0, &WriteNotice,
         {"Tn: xxx CTarnixCoreOld::CSample::Start (" + std::to_string(kFormsLine + 11) + ") thread started\r\n"}},
        {"bare leave hidden", 1, &WriteBareLeave, {}},
        {"bare leave", 2, &WriteBareLeave,
         {"Tn: +++ CTarnixCoreOld::CSample::~CSample()\r\n", "Tn: --- CTarnixCoreOld::CSample::~CSample\r\n"}},
        {"quiet scope", 2, &WriteQuietFailureScope, {"Tn:     CTarnixCoreOld::CSample::Quiet inside\r\n"}},
    };
    for (const LineFormRow& row : rows) {
        SCOPED_TRACE(row.name);
        TraceCapture capture(row.threshold);
        row.write();
        EXPECT_EQ(capture.Texts(), row.expected);
    }
}

TEST(TnTraceScope, PointerLeaveLine) {
    TraceCapture capture(TN_TRACE_INFO);
    EXPECT_EQ(FindSample(), &g_Found);
    const auto texts = capture.Texts();
    // LeavePointer sets m_Left, so the destructor adds no bare leave line.
    ASSERT_EQ(texts.size(), 2u);  // entry and pointer leave; no bare leave after it
    char expected[128];
    // The expected text is built with TnFormat, so it gets the same 16-digit "%p" rendering as the
    // line.
    TnFormat(expected, sizeof(expected), ") 0x%p\r\n", static_cast<void*>(&g_Found));
    EXPECT_EQ(texts[1].rfind("Tn: --- CTarnixCoreOld::CSample::Find (line #", 0), 0u);
    EXPECT_NE(texts[1].find(expected), std::string::npos) << texts[1];
}

}  // namespace

// Only "%p" directly after '%' is rewritten. "%5p" falls through to glibc's own form, here "
// 0x10". "%%p" is copied as a pair and prints "%p".
TEST(TracePointers, PlainPercentPPrintsSixteenUpperCaseDigitsLikeWindows) {
    struct Case {
        const char* format;
        const void* pointer;
        const char* expected;
    };
    const Case cases[] = {
        {"0x%p", reinterpret_cast<const void*>(0x7ffe1234abcdULL), "0x00007FFE1234ABCD"},
        {"[0x%p] %%p", nullptr, "[0x0000000000000000] %p"},
        {"%5p|%p", reinterpret_cast<const void*>(0x10), " 0x10|0000000000000010"},
    };
    for (const Case& c : cases) {
        char text[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
        // Each case passes the pointer twice to cover formats with two conversions; any arguments
        // left over are ignored.
        TnFormat(text, sizeof(text), c.format, c.pointer, c.pointer);
#pragma GCC diagnostic pop
        EXPECT_STREQ(text, c.expected) << c.format;
    }
}

// The rewrite buffer holds 2 * TN_TRACE_LINE_SIZE bytes, so this 1004-character format is still
// rewritten. Only a format too long for it falls back to glibc's "%p".
TEST(TracePointers, LongFormatsPrintPointersTheSameWay) {
    // Long trace texts (a line holds up to 4095 characters) keep the rule.
    const std::string format = std::string(1000, '.') + "0x%p";
    char text[TN_TRACE_LINE_SIZE];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    TnFormat(text, sizeof(text), format.c_str(), reinterpret_cast<const void*>(0x1234));
#pragma GCC diagnostic pop
    EXPECT_EQ(std::string(text), std::string(1000, '.') + "0x0000000000001234");
}
