#include "engine/platform/trace.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>

#include "compat/jotlib/jotlib.h"

std::atomic<std::uint32_t> g_TnTraceSet{0};

namespace {

constexpr char kPrefix[] = "Tn: ";
constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;

// Turns a final bare "\n" of the caller's text into "\r\n" when there is room;
// a text that fills the buffer is passed on unchanged.
void EndWithCrLf(char* line, std::size_t length) {
    const std::size_t textLength = length - kPrefixLength;
    if (textLength < 2 || line[length - 1] != '\n' || line[length - 2] == '\r' ||
        length + 1 >= TN_TRACE_LINE_SIZE) {
        return;
    }
    line[length - 1] = '\r';
    line[length] = '\n';
    line[length + 1] = '\0';
}

// Windows prints %p as 16 upper-case hex digits and the engine's texts put
// "0x" before it; glibc adds its own "0x" and drops leading zeros. A plain
// "%p" in `format` becomes "%016lX" in `out`; false when the format does not
// fit `out` (the caller then formats it unchanged).
bool RewritePointerConversions(const char* format, char* out, std::size_t size) {
    static_assert(sizeof(void*) == sizeof(unsigned long), "%p is read as unsigned long (LP64)");
    constexpr char kPointer[] = "%016lX";
    std::size_t used = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        const bool pointer = p[0] == '%' && p[1] == 'p';
        const bool escaped = p[0] == '%' && p[1] == '%';
        const char* piece = pointer ? kPointer : p;
        const std::size_t length = pointer ? sizeof(kPointer) - 1 : (escaped ? 2 : 1);
        if (used + length >= size) {
            return false;
        }
        std::memcpy(out + used, piece, length);
        used += length;
        p += (pointer || escaped) ? 1 : 0;
    }
    out[used] = '\0';
    return true;
}

}  // namespace

int TnVFormat(char* buffer, std::size_t size, const char* format, va_list args) {
    if (std::strstr(format, "%p") == nullptr) {
        return std::vsnprintf(buffer, size, format, args);
    }
    // Room for any format whose text fits a trace line, with its "%p"s grown.
    char rewritten[TN_TRACE_LINE_SIZE * 2];
    if (!RewritePointerConversions(format, rewritten, sizeof(rewritten))) {
        return std::vsnprintf(buffer, size, format, args);
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return std::vsnprintf(buffer, size, rewritten, args);
#pragma GCC diagnostic pop
}

int TnFormat(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = TnVFormat(buffer, size, format, args);
    va_end(args);
    return written;
}

DWORD TnTrace(std::uint32_t level, std::uint64_t /*traceMask*/, const char* format, ...) {
    if (level > TN_TRACE_VERBOSE) {
        return ERROR_INVALID_PARAMETER;
    }
    if (format == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    if (!TnTraceOn(level)) {
        return ERROR_SUCCESS;
    }
    char line[TN_TRACE_LINE_SIZE];
    std::memcpy(line, kPrefix, kPrefixLength);
    va_list args;
    va_start(args, format);
    const int wanted = TnVFormat(line + kPrefixLength, sizeof(line) - kPrefixLength, format, args);
    va_end(args);
    if (wanted < 0) {
        line[kPrefixLength] = '\0';
    } else if (kPrefixLength + static_cast<std::size_t>(wanted) < sizeof(line)) {
        EndWithCrLf(line, kPrefixLength + static_cast<std::size_t>(wanted));
    }
    qmJotlib_LogMsg(static_cast<std::int32_t>(level) - 1, 0, "%s", line);
    return ERROR_SUCCESS;
}

DWORD TnStringPrintf(char* buffer, std::uint32_t size, const char* format, ...) {
    if (buffer == nullptr || format == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    if (size == 0) {
        return ERROR_SUCCESS;
    }
    va_list args;
    va_start(args, format);
    const int written = TnVFormat(buffer, size, format, args);
    va_end(args);
    if (written < 0) {
        buffer[0] = '\0';
    }
    return ERROR_SUCCESS;
}

DWORD TnWideStringPrintf(wchar_t* buffer, std::uint32_t sizeInBytes, const wchar_t* format, ...) {
    if (buffer == nullptr || format == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    const std::size_t capacity = sizeInBytes / sizeof(wchar_t);
    if (capacity == 0) {
        return ERROR_SUCCESS;
    }
    va_list args;
    va_start(args, format);
    // vswprintf reports -1 for a text that does not fit; what it wrote is
    // the cut text, terminated below in every case.
    std::vswprintf(buffer, capacity, format, args);
    va_end(args);
    buffer[capacity - 1] = L'\0';
    return ERROR_SUCCESS;
}

void TnTraceScope::FormatArgs(char* text) const noexcept {
    text[0] = '\0';
    if (m_Format != nullptr) {
        m_Format(m_Context, text, TN_TRACE_ARGS_SIZE);
    }
}

void TnTraceScope::WriteEntry() const noexcept {
    char args[TN_TRACE_ARGS_SIZE];
    FormatArgs(args);
    TnTrace(TN_TRACE_INFO, g_TnTraceMask, "+++ %s(%s)\r\n", m_Name, args);
}

void TnTraceScope::WriteLeave(unsigned line, DWORD result) const noexcept {
    TnTrace(TN_TRACE_INFO, g_TnTraceMask, "--- %s (line #%u) %u\r\n", m_Name, line, result);
}

void TnTraceScope::WriteLeavePointer(unsigned line, const void* result) const noexcept {
    TnTrace(TN_TRACE_INFO, g_TnTraceMask, "--- %s (line #%u) 0x%p\r\n", m_Name, line, result);
}

void TnTraceScope::WriteFailure(unsigned line, DWORD result) const noexcept {
    char args[TN_TRACE_ARGS_SIZE];
    FormatArgs(args);
    TnTrace(TN_TRACE_ERROR, g_TnTraceMask, "--- %s(%s) (line #%u) %u\r\n", m_Name, args, line, result);
}

void TnTraceScope::WriteBareLeave() const noexcept {
    TnTrace(TN_TRACE_INFO, g_TnTraceMask, "--- %s\r\n", m_Name);
}
