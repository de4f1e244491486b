// The superblock-update step of a written log page: the page's log state
// (its header, bytes 49..172) becomes the superblock image, and the image is
// written when the page asked for it. Runs for one page at a time, in log
// order (CTarnixFlushContexts records in allocation order), so the image
// has one writer.
#pragma once

#include <cstdint>

#include "compat/win32/win32_errors.h"
#include "engine/core/format/device_header.h"
#include "engine/core/log/flush_contexts.h"

namespace CTarnixCoreOld {

// Where the image goes (the superblock writer over the page space).
class CTarnixSuperblockTarget {
public:
    virtual DWORD WriteSuperblock(const TN_CORE_SUPERBLOCK& superblock) = 0;

protected:
    ~CTarnixSuperblockTarget() = default;
};

class CTarnixPageRecorder {
public:
    // `image`: the superblock chosen at open.
    CTarnixPageRecorder(CTarnixSuperblockTarget* target, const TN_CORE_SUPERBLOCK& image) noexcept
        : m_pTarget(target), m_Image(image) {}

    // Takes the written page of `context` into the image and writes the
    // image when the page asked for it and does not end a consistent replay
    // (last consistent page 0). The superblock write's result, 0 when none
    // was due. `written`, when given, says whether the image was written.
    DWORD Record(const TN_CORE_FLUSH_CONTEXT& context, bool* written = nullptr);

    // Calls the context's FlushLU callback, when it has one, with `status`.
    static void Notify(const TN_CORE_FLUSH_CONTEXT& context, DWORD status);

    const TN_CORE_SUPERBLOCK& Image() const noexcept { return m_Image; }

private:
    CTarnixSuperblockTarget* m_pTarget;
    TN_CORE_SUPERBLOCK m_Image;
};

}  // namespace CTarnixCoreOld
