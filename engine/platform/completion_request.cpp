#include "engine/platform/completion_request.h"

#include <new>

namespace qm_common {

DWORD QmCompletionKeyCreate(int fd, bool direct, const char* path, TN_COMPLETION_KEY** out) noexcept {
    auto* key = new (std::nothrow) TN_COMPLETION_KEY{};
    DWORD error = key == nullptr ? ERROR_NOT_ENOUGH_MEMORY : TnFileCopyPath(key->Path, path);
    if (error != ERROR_SUCCESS) {
        delete key;
        TnFileCloseDescriptor(fd);
        return error;
    }
    key->Fd = fd;
    key->Direct = direct;
    key->Transfers.store(1, std::memory_order_relaxed);
    key->References.store(1, std::memory_order_relaxed);
    *out = key;
    return ERROR_SUCCESS;
}

void QmCompletionKeyAddRef(TN_COMPLETION_KEY* key) noexcept {
    key->Transfers.fetch_add(1, std::memory_order_relaxed);
    key->References.fetch_add(1, std::memory_order_relaxed);
}

void QmCompletionKeyTransferEnded(TN_COMPLETION_KEY* key) noexcept {
    // Only the owner's count can be the last one while the file is open:
    // reaching zero here means its Close is waiting.
    if (key->Transfers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        key->TransfersEnded.Set();
    }
}

void QmCompletionKeyRelease(TN_COMPLETION_KEY* key) noexcept {
    if (key->References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete key;
    }
}

}  // namespace qm_common
