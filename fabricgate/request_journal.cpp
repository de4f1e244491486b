/*
 * Records one request's changes as undo closures, plus work that cannot be taken back and must
 * wait for success. UndoAll runs the undo closures newest first; Commit drops them and runs the
 * waiting work oldest first. Each of the two forgets both lists.
 */
#include "fabricgate/request_journal.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "compat/win32/errno_map.h"
#include "compat/win32/hresult.h"
#include "fabricgate/config/hresult_exception.h"
#include "fabricgate/config/whole_file.h"

void RequestJournal::Record(Undo undo) { m_Undo.push_back(std::move(undo)); }

void RequestJournal::RecordFile(const std::filesystem::path& path) {
    auto bytes = std::make_shared<std::string>();
    if (ReadWholeFile(path.string(), *bytes)) {
        Record([path, bytes] { ReplaceWholeFile(path.string(), *bytes); });
    } else if (errno == ENOENT) {
        Record([path] { ::unlink(path.c_str()); });  // there was no file
    } else {
        throw HresultException(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(compat::LastWin32Error())),
                               "RequestJournal::RecordFile", __LINE__, path.string());
    }
}

void RequestJournal::UndoAll() noexcept {
    while (!m_Undo.empty()) {
        try {
            // Calling before pop_back keeps the closure and its captured bytes alive while it
            // runs.
            m_Undo.back()();
        } catch (...) {
            // Taking back is best effort: the rest is still taken back.
        }
        m_Undo.pop_back();
    }
    // A later Commit then runs no deletion for a request that was taken back.
    m_AfterCommit.clear();
}

void RequestJournal::AfterCommit(Undo work) { m_AfterCommit.push_back(std::move(work)); }

void RequestJournal::Commit() noexcept {
    m_Undo.clear();
    std::vector<Undo> work;
    // The work is moved out first, so the member is already empty while the steps run.
    work.swap(m_AfterCommit);
    for (Undo& step : work) {
        try {
            step();
        } catch (...) {
            // Housekeeping only: the request has succeeded already.
        }
    }
}
