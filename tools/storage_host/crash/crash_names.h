// The names of a device directory's files as a power loss may leave them. A
// file's bytes reach the disk as they are written (the power-loss recorder
// cuts between writes), but a creation, a removal or a rename reaches it
// only with a sync of its directory: until then a power loss may undo it, so
// a removed file comes back as it was, a renamed one under its old name (and
// the file it replaced with it), and a created one is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace StorageHost::Crash {

class FileNames {
public:
    // Watches `root` and its folders; keeps the bytes of removed files in
    // `stash`, which it makes.
    FileNames(std::string root, std::string stash);

    // Takes what the directory holds now as synced. Empty on success, else
    // what went wrong (as for every call below).
    std::string Start();
    // Paths are the full paths the engine names; others are ignored.
    void Created(const std::string& path);
    // Before the removal or rename: the file that goes is kept.
    std::string Removing(const std::string& path);
    std::string Renaming(const std::string& from, const std::string& to);
    // After a sync of `directory`: its changes are on the disk.
    void Synced(const std::string& directory);

    // Copies the directory into `image` as a power loss may leave it:
    // `undo` is asked once for each change not yet synced, in order, and a
    // change it undoes undoes every later one of the same names. *undone
    // says which were.
    std::string Copy(const std::string& image, const std::function<bool()>& undo,
                     std::vector<std::string>* undone) const;

    // The path inside the root ("maps/dev_0.tnmap"; "" for the root
    // itself), or nothing for a path outside it.
    std::optional<std::string> Inside(const std::string& path) const;

private:
    enum class Kind { Create, Remove, Rename };
    struct Change {
        Kind What = Kind::Create;
        std::string Folder;  // inside the root: "" or "maps"
        std::string Name;
        std::string To;             // a rename's new name
        std::uint64_t File = 0;     // the file created, removed or renamed
        std::uint64_t Replaced = 0;  // the file a rename replaced, or 0
    };
    using Names = std::map<std::string, std::uint64_t>;  // name -> file

    std::uint64_t Known(const std::string& inside);
    std::string Keep(std::uint64_t file, const std::string& inside);
    void DropUnneededKept();
    Names FolderNow(const std::string& folder) const;
    std::string Describe(const Change& change) const;

    const std::string m_Root;
    const std::string m_Stash;
    std::map<std::string, std::uint64_t> m_Live;  // path inside the root -> file
    std::map<std::string, Names> m_Synced;        // folder -> its names at its last sync
    std::vector<Change> m_Pending;                // since each folder's last sync, in order
    std::map<std::uint64_t, std::string> m_Kept;  // file -> its bytes in the stash
    std::uint64_t m_Next = 1;
};

}  // namespace StorageHost::Crash
