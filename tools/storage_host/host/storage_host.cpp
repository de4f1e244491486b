/*
 * Helpers a host needs to drive the engine: creation records for CreateEx, small device
 * geometries, text conversion, usage and temporary paths, and error codes in words. HostDevice
 * keeps its directory, prefix and map directory as wide strings, and every record it hands out
 * points into them, so a record is usable only while the HostDevice that made it lives. Parameters
 * lays the fields every record shares over the engine's defaults. NewDevice adds a geometry for a
 * format, and Existing marks the record as opening a device already on disk. ErrorText joins
 * ErrorWords and ErrorName into one message.
 */
#include "storage_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace StorageHost {

TN_CORE_CREATE_PARAMETERS DefaultParameters() { return TnDefaultCreateParameters(); }

Geometry SmallGeometry(std::uint32_t blockSize, std::uint32_t pages) {
    Geometry g;
    g.BlockSize = blockSize;
    g.PageSize = kSmallPageSize;
    g.PagesPerSegment = 4;
    // The product is taken in 64 bits. With the defaults (4096-byte blocks, 16 pages) it is 16 ×
    // 262144 / 4096 = 1024 blocks, and VirtualEntries is 2048.
    g.SizeInBlocks = std::uint64_t{pages} * kSmallPageSize / blockSize;
    g.VirtualEntries = 2 * g.SizeInBlocks;
    return g;
}

std::wstring Widen(const std::string& text) {
    std::wstring wide;
    std::mbstate_t state{};
    const char* at = text.c_str();
    const char* end = at + text.size();
    while (at < end) {
        wchar_t c = 0;
        const std::size_t used = std::mbrtowc(&c, at, static_cast<std::size_t>(end - at), &state);
        // mbrtowc returns 0 for a null character, and (size_t)-1 or -2 for an invalid or cut-off
        // sequence. Those two exceed the bytes left, so all three cases land here. After an error
        // the conversion state is unspecified, so it is reset before the next byte.
        if (used == 0 || used > static_cast<std::size_t>(end - at)) {
            wide.push_back(static_cast<unsigned char>(*at));  // not valid in the locale: take the byte
            ++at;
            state = std::mbstate_t{};
            continue;
        }
        wide.push_back(c);
        at += used;
    }
    return wide;
}

std::string UsageLines(const std::string& usage, const std::string& command) {
    constexpr std::size_t kIndent = 7;
    const std::string head = "StorageHost " + command + " ";
    std::string lines;
    bool inside = false;
    std::size_t at = 0;
    while (at < usage.size()) {
        // A last line without '\n' ends at the text's end; `at` then passes size() and the loop
        // stops.
        const std::size_t end = std::min(usage.find('\n', at), usage.size());
        std::string line = usage.substr(at, end - at);
        at = end + 1;
        // Continuation lines keep their indentation: after "usage: " they line up.
        const std::size_t text = line.find_first_not_of(' ');
        // A synopsis begins only on a line indented by exactly seven spaces that starts with
        // "StorageHost ". `head` ends in a space, so command "check" does not match "StorageHost
        // checkpoint". Example: "       StorageHost check DIR" turns `inside` on and becomes
        // "StorageHost check DIR". A continuation indented by 11 spaces is copied as it is, and
        // the next "       StorageHost info DIR" turns `inside` off again.
        if (text == kIndent && line.compare(text, 12, "StorageHost ") == 0) {
            inside = line.compare(text, head.size(), head) == 0;
            line.erase(0, kIndent);
        }
        if (inside) {
            lines += line + "\n";
        }
    }
    return lines;
}

std::string TemporaryPath(const std::string& name) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name;
}

HostDevice::HostDevice(const std::string& directory, const std::string& prefix, std::uint32_t pageLimit,
                       const std::string& mapDirectory, bool defrag)
    : m_Directory(Widen(directory)),
      m_Prefix(Widen(prefix)),
      m_PageLimit(pageLimit),
      m_MapDirectory(Widen(mapDirectory)),
      m_Defrag(defrag) {}

// The record's string fields point into m_Directory, m_Prefix and m_MapDirectory, so it must not
// outlive this object. An empty map directory leaves MetadataDirectory at the engine's default.
// createOnly clears CacheParameter0; other records keep the default's value.
TN_CORE_CREATE_PARAMETERS HostDevice::Parameters(bool createOnly) const {
    TN_CORE_CREATE_PARAMETERS p = DefaultParameters();
    p.Directory = m_Directory.c_str();
    p.Prefix = m_Prefix.c_str();
    p.SpacePageLimit = m_PageLimit;
    p.Defrag = m_Defrag ? 1 : 0;
    if (!m_MapDirectory.empty()) {
        p.MetadataDirectory = m_MapDirectory.c_str();
    }
    if (createOnly) {
        p.CacheParameter0 = 0;
    }
    return p;
}

TN_CORE_CREATE_PARAMETERS HostDevice::NewDevice(const Geometry& geometry, bool createOnly) const {
    TN_CORE_CREATE_PARAMETERS p = Parameters(createOnly);
    p.BlockSize = geometry.BlockSize;
    // The sparse map's chunk is set to one block.
    p.SparseMapChunkSize = geometry.BlockSize;
    p.PageSize = geometry.PageSize;
    p.PagesPerSuperpage = geometry.PagesPerSegment;
    p.SizeInBlocks = geometry.SizeInBlocks;
    p.VMapSize = geometry.VirtualEntries;
    return p;
}

TN_CORE_CREATE_PARAMETERS HostDevice::Existing(bool createOnly) const {
    TN_CORE_CREATE_PARAMETERS p = Parameters(createOnly);
    p.Existing = 1;
    return p;
}

// The search is linear, so the table's order does not matter. An unknown code gives, for example,
// "code 4242".
std::string ErrorName(std::uint32_t code) {
    struct Name {
        std::uint32_t Code;
        const char* Text;
    };
    static constexpr Name kNames[] = {
        {0, "ERROR_SUCCESS"},
        {2, "ERROR_FILE_NOT_FOUND"},
        {3, "ERROR_PATH_NOT_FOUND"},
        {5, "ERROR_ACCESS_DENIED"},
        {8, "ERROR_NOT_ENOUGH_MEMORY"},
        {13, "ERROR_INVALID_DATA"},
        {31, "ERROR_GEN_FAILURE"},
        {32, "ERROR_SHARING_VIOLATION"},
        {50, "ERROR_NOT_SUPPORTED"},
        {80, "ERROR_FILE_EXISTS"},
        {87, "ERROR_INVALID_PARAMETER"},
        {112, "ERROR_DISK_FULL"},
        {120, "ERROR_CALL_NOT_IMPLEMENTED"},
        {258, "WAIT_TIMEOUT"},
        {487, "ERROR_INVALID_ADDRESS"},
        {1223, "ERROR_CANCELLED"},
        {267, "ERROR_DIRECTORY"},
        {2013, "ERROR_TAG_NOT_PRESENT"},
        {5023, "ERROR_INVALID_STATE"},
    };
    for (const Name& name : kNames) {
        if (name.Code == code) {
            return name.Text;
        }
    }
    return "code " + std::to_string(code);
}

std::string ErrorWords(std::uint32_t code) {
    struct Words {
        std::uint32_t Code;
        const char* Text;
    };
    static constexpr Words kWords[] = {
        {2, "a file of the device is missing"},
        {3, "the directory or a file of the device is missing"},
        {5, "permission denied"},
        {8, "not enough memory"},
        {13, "the device's stored data is damaged"},
        {31, "the device's files cannot be read or written"},
        {32, "the device is in use by another process"},
        {50, "the engine does not support this"},
        {87, "a value is not allowed"},
        {112, "the volume is full"},
        {258, "the engine made no progress in time"},
        {1223, "cancelled"},
        {2013, "no device of this engine here (a file lacks the device's signature)"},
        {5023, "the engine refused in its present state"},
    };
    for (const Words& words : kWords) {
        if (words.Code == code) {
            return words.Text;
        }
    }
    // An empty result marks a code without words; ErrorText relies on it to fall back on the name
    // alone.
    return {};
}

std::string ErrorText(std::uint32_t code) {
    const std::string words = ErrorWords(code);
    const std::string name = ErrorName(code) + " (" + std::to_string(code) + ")";
    // Example: 32 gives "the device is in use by another process; ERROR_SHARING_VIOLATION (32)",
    // and 4242 gives "code 4242 (4242)".
    return words.empty() ? name : words + "; " + name;
}

}  // namespace StorageHost
