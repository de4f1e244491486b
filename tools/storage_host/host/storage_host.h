// The host library of the tests and tools: what a host of TarnixVantLibOld
// needs besides the library's own header. It includes only that header.
//
// - DefaultParameters: a creation record with the engine's defaults in every
//   field. The engine copies Size bytes of a host's record over its own
//   defaults, so a zero-filled record of full size would wipe them all.
// - Geometries for small test devices (256 KiB pages, segments of 4 pages).
// - HostDevice: a device directory and prefix kept alive as wide strings for
//   as long as records point at them, and the page space's cap, which the
//   device does not store: every record it makes carries it.
// - Code names for messages.
#pragma once

#include <cstdint>
#include <string>

#include "tarnix_core.h"

namespace StorageHost {

TN_CORE_CREATE_PARAMETERS DefaultParameters();

struct Geometry {
    std::uint32_t BlockSize = 4096;
    std::uint32_t PageSize = 4194304;
    std::uint32_t PagesPerSegment = 2048;
    std::uint64_t SizeInBlocks = 0;
    std::uint64_t VirtualEntries = 0;  // 0: the engine chooses
};

constexpr std::uint32_t kSmallPageSize = 0x40000;  // the smallest page a page space takes

// A small device: 256 KiB pages, 4 pages per segment file, LU 0 of
// `pages` pages' worth of blocks, twice as many virtual entries.
Geometry SmallGeometry(std::uint32_t blockSize = 4096, std::uint32_t pages = 16);

class HostDevice {
public:
    // `directory` and `prefix` in UTF-8. `pageLimit` non-zero: the page
    // space hands out only pages below it and reuses freed ones.
    // `mapDirectory` non-empty: the maps live in files there. `defrag`:
    // every open defragments.
    HostDevice(const std::string& directory, const std::string& prefix = "dev", std::uint32_t pageLimit = 0,
               const std::string& mapDirectory = "", bool defrag = false);

    // Records for CreateEx. The create-only mode formats or reads a device's
    // root without starting the engine's threads.
    TN_CORE_CREATE_PARAMETERS NewDevice(const Geometry& geometry, bool createOnly = true) const;
    TN_CORE_CREATE_PARAMETERS Existing(bool createOnly = true) const;

    const std::wstring& Directory() const noexcept { return m_Directory; }
    const std::wstring& Prefix() const noexcept { return m_Prefix; }

private:
    // The fields every record shares.
    TN_CORE_CREATE_PARAMETERS Parameters(bool createOnly) const;

    std::wstring m_Directory;
    std::wstring m_Prefix;
    std::uint32_t m_PageLimit = 0;
    std::wstring m_MapDirectory;
    bool m_Defrag = false;
};

// "ERROR_INVALID_PARAMETER" and the like; "code N" for others.
std::string ErrorName(std::uint32_t code);

// What a code means for a device, in words ("the device is in use by
// another process"); empty for a code without words here.
std::string ErrorWords(std::uint32_t code);

// "in words; ERROR_NAME (N)": the words when there are some, and the code
// for scripts and for a look into the engine's log.
std::string ErrorText(std::uint32_t code);

std::wstring Widen(const std::string& text);

// The synopsis of `command` in a usage text of several commands (lines
// indented by seven spaces, "       StorageHost COMMAND ..." and its
// continuation lines), its first line without that indentation, so that it
// follows "usage: "; empty when absent.
std::string UsageLines(const std::string& usage, const std::string& command);

// `name` in the temporary directory: $TMPDIR, else /tmp.
std::string TemporaryPath(const std::string& name);

}  // namespace StorageHost
