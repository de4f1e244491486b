// The names of a device's files beside its segment files: the device base
// "<Directory>/<Prefix>" that every map file name starts with, the prefix of
// map files kept on a separate metadata directory, and the names of the
// full map dump files:
//   virtual map (LUN 0xFFFF)  "<base>.tnvmap"
//   map of LUN 0..255         "<base>.LLL.<time stamp in upper-case hex>.tnssmap"
#pragma once

#include <cstdint>
#include <string>

#include "compat/win32/win32_errors.h"

namespace CTarnixCoreOld {

class CTarnixFile;

constexpr std::uint32_t TN_VIRTUAL_MAP_LUN = 0xFFFF;
constexpr std::uint32_t TN_CORE_MAX_LUNS = 256;

class CTarnixDeviceFiles {
public:
    // Builds the device base. ERROR_INVALID_PARAMETER when either string is null or empty (the
    // base is then empty).
    DWORD SaveDirPrefix(const wchar_t* directory, const wchar_t* prefix);
    // A non-empty metadata directory makes map files live there, under the
    // prefix: "<metadataDirectory>/<Prefix>". Null or empty: none.
    void SaveMetadataDirectory(const wchar_t* metadataDirectory);

    // The full map dump file of `lun` (0..255 or TN_VIRTUAL_MAP_LUN);
    // ERROR_INVALID_PARAMETER for any other LUN, before anything is touched.
    DWORD FullMapDumpName(std::uint32_t lun, std::uint64_t timestamp, std::wstring* name) const;
    // Opens the existing full map dump file into `file`: ERROR_FILE_EXISTS when it does not
    // exist, ERROR_INVALID_PARAMETER for a bad LUN, else the open's result. Saved
    // maps are the chunk storages' state files, named by the storages (a
    // snapshot's by its UID), which they open and remove themselves.
    DWORD OpenMapFullDumpFile(CTarnixFile* file, std::uint32_t lun, std::uint64_t timestamp) const;

    const std::wstring& DeviceBase() const noexcept { return m_DeviceBase; }
    const std::wstring& MetadataPrefix() const noexcept { return m_MetadataPrefix; }

private:
    std::wstring m_DeviceBase;      // m_DeviceDirPrefixBuffer
    std::wstring m_Prefix;
    std::wstring m_MetadataPrefix;  // m_MetadataPathBuffer; empty: maps in RAM with state files
};

}  // namespace CTarnixCoreOld
