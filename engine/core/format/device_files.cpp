/*
 * Builds and keeps the path strings of a device's map files, and opens a full map dump by name.
 * SaveDirPrefix must run first: it stores the prefix that SaveMetadataDirectory appends and the
 * device base that FullMapDumpName extends. OpenMapFullDumpFile only names the file through
 * FullMapDumpName and then opens it.
 */
#include "engine/core/format/device_files.h"

#include <cwchar>

#include "engine/platform/file.h"
#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

bool IsEmpty(const wchar_t* text) noexcept {
    return text == nullptr || text[0] == L'\0';
}

std::size_t Length(const wchar_t* text) noexcept {
    return text == nullptr ? 0 : std::wcslen(text);
}

}  // namespace

DWORD CTarnixDeviceFiles::SaveDirPrefix(const wchar_t* directory, const wchar_t* prefix) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::SaveDirPrefix");
    // Both strings are cleared before the check, so a refused call leaves an empty base rather
    // than the previous one.
    m_DeviceBase.clear();
    m_Prefix.clear();
    if (IsEmpty(directory) || IsEmpty(prefix)) {
        TN_ERROR("String length are [%zu] and [%zu]\r\n", Length(directory), Length(prefix));
        return ERROR_INVALID_PARAMETER;
    }
    m_Prefix = prefix;
    // With "/srv/dev" and "disk1" the base is "/srv/dev/disk1", and the prefix "disk1" is kept
    // apart for the metadata path.
    m_DeviceBase = std::wstring(directory) + L"/" + m_Prefix;
    return ERROR_SUCCESS;
}

void CTarnixDeviceFiles::SaveMetadataDirectory(const wchar_t* metadataDirectory) {
    m_MetadataPrefix.clear();
    if (!IsEmpty(metadataDirectory)) {
        // Uses m_Prefix as last saved, so this must follow SaveDirPrefix; called before it, the
        // result ends in a bare slash.
        m_MetadataPrefix = std::wstring(metadataDirectory) + L"/" + m_Prefix;
    }
}

DWORD CTarnixDeviceFiles::FullMapDumpName(std::uint32_t lun, std::uint64_t timestamp, std::wstring* name) const {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixCore::OpenMapFullDumpFile");
    // The virtual map LUN is accepted although it lies above the range; on refusal *name is left
    // untouched.
    if (lun != TN_VIRTUAL_MAP_LUN && lun >= TN_CORE_MAX_LUNS) {
        TN_ERROR("Logical error. LUN = [%u]\r\n", lun);
        return ERROR_INVALID_PARAMETER;
    }
    if (lun == TN_VIRTUAL_MAP_LUN) {
        *name = m_DeviceBase + L".tnvmap";
        return ERROR_SUCCESS;
    }
    wchar_t tail[48];
    // The LUN is zero-padded to three digits and the time stamp is unpadded upper-case hex, so LUN
    // 7 at 31 gives ".007.1F.tnssmap". The longest tail, 29 characters, fits the 48-wide buffer.
    std::swprintf(tail, sizeof(tail) / sizeof(tail[0]), L".%03u.%llX.tnssmap", lun,
                  static_cast<unsigned long long>(timestamp));
    *name = m_DeviceBase + tail;
    return ERROR_SUCCESS;
}

DWORD CTarnixDeviceFiles::OpenMapFullDumpFile(CTarnixFile* file, std::uint32_t lun, std::uint64_t timestamp) const {
    TN_TRACE_FAILURES_ARGS("CTarnixCoreOld::CTarnixCore::OpenMapFullDumpFile", "0x%p, %u, %llu",
                           static_cast<void*>(file), lun, static_cast<unsigned long long>(timestamp));
    std::wstring name;
    DWORD error = FullMapDumpName(lun, timestamp, &name);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Per the tests, this open leaves a missing file uncreated and answers ERROR_FILE_EXISTS for
    // it, which is passed back unchanged.
    error = file->CreateWide(name.c_str(), true);
    if (error == ERROR_FILE_EXISTS) {
        TN_ERROR("Full map dump file [%ls] does not exist\r\n", name.c_str());
        TN_RETURN_OK(error);
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Error opening file [%ls]. Status [%u]\r\n", name.c_str(), error);
        TN_RETURN(error);
    }
    TN_ERROR("Successfully opened full map dump file [%ls]\r\n", name.c_str());
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
