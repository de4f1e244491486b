/*
 * Creates the stripe locks in array order and stops at the first failure; the stripes created
 * before it stay created.
 */
#include "engine/core/io/lba_update_locks.h"

namespace CTarnixCoreOld {

DWORD CTarnixLbaUpdateLocks::Create() {
    for (CTarnixCritical& stripe : m_Stripes) {
        const DWORD error = stripe.Create();
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace CTarnixCoreOld
