/*
 * Provides lookups in the manner of FormatMessage over fixed tables. SystemMessage strips facility
 * 7 from an HRESULT, searches the Win32 table and then the COM table, and appends CR LF.
 * FormatMessageText tries a module given by the caller first, then the system tables, and reports
 * failure through the thread's last error. The internet message module is a process-wide atomic
 * function pointer registered from outside. NtStatusToWin32 decodes the NTSTATUS layout and looks
 * up listed statuses in a third table. All three tables are binary searched, so a static_assert
 * checks at compile time that each is sorted by code.
 */
#include "compat/win32/messages.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "compat/win32/last_error.h"
#include "compat/win32/win32_errors.h"

namespace compat {

namespace {

struct MessageEntry {
    DWORD code;
    const char* text;
};

// Sorted by code. The texts the system prints for the codes this code base
// raises or maps errno values to.
constexpr MessageEntry kSystemMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {21, "The device is not ready."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {258, "The wait operation timed out."},
    {317,
     "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {995,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {998, "Invalid access to memory location."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1056, "An instance of the service is already running."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1066, "The service has returned a service-specific error code."},
    {1067, "The process terminated unexpectedly."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1168, "Element not found."},
    {1359, "An internal error occurred."},
    {4317, "The operation identifier is not valid."},
    {5023, "The group or resource is not in the correct state to perform the requested operation."},
};

// COM HRESULTs outside facility 7; the system stores these without a full stop.
constexpr MessageEntry kComMessages[] = {
    {0x80004001u, "Not implemented"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
};

// The status field is named code so that the same Find and SortedByCode templates serve this
// table.
struct StatusEntry {
    DWORD code;  // NTSTATUS
    DWORD win32;
};

// NTSTATUS values this code base raises, with the Win32 code Windows maps
// them to. Sorted by status.
constexpr StatusEntry kNtStatusMap[] = {
    {0x40000000u, ERROR_ALREADY_EXISTS},  // STATUS_OBJECT_NAME_EXISTS
    {0xC00000E5u, ERROR_INTERNAL_ERROR},  // STATUS_INTERNAL_ERROR
    {0xC0000225u, ERROR_NOT_FOUND},       // STATUS_NOT_FOUND
};

template <typename Entry, std::size_t N>
constexpr bool SortedByCode(const Entry (&table)[N]) {
    return std::is_sorted(std::begin(table), std::end(table),
                          [](const Entry& a, const Entry& b) { return a.code < b.code; });
}
static_assert(SortedByCode(kSystemMessages) && SortedByCode(kComMessages) &&
              SortedByCode(kNtStatusMap));

template <typename Entry, std::size_t N>
const Entry* Find(const Entry (&table)[N], DWORD code) {
    // lower_bound gives the first entry that is not below code, and the equality check turns a
    // near miss into nullptr. For example, code 7 lands on entry 8 and finds nothing.
    const Entry* it = std::lower_bound(std::begin(table), std::end(table), code,
                                       [](const Entry& e, DWORD c) { return e.code < c; });
    return it != std::end(table) && it->code == code ? it : nullptr;
}

// Only the function pointer is shared, through plain atomic loads and stores, so a host can
// register it while other threads read it.
std::atomic<MessageTable> g_internetModule{nullptr};

}  // namespace

std::optional<std::string> SystemMessage(DWORD code) {
    // A facility-7 HRESULT shares its text with the Win32 code in its low word: 0x80070002 looks
    // up 2.
    if ((code & 0xFFFF0000u) == 0x80070000u) {
        code &= 0xFFFFu;
    }
    const MessageEntry* entry = Find(kSystemMessages, code);
    if (entry == nullptr) {
        entry = Find(kComMessages, code);
    }
    if (entry == nullptr) {
        return std::nullopt;
    }
    // CR LF is appended here instead of being stored with each text, and COM texts get it too.
    return std::string(entry->text) + "\r\n";
}

MessageTable LoadedInternetMessageModule() noexcept { return g_internetModule.load(); }

void SetInternetMessageModule(MessageTable table) noexcept { g_internetModule.store(table); }

std::optional<std::string> FormatMessageText(DWORD code, MessageTable module,
                                             std::size_t bufferChars) {
    std::optional<std::string> text;
    if (module != nullptr) {
        // A module that has no text for the code returns nothing, and the system tables are tried
        // next.
        text = module(code);
    }
    if (!text) {
        text = SystemMessage(code);
    }
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return std::nullopt;
    }
    // The buffer must also hold the terminator: a 20-character text needs bufferChars of at least
    // 21.
    if (text->size() + 1 > bufferChars) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return std::nullopt;
    }
    return text;
}

DWORD NtStatusToWin32(DWORD status) noexcept {
    // Bit 29 marks customer codes, which pass through unchanged; 0xE0000001 has it set.
    if (status == 0 || (status & 0x20000000u) != 0) {
        return status;
    }
    if ((status & 0xF0000000u) == 0xD0000000u) {
        status &= ~0x10000000u;  // 0xD... statuses are the 0xC... ones
    }
    const DWORD facility = status & 0xFFFF0000u;
    // Both facilities carry a Win32 code in the low word: 0xC0010057 gives 87 and 0x80070005 gives
    // 5.
    if (facility == 0x80070000u || facility == 0xC0010000u) {
        return status & 0xFFFFu;
    }
    if (const StatusEntry* entry = Find(kNtStatusMap, status)) {
        return entry->win32;
    }
    // Anything else gives 317, ERROR_MR_MID_NOT_FOUND. That includes unlisted errors such as
    // 0xC0000001 and a plain Win32 code such as 3, which is no NTSTATUS.
    return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace compat
