/*
 * Follows the files under a root folder through creations, removals and renames so that Copy can
 * rebuild a state a crash could leave. Each file gets a numeric id; m_Live maps current paths to
 * ids, m_Synced holds each folder's names as of its last sync, and m_Pending keeps the changes
 * since then, in order. Removing and Renaming must run before the file system change, since Keep
 * copies the bytes about to be lost into the stash; Synced then settles a folder and drops copies
 * no longer needed.
 */
#include "crash_names.h"

#include <filesystem>
#include <optional>
#include <set>
#include <utility>

namespace StorageHost::Crash {

namespace {

namespace fs = std::filesystem;

std::pair<std::string, std::string> Split(const std::string& inside) {
    // Splits at the last slash: "a/b/c" gives folder "a/b" and name "c"; a name with no slash lies
    // in the root folder "".
    const std::size_t slash = inside.rfind('/');
    if (slash == std::string::npos) {
        return {"", inside};
    }
    return {inside.substr(0, slash), inside.substr(slash + 1)};
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

FileNames::FileNames(std::string root, std::string stash) : m_Root(std::move(root)), m_Stash(std::move(stash)) {}

std::optional<std::string> FileNames::Inside(const std::string& path) const {
    if (path == m_Root) {
        return std::string();
    }
    const std::string prefix = m_Root + "/";
    // The prefix ends in a slash so that a sibling such as "<root>x/f" is not inside; "<root>/"
    // alone is refused as well.
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return path.substr(prefix.size());
}

std::string FileNames::Start() {
    std::error_code error;
    fs::create_directories(m_Stash, error);
    // The root folder gets an entry though the walk never lists it.
    m_Synced[""];
    for (fs::recursive_directory_iterator it(m_Root, error), end; !error && it != end; it.increment(error)) {
        const std::string inside = fs::relative(it->path(), m_Root, error).string();
        if (it->is_directory(error)) {
            m_Synced[inside];
        } else if (!error) {
            // Every file already present gets a fresh id; folders stay empty until FolderNow fills
            // them below.
            m_Live[inside] = m_Next++;
        }
    }
    if (error) {
        return "listing " + m_Root + ": " + error.message();
    }
    // Must follow the walk, as FolderNow reads the m_Live the walk filled, so everything present
    // at Start counts as synced.
    for (auto& [folder, names] : m_Synced) {
        names = FolderNow(folder);
    }
    return {};
}

std::uint64_t FileNames::Known(const std::string& inside) {
    // emplace leaves an existing id alone; only a new name takes m_Next and advances it.
    auto [it, added] = m_Live.emplace(inside, m_Next);
    m_Next += added ? 1 : 0;
    return it->second;
}

void FileNames::Created(const std::string& path) {
    const std::optional<std::string> inside = Inside(path);
    if (!inside || inside->empty()) {
        return;
    }
    // A fresh id even when the name was live, so a file that replaces an old one is never taken
    // for it.
    m_Live[*inside] = m_Next;
    const auto [folder, name] = Split(*inside);
    m_Pending.push_back({Kind::Create, folder, name, {}, m_Next++, 0});
}

std::string FileNames::Keep(std::uint64_t file, const std::string& inside) {
    // The stash copy is named by id, so keeping the same file twice overwrites the earlier copy.
    const std::string kept = m_Stash + "/" + std::to_string(file);
    std::error_code error;
    fs::copy_file(m_Root + "/" + inside, kept, fs::copy_options::overwrite_existing, error);
    if (error) {
        return "keeping " + inside + " before it goes: " + error.message();
    }
    m_Kept[file] = kept;
    return {};
}

std::string FileNames::Removing(const std::string& path) {
    const std::optional<std::string> inside = Inside(path);
    std::error_code ignored;
    // Must be called while the file still exists; a path already gone, outside the root, or the
    // root itself is ignored.
    if (!inside || inside->empty() || !fs::exists(path, ignored)) {
        return {};
    }
    const std::uint64_t file = Known(*inside);
    // A failed copy is reported, but the removal is still recorded.
    std::string problem = Keep(file, *inside);
    m_Live.erase(*inside);
    const auto [folder, name] = Split(*inside);
    m_Pending.push_back({Kind::Remove, folder, name, {}, file, 0});
    return problem;
}

std::string FileNames::Renaming(const std::string& from, const std::string& to) {
    const std::optional<std::string> fromInside = Inside(from);
    const std::optional<std::string> toInside = Inside(to);
    std::error_code ignored;
    if (!fromInside || fromInside->empty() || !fs::exists(from, ignored)) {
        return {};
    }
    const std::string source = *fromInside;
    const auto [folder, name] = Split(source);
    // Only renames within one folder are tracked, so each pending change belongs to one folder and
    // one sync settles it.
    if (!toInside || toInside->empty() || Split(*toInside).first != folder) {
        return "a rename out of its folder: " + from + " to " + to;
    }
    const std::string target = *toInside;
    const std::string toName = Split(target).second;
    std::string problem;
    std::uint64_t replaced = 0;
    // A rename over a live name loses that file's bytes, so they are kept first; replaced stays 0
    // when nothing is overwritten.
    if (m_Live.count(target) != 0) {
        replaced = m_Live[target];
        problem = Keep(replaced, target);
    }
    const std::uint64_t file = Known(source);
    m_Live.erase(source);
    m_Live[target] = file;
    m_Pending.push_back({Kind::Rename, folder, name, toName, file, replaced});
    return problem;
}

void FileNames::Synced(const std::string& directory) {
    const std::optional<std::string> inside = Inside(directory);
    if (!inside) {
        return;
    }
    const std::string folder = *inside;
    // Once synced, the folder's current names are what a crash leaves, so its pending changes are
    // dropped.
    m_Synced[folder] = FolderNow(folder);
    std::vector<Change> pending;
    for (Change& change : m_Pending) {
        if (change.Folder != folder) {
            pending.push_back(std::move(change));
        }
    }
    m_Pending = std::move(pending);
    DropUnneededKept();
}

FileNames::Names FileNames::FolderNow(const std::string& folder) const {
    Names names;
    for (const auto& [inside, file] : m_Live) {
        const auto [in, name] = Split(inside);
        // Only direct children match, because Split cuts at the last slash.
        if (in == folder) {
            names[name] = file;
        }
    }
    return names;
}

// A kept file is needed while a synced name or a pending change may bring it back.
void FileNames::DropUnneededKept() {
    std::set<std::uint64_t> needed;
    for (const auto& [folder, names] : m_Synced) {
        for (const auto& [name, file] : names) {
            needed.insert(file);
        }
    }
    // Replaced is needed too, since undoing a rename brings the overwritten file back under the
    // target name.
    for (const Change& change : m_Pending) {
        needed.insert(change.File);
        needed.insert(change.Replaced);
    }
    for (auto it = m_Kept.begin(); it != m_Kept.end();) {
        if (needed.count(it->first) != 0) {
            ++it;
            continue;
        }
        std::error_code ignored;
        fs::remove(it->second, ignored);
        it = m_Kept.erase(it);
    }
}

std::string FileNames::Describe(const Change& change) const {
    switch (change.What) {
        case Kind::Create:
            return "the creation of " + Join(change.Folder, change.Name);
        case Kind::Remove:
            return "the removal of " + Join(change.Folder, change.Name);
        case Kind::Rename:
            return "the rename of " + Join(change.Folder, change.Name) + " to " + change.To;
    }
    return {};
}

std::string FileNames::Copy(const std::string& image, const std::function<bool()>& undo,
                            std::vector<std::string>* undone) const {
    std::map<std::uint64_t, std::string> source;  // file -> where its bytes are now
    for (const auto& [file, kept] : m_Kept) {
        source[file] = kept;
    }
    // Live paths are filled after kept copies, so a file both live and kept is copied from its
    // live path.
    for (const auto& [inside, file] : m_Live) {
        source[file] = m_Root + "/" + inside;
    }
    std::map<std::string, Names> folders = m_Synced;
    std::set<std::pair<std::string, std::string>> spoilt;  // names an undone change touched
    for (const Change& change : m_Pending) {
        const std::pair<std::string, std::string> name{change.Folder, change.Name};
        const std::pair<std::string, std::string> to{change.Folder, change.To};
        // A change on a name an earlier undone change touched is undone too; e.g. with the
        // creation of f undone, a later rename of f to g is undone and g is marked.
        const bool touches = spoilt.count(name) != 0 || (change.What == Kind::Rename && spoilt.count(to) != 0);
        // undo() is evaluated first, so it is called exactly once per pending change even when
        // touches alone would decide.
        if (undo() || touches) {
            spoilt.insert(name);
            spoilt.insert(to);
            undone->push_back(Describe(change));
            continue;
        }
        Names& names = folders[change.Folder];
        switch (change.What) {
            case Kind::Create:
                names[change.Name] = change.File;
                break;
            case Kind::Remove:
                names.erase(change.Name);
                break;
            case Kind::Rename:
                names.erase(change.Name);
                names[change.To] = change.File;
                break;
        }
    }
    std::error_code error;
    for (const auto& [folder, names] : folders) {
        const std::string into = Join(image, folder);
        fs::create_directories(into, error);
        for (const auto& [name, file] : names) {
            const auto it = source.find(file);
            // A name whose id has neither a live path nor a kept copy cannot be rebuilt.
            if (it == source.end()) {
                return "no copy of " + Join(folder, name) + " as it was";
            }
            // copy_file with no options fails on an existing target, so image must not already
            // hold these names.
            fs::copy_file(it->second, into + "/" + name, error);
            if (error) {
                return "copying " + it->second + " into " + image + ": " + error.message();
            }
        }
    }
    return {};
}

}  // namespace StorageHost::Crash
