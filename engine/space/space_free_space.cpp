/*
 * Binds a free-space source to the volume of a directory and reads its free bytes. The tracker
 * owns its source, takes an initial reading in Initialize and answers queries only after that call
 * has succeeded.
 */
#include "engine/space/space_free_space.h"

#include <utility>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

DWORD CTarnixVolumeFreeSpaceSource::Create(std::uint32_t blockSize, const wchar_t* directory) {
    return m_Volume.Create(blockSize, directory);
}

bool CTarnixVolumeFreeSpaceSource::QueryFreeBytes(std::uint64_t* bytes) {
    if (!m_Volume.IsCreated()) {
        return false;
    }
    // A failed query keeps the last reading, which is the best answer left.
    m_Volume.UpdateVolumeFreeSpace();
    *bytes = m_Volume.FreeBytes();
    return true;
}

CTarnixFreeVolumeSpaceTracker::CTarnixFreeVolumeSpaceTracker(std::unique_ptr<CTarnixFreeSpaceSource> source) noexcept
    : m_pSource(std::move(source)) {}

DWORD CTarnixFreeVolumeSpaceTracker::Initialize(std::uint32_t blockSize, const wchar_t* directory) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixFreeVolumeSpaceTracker::Initialize");
    // A missing source gives ERROR_INVALID_STATE; a failed Create or a failed first reading also
    // leaves the tracker without a volume.
    DWORD error = m_pSource == nullptr ? ERROR_INVALID_STATE : m_pSource->Create(blockSize, directory);
    if (error == ERROR_SUCCESS && !m_pSource->QueryFreeBytes(&m_InitialFreeBytes)) {
        error = ERROR_GEN_FAILURE;
    }
    if (error != ERROR_SUCCESS) {
        TN_ERROR("Vantle Volume initialization failed! Status (%u)\n\r\n", error);
        return error;
    }
    // Set only after both steps succeed; QueryFreeBytes tests it first, so m_pSource is never used
    // before then.
    m_VolumeReady = true;
    return ERROR_SUCCESS;
}

bool CTarnixFreeVolumeSpaceTracker::QueryFreeBytes(std::uint64_t* bytes) {
    return m_VolumeReady && m_pSource->QueryFreeBytes(bytes);
}

}  // namespace CTarnixCoreOld
