// The engine's trace output: one function, `TnTrace`, a library-wide level
// threshold, and helpers that write the engine's line forms in one statement.
//
// Line forms (each ends in "\r\n", which the caller's format supplies):
//   entry    "+++ name(args)"                 level 2   TN_TRACE_METHOD*
//   leave    "--- name (line #n) result"      level 2   TN_RETURN / TN_RETURN_OK
//   failure  "--- name(args) (line #n) code"  level 0   TN_RETURN / TN_RETURN_FAIL
//   bare     "--- name"                       level 2   end of a scope without TN_RETURN*
//   error    "*** name (line) text"           level 0   TN_ERROR
//   warning  " *  name text"                  level 1   TN_WARNING
//   info     "    name text"                  level 2   TN_INFO
//   notice   "xxx name (line) text"           level 0   TN_NOTICE
//
// A method writes its lines like this:
//
//   DWORD CTarnixCritical::Create() {
//       TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixCritical::Create", "[0x%p]", static_cast<void*>(this));
//       const DWORD error = TnCriticalObjectCreate(&m_pObject);
//       if (error != ERROR_SUCCESS) {
//           TN_ERROR("%u TnCriticalObjectCreate( 0x%p ) %u\r\n", error, static_cast<void*>(&m_pObject), error);
//       }
//       TN_RETURN(error);  // 0: "--- name (line #n) 0"; else "--- name([0x...]) (line #n) code"
//   }
//
// A suppressed line costs one relaxed load and one comparison: the argument
// text is a lambda over the method's arguments (captured by reference) that
// runs only when an entry line or a failure leave line is written. It reads
// the arguments' values at that moment, so a method should not reassign an
// argument that its argument text names.
//
// Functions without entry and leave lines declare TN_TRACE_NAME(name) so that
// TN_ERROR and its siblings know the name.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "compat/win32/win32_errors.h"

constexpr std::uint32_t TN_TRACE_ERROR = 0;    // errors, failed leave lines, notices
constexpr std::uint32_t TN_TRACE_WARNING = 1;  // warnings
constexpr std::uint32_t TN_TRACE_INFO = 2;     // entry, leave and information lines
constexpr std::uint32_t TN_TRACE_VERBOSE = 3;  // accepted, unused by the engine

// The trace threshold: a line is written when its level is at most this
// value. 0 at load; only SetTarnixCoreOldTraceSet changes it. Read relaxed
// from any thread: a change applies to lines that start after it.
extern std::atomic<std::uint32_t> g_TnTraceSet;

// The trace mask every call site passes to TnTrace. Always 0, never evaluated.
constexpr std::uint64_t g_TnTraceMask = 0;

// The argument text of entry and failure leave lines is cut to this size.
constexpr std::size_t TN_TRACE_ARGS_SIZE = 256;
// A trace line, prefix and NUL included, never exceeds this size.
constexpr std::size_t TN_TRACE_LINE_SIZE = 4096;

// Pointers in trace texts: the texts print them as Windows does, 16
// upper-case hex digits ("0x%p" gives "0x00007FFE12345678"). TnTrace,
// TnStringPrintf and the argument texts render every plain "%p" that way, so
// formats keep "0x%p" as written. TN_PTR/TnPtr spell the same out by hand.
#define TN_PTR "%016llX"
inline unsigned long long TnPtr(const void* pointer) noexcept {
    return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer));
}

// vsnprintf with the Windows rendering of "%p" described above.
int TnVFormat(char* buffer, std::size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int TnFormat(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// True when a line of `level` would be written.
inline bool TnTraceOn(std::uint32_t level) noexcept {
    return level <= g_TnTraceSet.load(std::memory_order_relaxed);
}

// Writes "Tn: " and the formatted text (cut to TN_TRACE_LINE_SIZE - 1
// characters) to the logging library at level - 1, category 0; a final bare "\n" becomes "\r\n".
// Returns ERROR_INVALID_PARAMETER for a level above 3, ERROR_INVALID_ADDRESS for a null format,
// else 0 (also when the threshold suppresses the line).
DWORD TnTrace(std::uint32_t level, std::uint64_t traceMask, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// snprintf into `buffer` of `size` bytes, cut to fit with its NUL. ERROR_INVALID_ADDRESS when
// buffer or format is null, else 0 (also when the text was cut).
DWORD TnStringPrintf(char* buffer, std::uint32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The wide twin. `sizeInBytes` is the buffer's size in bytes; it holds
// sizeInBytes / sizeof(wchar_t) characters including the NUL, and nothing
// is written beyond sizeInBytes bytes. ERROR_INVALID_ADDRESS when buffer or format is null.
DWORD TnWideStringPrintf(wchar_t* buffer, std::uint32_t sizeInBytes, const wchar_t* format, ...);

// Names a function for TN_ERROR and its siblings; writes nothing itself.
class TnTraceName {
public:
    explicit constexpr TnTraceName(const char* name) noexcept : m_Name(name) {}
    const char* Name() const noexcept { return m_Name; }

private:
    const char* m_Name;
};

// A traced method's scope: writes the entry line when made, the leave line
// chosen by TN_RETURN*, or the bare leave line when the scope ends without one.
// A quiet scope (TN_TRACE_FAILURES*) writes no entry and no bare leave line,
// only the leave lines that TN_RETURN* ask for.
class TnTraceScope {
public:
    using ArgsFormatter = void (*)(const void* context, char* text, std::size_t size);
    enum Mode { kTraced, kQuiet };

    // No argument text.
    explicit TnTraceScope(const char* name, Mode mode = kTraced) noexcept
        : TnTraceScope(name, nullptr, nullptr, mode) {}

    // `args` formats the argument text; it must outlive the scope.
    template <class Args>
    TnTraceScope(const char* name, const Args& args, Mode mode = kTraced) noexcept
        : TnTraceScope(name, &CallArgs<Args>, &args, mode) {}

    ~TnTraceScope() {
        if (!m_Left && TnTraceOn(TN_TRACE_INFO)) {
            WriteBareLeave();
        }
    }
    TnTraceScope(const TnTraceScope&) = delete;
    TnTraceScope& operator=(const TnTraceScope&) = delete;

    const char* Name() const noexcept { return m_Name; }

    // Normal leave line when result is 0, failure leave line otherwise.
    DWORD Leave(unsigned line, DWORD result) noexcept {
        return result == ERROR_SUCCESS ? LeaveOk(line, result) : LeaveFail(line, result);
    }
    // Normal leave line whatever the result (expected outcomes such as WAIT_TIMEOUT).
    DWORD LeaveOk(unsigned line, DWORD result) noexcept {
        m_Left = true;
        if (TnTraceOn(TN_TRACE_INFO)) {
            WriteLeave(line, result);
        }
        return result;
    }
    // Failure leave line with the argument text, level 0.
    DWORD LeaveFail(unsigned line, DWORD result) noexcept {
        m_Left = true;
        WriteFailure(line, result);
        return result;
    }
    // Normal leave line of a method that returns a pointer.
    template <class T>
    T* LeavePointer(unsigned line, T* result) noexcept {
        m_Left = true;
        if (TnTraceOn(TN_TRACE_INFO)) {
            WriteLeavePointer(line, result);
        }
        return result;
    }
    // No leave line at all.
    DWORD LeaveQuiet(DWORD result) noexcept {
        m_Left = true;
        return result;
    }

private:
    TnTraceScope(const char* name, ArgsFormatter format, const void* context, Mode mode) noexcept
        : m_Name(name), m_Format(format), m_Context(context), m_Left(mode == kQuiet) {
        if (!m_Left && TnTraceOn(TN_TRACE_INFO)) {
            WriteEntry();
        }
    }

    template <class Args>
    static void CallArgs(const void* context, char* text, std::size_t size) {
        (*static_cast<const Args*>(context))(text, size);
    }

    void FormatArgs(char* text) const noexcept;
    void WriteEntry() const noexcept;
    void WriteLeave(unsigned line, DWORD result) const noexcept;
    void WriteLeavePointer(unsigned line, const void* result) const noexcept;
    void WriteFailure(unsigned line, DWORD result) const noexcept;
    void WriteBareLeave() const noexcept;

    const char* m_Name;
    ArgsFormatter m_Format;
    const void* m_Context;
    bool m_Left;  // a leave line was written or is not wanted
};

// The argument text of the scope macros below, formatted only when needed.
#define TN_TRACE_ARGS_TEXT_(format, ...)                                              \
    const auto tnArgsText = [&](char* tnText, std::size_t tnSize) {                   \
        ::TnFormat(tnText, tnSize, format __VA_OPT__(, ) __VA_ARGS__);                \
    }

// Traced method without arguments: TN_TRACE_METHOD("CTarnixCoreOld::X::Y");
#define TN_TRACE_METHOD(name) ::TnTraceScope tnScope(name)

// Traced method with an argument text: TN_TRACE_METHOD_ARGS(name, "%u, %d", size, zero);
#define TN_TRACE_METHOD_ARGS(name, format, ...)                  \
    TN_TRACE_ARGS_TEXT_(format __VA_OPT__(, ) __VA_ARGS__);      \
    ::TnTraceScope tnScope(name, tnArgsText)

// A scope that writes only the leave lines TN_RETURN* ask for (no entry
// line, no bare leave line); for methods that trace only their failures.
#define TN_TRACE_FAILURES(name) ::TnTraceScope tnScope(name, ::TnTraceScope::kQuiet)
#define TN_TRACE_FAILURES_ARGS(name, format, ...)                \
    TN_TRACE_ARGS_TEXT_(format __VA_OPT__(, ) __VA_ARGS__);      \
    ::TnTraceScope tnScope(name, tnArgsText, ::TnTraceScope::kQuiet)

// Only a name for the line macros below, no entry or leave lines.
#define TN_TRACE_NAME(name) [[maybe_unused]] const ::TnTraceName tnScope(name)

// Leave with the line of this statement (see TnTraceScope).
#define TN_RETURN(result) return tnScope.Leave(__LINE__, (result))
#define TN_RETURN_OK(result) return tnScope.LeaveOk(__LINE__, (result))
#define TN_RETURN_FAIL(result) return tnScope.LeaveFail(__LINE__, (result))
#define TN_RETURN_POINTER(result) return tnScope.LeavePointer(__LINE__, (result))
#define TN_RETURN_QUIET(result) return tnScope.LeaveQuiet(result)

// A line of `level` with a literal format; arguments are evaluated only
// when the line is written.
#define TN_TRACE(level, format, ...)                                                  \
    (TnTraceOn((level)) ? static_cast<void>(::TnTrace((level), g_TnTraceMask,           \
                                                    format __VA_OPT__(, ) __VA_ARGS__)) \
                      : static_cast<void>(0))

// The four line forms under the name of the enclosing TN_TRACE_METHOD* or
// TN_TRACE_NAME. `format` is the text after the name (and line), "\r\n" included.
#define TN_ERROR(format, ...)                                                          \
    TN_TRACE(TN_TRACE_ERROR, "*** %s (%u) " format, tnScope.Name(),                    \
             static_cast<unsigned>(__LINE__) __VA_OPT__(, ) __VA_ARGS__)
#define TN_WARNING(format, ...) \
    TN_TRACE(TN_TRACE_WARNING, " *  %s " format, tnScope.Name() __VA_OPT__(, ) __VA_ARGS__)
#define TN_INFO(format, ...) \
    TN_TRACE(TN_TRACE_INFO, "    %s " format, tnScope.Name() __VA_OPT__(, ) __VA_ARGS__)
#define TN_NOTICE(format, ...)                                                         \
    TN_TRACE(TN_TRACE_ERROR, "xxx %s (%u) " format, tnScope.Name(),                    \
             static_cast<unsigned>(__LINE__) __VA_OPT__(, ) __VA_ARGS__)
