// What a control request changed, newest last, and how to take it back,
// and the work that may only follow a request that succeeded. A request
// applies whole or not at all: one that fails, or whose answer does not
// fit the host's buffer, leaves no change behind.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

class RequestJournal {
public:
    // Takes one change back; must not raise (a failure is ignored).
    using Undo = std::function<void()>;

    RequestJournal() = default;
    RequestJournal(const RequestJournal&) = delete;
    RequestJournal& operator=(const RequestJournal&) = delete;

    // Records how to take back a change that is about to be made.
    void Record(Undo undo);

    // Records the bytes of the file at `path`, to be put back by a
    // replacement (or that there is no such file, to be removed again).
    // Raises HresultException(the HRESULT of the error,
    // "RequestJournal::RecordFile", line) when the file cannot be read: a
    // change that could not be taken back is not made.
    void RecordFile(const std::filesystem::path& path);

    bool Empty() const noexcept { return m_Undo.empty(); }

    // Takes back every recorded change, newest first, and forgets them and
    // the work waiting for the commit.
    void UndoAll() noexcept;

    // Work that cannot be taken back (deleting files), run by Commit once
    // the whole request succeeded; must not raise (a failure is ignored).
    void AfterCommit(Undo work);
    // Forgets the recorded changes and runs the waiting work, oldest first.
    void Commit() noexcept;

private:
    std::vector<Undo> m_Undo;
    std::vector<Undo> m_AfterCommit;
};
