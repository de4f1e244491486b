/*
 * Finds the deduplication database's configuration file, reads its first line, and joins or splits
 * '/'-separated wide paths. The file's location comes from an environment variable, or else from
 * the folder of the binary that holds this code. LoadStringFromFile(out) reaches the path overload
 * through LoadStringFromFolder. That overload opens the file, reads a bounded head with ReadHead,
 * decodes it with DecodeText and trims it in ReadFirstLine. The loading entry points catch
 * std::bad_alloc and return ERROR_NOT_ENOUGH_MEMORY, so callers only ever see Win32 codes.
 */
#include "engine/platform/path_helpers.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <string_view>

#include "compat/win32/errno_map.h"
#include "compat/win32/text.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld::Helpers {

namespace {

// At most 1023 characters, so the line and its NUL fit the 1024-character buffer that
// LoadStringFromFile fills.
constexpr std::uint32_t kMaxLineChars = TN_HELPERS_PATH_CHARS - 1;
// Enough bytes for a first line of kMaxLineChars characters in any accepted
// encoding, with a byte-order mark and a CR LF.
constexpr std::size_t kMaxReadBytes = 4 * TN_HELPERS_PATH_CHARS + 8;

// Closes the descriptor when it leaves scope, so every early return in LoadStringFromFile closes
// the file. A negative value, as a failed open gives, is never closed. It cannot be copied, so two
// owners never close one descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : m_Fd(fd) {}
    ~FileDescriptor() {
        if (m_Fd >= 0) {
            ::close(m_Fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const noexcept { return m_Fd; }

private:
    int m_Fd;
};

// Reads up to `capacity` bytes from the start of `fd` into `bytes`; *complete
// tells whether the file ended within them.
DWORD ReadHead(int fd, std::string* bytes, std::size_t capacity, bool* complete) {
    bytes->resize(capacity + 1);  // one more shows whether the file goes on
    std::size_t total = 0;
    // Loops because read may return fewer bytes than asked. EINTR retries and end of file stops
    // early; with capacity 4104 it asks for up to 4105 bytes.
    while (total < bytes->size()) {
        const ssize_t got = ::read(fd, bytes->data() + total, bytes->size() - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return compat::LastWin32Error();
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    *complete = total <= capacity;
    bytes->resize(total <= capacity ? total : capacity);
    return ERROR_SUCCESS;
}

// Text of a file that is UTF-16LE with its mark, or UTF-8 with or without one.
std::wstring DecodeText(std::string_view bytes) {
    // A leading FF FE selects UTF-16LE: the mark's unit is skipped, each unit is built low byte
    // first, and an odd trailing byte is dropped by size/2. Example: 14 bytes give 14/2 - 1 = 6
    // units.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string units(bytes.size() / 2 - 1, u'\0');
        for (std::size_t i = 0; i < units.size(); ++i) {
            const auto low = static_cast<unsigned char>(bytes[2 + 2 * i]);
            const auto high = static_cast<unsigned char>(bytes[3 + 2 * i]);
            units[i] = static_cast<char16_t>(low | high << 8);
        }
        return compat::Utf16ToWide(units);
    }
    // Otherwise the text is UTF-8, and its three-byte mark is removed so it does not become a
    // character at the line's start.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    }
    return compat::Utf8ToWide(bytes);
}

bool IsLineEndOrBlank(wchar_t ch) noexcept {
    return ch == L'\r' || ch == L'\n' || ch == L' ' || ch == L'\t';
}

// The first line of `fd` without its line end and trailing blanks.
DWORD ReadFirstLine(int fd, std::wstring* line) {
    std::string bytes;
    bool complete = false;
    const DWORD error = ReadHead(fd, &bytes, kMaxReadBytes, &complete);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *line = DecodeText(bytes);
    const std::size_t end = line->find(L'\n');
    // No LF in a head that was cut short means the line runs past the 4104 bytes read, so it
    // cannot fit and is refused without reading more.
    if (end == std::wstring::npos && !complete) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (end != std::wstring::npos) {
        line->resize(end);
    }
    while (!line->empty() && IsLineEndOrBlank(line->back())) {
        line->pop_back();
    }
    // The limit is counted after decoding, so it is in characters. For example, 1023 four-byte
    // UTF-8 characters with mark and CR LF take 3 + 4092 + 2 = 4097 bytes, under the read limit,
    // and still pass.
    return line->size() > kMaxLineChars ? ERROR_FILENAME_EXCED_RANGE : ERROR_SUCCESS;
}

// The file of the binary that holds this code: the shared library, or the
// program itself, for which dladdr names only argv[0].
std::string OwnBinaryPath() {
    // Looks up the object holding this very function, which is the shared library when the engine
    // is one. A name that is not absolute is passed over in favour of /proc/self/exe.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&OwnBinaryPath), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/') {
        return info.dli_fname;
    }
    char self[4096];
    // readlink adds no NUL, so the returned length bounds the string. Failure gives an empty path,
    // which EngineBinaryFolder treats as an unknown folder.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    return length > 0 ? std::string(self, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

DWORD LoadStringFromFile(wchar_t* out) {
    try {
        return LoadStringFromFolder(EngineBinaryFolder().c_str(), out);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

std::string EngineBinaryFolder() {
    std::string path = OwnBinaryPath();
    const std::size_t slash = path.rfind('/');
    // No '/', including an empty path, means the folder is unknown. Example: "/usr/lib/libx.so"
    // gives "/usr/lib".
    if (slash == std::string::npos) {
        return {};
    }
    path.resize(slash == 0 ? 1 : slash);  // a binary in the root keeps "/"
    return path;
}

DWORD HashDBConfigPath(std::string* out) {
    if (out == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    try {
        const char* chosen = std::getenv(TN_HASHDB_CONFIG_ENVIRONMENT);
        if (chosen != nullptr && chosen[0] != '\0') {
            *out = chosen;
            return ERROR_SUCCESS;
        }
        // An unknown folder yields an empty path rather than "/hashdb.cfg", so a file at the root
        // is never picked up.
        const std::string folder = EngineBinaryFolder();
        *out = folder.empty() ? std::string() : folder + "/" + TN_HASHDB_CONFIG_FILE_NAME;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD LoadStringFromFolder(const char* folder, wchar_t* out) {
    if (folder == nullptr) {
        // The path overload returns ERROR_INVALID_ADDRESS for the null path before it touches out.
        return LoadStringFromFile(nullptr, out);
    }
    try {
        // An unknown folder gives "", which opens as a missing file.
        const std::string path =
            folder[0] == '\0' ? std::string() : std::string(folder) + "/" + TN_HASHDB_CONFIG_FILE_NAME;
        return LoadStringFromFile(path.c_str(), out);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD LoadStringFromFile(const char* configPath, wchar_t* out) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Helpers::LoadStringFromFile", "%s 0x%p %u",
                         configPath == nullptr ? "NULL" : configPath, static_cast<void*>(out),
                         TN_HELPERS_PATH_CHARS);
    if (configPath == nullptr || out == nullptr) {
        TN_RETURN_FAIL(ERROR_INVALID_ADDRESS);
    }
    out[0] = L'\0';
    const FileDescriptor file(::open(configPath, O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        // Every open failure is reported as ERROR_FILE_NOT_FOUND, not only a missing file.
        TN_RETURN_FAIL(ERROR_FILE_NOT_FOUND);
    }
    std::wstring line;
    // Starts as the out-of-memory code, so a bad_alloc caught below, which skips the assignment,
    // is returned as that code.
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    try {
        error = ReadFirstLine(file.Get(), &line);
    } catch (const std::bad_alloc&) {
    }
    if (error != ERROR_SUCCESS) {
        TN_RETURN_FAIL(error);
    }
    // Copies the NUL as well. ReadFirstLine has capped the line at 1023 characters, so this fits
    // the 1024-character buffer.
    std::wmemcpy(out, line.c_str(), line.size() + 1);
    // Both outcomes leave with the argument text, at level 0.
    TN_RETURN_FAIL(ERROR_SUCCESS);
}

const wchar_t* GetFileName(const wchar_t* path) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::Helpers::GetFileName", "%ls", path == nullptr ? L"NULL" : path);
    if (path == nullptr || path[0] == L'\0') {
        TN_ERROR("FilePath is NULL\r\n");
        TN_RETURN_POINTER(static_cast<const wchar_t*>(nullptr));
    }
    const wchar_t* slash = std::wcsrchr(path, L'/');
    // A path ending in '/' gives a pointer to its NUL, which is an empty name, not null.
    TN_RETURN_POINTER(slash == nullptr ? nullptr : slash + 1);
}

DWORD MakeFullPath(wchar_t* out, const wchar_t* directory, const wchar_t* fileName) {
    TN_TRACE_NAME("CTarnixCoreOld::Helpers::MakeFullPath");
    if (out == nullptr || directory == nullptr || fileName == nullptr || directory[0] == L'\0' ||
        fileName[0] == L'\0') {
        TN_ERROR("Invalid parameters!\r\n");
        return ERROR_INVALID_PARAMETER;
    }
    const std::size_t directoryLength = std::wcslen(directory);
    const std::size_t fileNameLength = std::wcslen(fileName);
    // Leaves room for the directory, separator, name and NUL. A 1001-character directory with a
    // 21-character name makes 1023 and fits; a 22-character name makes 1024 and is refused rather
    // than cut.
    if (directoryLength + 1 + fileNameLength >= TN_HELPERS_PATH_CHARS) {
        out[0] = L'\0';
        TN_ERROR("Failed to construct path! Error (%u)\r\n", static_cast<unsigned>(ERANGE));
        return ERROR_GEN_FAILURE;
    }
    std::wmemcpy(out, directory, directoryLength);
    out[directoryLength] = L'/';
    std::wmemcpy(out + directoryLength + 1, fileName, fileNameLength + 1);
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld::Helpers
