// Where the page space learns the free space of the volume that holds its
// segment files. The space asks its source before it creates a segment file
// (a file that cannot be allocated whole is refused with ERROR_DISK_FULL up front) and
// names the source's volume in its monitor notifications. The default
// source asks the file system (CVantleVolume); tests put in their own.
#pragma once

#include <cstdint>
#include <memory>

#include "compat/win32/win32_errors.h"
#include "engine/platform/volume.h"

namespace CTarnixCoreOld {

class CTarnixFreeSpaceSource {
public:
    virtual ~CTarnixFreeSpaceSource() = default;
    // Binds the source to the volume of `directory`; the space's first call.
    virtual DWORD Create(std::uint32_t blockSize, const wchar_t* directory) = 0;
    // Bytes available to the caller now; false when they cannot be told.
    virtual bool QueryFreeBytes(std::uint64_t* bytes) = 0;
    // The volume's path ("" before Create).
    virtual const wchar_t* VolumePath() const = 0;
};

// The file system's answer (statvfs through CVantleVolume).
class CTarnixVolumeFreeSpaceSource final : public CTarnixFreeSpaceSource {
public:
    DWORD Create(std::uint32_t blockSize, const wchar_t* directory) override;
    bool QueryFreeBytes(std::uint64_t* bytes) override;
    const wchar_t* VolumePath() const override { return m_Volume.Path(); }

private:
    CVantleVolume m_Volume;
};

// The space's view of its volume: the source, the reading taken when the
// space was initialized and whether the volume could be set up at all.
class CTarnixFreeVolumeSpaceTracker {
public:
    explicit CTarnixFreeVolumeSpaceTracker(std::unique_ptr<CTarnixFreeSpaceSource> source) noexcept;

    // Binds the source and takes the initial reading; a failure is traced
    // and leaves the tracker without a volume (not an error of the space).
    DWORD Initialize(std::uint32_t blockSize, const wchar_t* directory);
    // False without a volume or when the source cannot tell.
    bool QueryFreeBytes(std::uint64_t* bytes);
    bool HasVolume() const noexcept { return m_VolumeReady; }
    std::uint64_t InitialFreeBytes() const noexcept { return m_InitialFreeBytes; }
    const wchar_t* VolumePath() const { return m_pSource != nullptr ? m_pSource->VolumePath() : L""; }

private:
    std::unique_ptr<CTarnixFreeSpaceSource> m_pSource;
    std::uint64_t m_InitialFreeBytes = 0;
    bool m_VolumeReady = false;
};

}  // namespace CTarnixCoreOld
