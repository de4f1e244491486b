// What a control request changed, newest last, and how to take it back.
// A request answered with 122 (not even its failure report fits the host's
// buffer) must leave no change behind: the host learns only that the
// buffer was too small.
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

    // Takes back every recorded change, newest first, and forgets them.
    void UndoAll() noexcept;

private:
    std::vector<Undo> m_Undo;
};
