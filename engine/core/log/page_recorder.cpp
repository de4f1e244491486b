/*
 * Keeps an in-memory superblock image that follows every written log page and writes it through
 * the target only when the page asked and names no last consistent page; Notify reports a page's
 * status to its flush callback. Record must see pages in log order, since each call replaces the
 * image's state, time stamp, last page and next page with the newest page's.
 */
#include "engine/core/log/page_recorder.h"

#include "engine/core/format/log_state.h"
#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {

DWORD CTarnixPageRecorder::Record(const TN_CORE_FLUSH_CONTEXT& context, bool* written) {
    if (written != nullptr) {
        *written = false;
    }
    CTarnixCoreLogState log;
    // The parse starts from the image's current state rather than a fresh one, and its result
    // replaces the image's state.
    log.State = m_Image.State;
    log.ParsePageHeader(context.Page, context.Buffer);
    m_Image.State = log.State;
    m_Image.Timestamp = context.Timestamp;
    m_Image.LastPageWritten = context.Page;
    m_Image.NextPageIndex = TnLoadLe32(context.Buffer + TnPageHeader::kNext);
    // The page's own field: the parse does not carry it into the state.
    const std::uint32_t lastConsistent = TnLoadLe32(context.Buffer + TnPageHeader::kLastConsistentPage);
    // Example: the test's page 22 carries last consistent page 9, so the image moves to page 22
    // but nothing is written, the result is 0 and *written stays false.
    if (!context.WriteSuperblock || lastConsistent != 0) {
        return ERROR_SUCCESS;
    }
    const DWORD error = m_pTarget->WriteSuperblock(m_Image);
    if (written != nullptr) {
        *written = error == ERROR_SUCCESS;
    }
    return error;
}

void CTarnixPageRecorder::Notify(const TN_CORE_FLUSH_CONTEXT& context, DWORD status) {
    if (context.Callback != nullptr) {
        // With CallbackPage 0 the context's own page and time stamp are reported instead, e.g.
        // page 30 and 1030 in the test.
        const bool reported = context.CallbackPage != 0;
        context.Callback(context.CallbackContext, 0, 0, status,
                         reported ? context.CallbackTimestamp : context.Timestamp,
                         reported ? context.CallbackPage : context.Page, 0);
    }
}

}  // namespace CTarnixCoreOld
