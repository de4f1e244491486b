/*
 * Parses "imagedir" descriptors into BROWSER_DIR_INFO entries, then checks console paths against a
 * list of them and maps each to a real path. Browser_InitDirInfo splits a descriptor on '|' into
 * directory, rights letters, alias, extension list and comment, and clears the entry on any
 * refusal. Browser_ParsePath picks an entry with Browser_SearchDirList, which asks
 * Browser_DirCheckPath (alias, then directory, then extension) of each entry in order. It refuses
 * any ".." piece, applies the extension rules, maps through Browser_GetRealPath and joins a
 * relative result to the entry's directory. Every stored string must be shorter than its given
 * size.
 */
#include "fabricgate/image_browser.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "compat/jotlib/jotlib.h"
#include "compat/win32/atl_compat.h"

namespace {

constexpr std::uint32_t kLogTrace = 1;    // entry and exit lines
constexpr std::uint32_t kLogBrowser = 26;
// Only this many descriptor characters are split; anything beyond them is dropped unread.
constexpr std::size_t kDescriptorLimit = 2047;
// Rights letters past the ninth are ignored without a log line.
constexpr std::size_t kRightsLetters = 9;
// An alias holding any of these characters refuses the whole descriptor.
constexpr char kAliasIllegal[] = ":/\\;<>*";

bool IsSeparator(char ch) { return ch == '\\' || ch == '/'; }

// Any colon anywhere, or a leading backslash, makes a path absolute; a leading '/' does not, so
// "/x" counts as relative.
bool IsAbsolute(std::string_view path) {
    return path.find(':') != std::string_view::npos || (!path.empty() && path.front() == '\\');
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && compat::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Whether `path` begins with `prefix` followed by a separator.
bool IsUnder(std::string_view path, std::string_view prefix) {
    // Case-insensitive, and the prefix alone is not "under": for prefix "Images", "images\a"
    // passes, while "Images" and "ImagesX\a" fail.
    return !prefix.empty() && StartsWithNoCase(path, prefix) && path.size() > prefix.size() &&
           IsSeparator(path[prefix.size()]);
}

// Whether `path` begins with the directory `directory` as the file system
// compares names: with case, except a drive letter (either case names the
// same root); '\' and '/' are both separators.
bool StartsWithDirectory(std::string_view path, std::string_view directory) {
    // Also keeps the loop below from indexing past the end of `path`.
    if (path.size() < directory.size()) {
        return false;
    }
    // Only index 0 of a "<letter>:" directory is compared without case, so "C:\images" matches
    // "c:\images\x" but not "C:\Images\x".
    const bool drive = directory.size() >= 2 && compat::IsAsciiAlpha(directory[0]) && directory[1] == ':';
    for (std::size_t i = 0; i < directory.size(); ++i) {
        const bool same = path[i] == directory[i] || (IsSeparator(path[i]) && IsSeparator(directory[i])) ||
                          (drive && i == 0 && compat::EqualsNoCase(path.substr(0, 1), directory.substr(0, 1)));
        if (!same) {
            return false;
        }
    }
    return true;
}

// Whether `path` lies under the directory `directory` (see StartsWithDirectory).
bool IsUnderDirectory(std::string_view path, std::string_view directory) {
    // The directory name itself, with nothing after it, is not under the directory.
    return !directory.empty() && StartsWithDirectory(path, directory) && path.size() > directory.size() &&
           IsSeparator(path[directory.size()]);
}

// The non-empty pieces of `text` between any of `separators`.
std::vector<std::string_view> SplitPieces(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Running until start passes the end picks up the final piece after the last separator;
    // adjacent separators give empty pieces, which are dropped, so "a||b|" yields "a" and "b".
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

// `head` and `tail` with one '\' between them.
std::string JoinPath(std::string_view head, std::string_view tail) {
    // Either side may be empty and is then returned unchanged; otherwise exactly one separator
    // joins them, e.g. "C:\images\" + "\a.img" gives "C:\images\a.img".
    std::string joined(head);
    if (!joined.empty() && !tail.empty()) {
        const bool headEnds = IsSeparator(joined.back());
        const bool tailBegins = IsSeparator(tail.front());
        if (headEnds && tailBegins) {
            tail.remove_prefix(1);
        } else if (!headEnds && !tailBegins) {
            joined += '\\';
        }
    }
    joined += tail;
    return joined;
}

// Stores `text` as the bounded result; false when it does not fit.
bool Store(std::string text, std::string& out, std::size_t size) {
    // A result must be strictly shorter than `size`, so size 0 always fails and `out` keeps its
    // old value.
    if (text.size() >= size) {
        return false;
    }
    out = std::move(text);
    return true;
}

bool CopyField(std::string_view text, char* field, std::size_t size) {
    // Refuses text that leaves no room for the terminator and leaves the field untouched.
    if (text.size() >= size) {
        return false;
    }
    field[text.copy(field, text.size())] = '\0';
    return true;
}

// Logs " >>> name" now and " <- name: return (0x..)" with the value given
// to Return when the scope ends.
class LogReturn {
public:
    explicit LogReturn(const char* name) : m_Name(name) { qmJotlib_LogMsg(3, kLogTrace, " >>> %s", m_Name); }
    // m_Result stays false unless Return was called, so an exit that bypasses Return logs 0.
    ~LogReturn() { qmJotlib_LogMsg(3, kLogTrace, " <- %s: return (0x%x)", m_Name, m_Result ? 1u : 0u); }
    LogReturn(const LogReturn&) = delete;
    LogReturn& operator=(const LogReturn&) = delete;

    bool Return(bool result) {
        m_Result = result;
        return result;
    }

private:
    const char* m_Name;
    bool m_Result = false;
};

// Rights letters among the first nine characters; others are logged.
std::uint32_t ParseRights(std::string_view letters) {
    static constexpr struct {
        char letter;
        std::uint32_t bit;
    } kLetters[] = {{'c', kBrowserRightCreateImages}, {'d', kBrowserRightDeleteImages},
                    {'f', kBrowserRightCreateFolders}, {'v', kBrowserRightViewSubfolders},
                    {'m', kBrowserRightM}, {'p', kBrowserRightP}};
    std::uint32_t rights = 0;
    // Case-insensitive and order-free; repeats only set the same bit again. For example, "cdV"
    // gives the create, delete and view-subfolder bits.
    for (char ch : letters.substr(0, kRightsLetters)) {
        const char lower = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        const auto* found = std::find_if(std::begin(kLetters), std::end(kLetters),
                                         [lower](const auto& entry) { return entry.letter == lower; });
        if (found == std::end(kLetters)) {
            qmJotlib_LogMsg(1, kLogBrowser, "*** %s: Unknown directory flag: '%c'!", "Browser_InitDirInfo", ch);
        } else {
            rights |= found->bit;
        }
    }
    return rights;
}

// 1 when the entry has the right `bit`, else 0 with a log line.
int CheckRight(const BROWSER_DIR_INFO& entry, std::uint32_t bit, const char* name) {
    // Requires every bit in `bit`, not just one of them.
    if ((entry.rights & bit) == bit) {
        return 1;
    }
    qmJotlib_LogMsg(3, kLogBrowser, "%s: Mask mismatch (%x / %x)", name, entry.rights, bit);
    return 0;
}

void FillSummary(BROWSER_DIR_INFO& entry) {
    // snprintf cuts the text to the field's size, so the summary is always terminated.
    std::snprintf(entry.summary, sizeof(entry.summary),
                  "Create Images : %d,Delete Images : %d,View Subfolders : %d,Create Folders : %d",
                  CheckRight(entry, kBrowserRightCreateImages, "Browser_DirCreate"),
                  CheckRight(entry, kBrowserRightDeleteImages, "Browser_DirDelete"),
                  CheckRight(entry, kBrowserRightViewSubfolders, "Browser_DirViewSubfolders"),
                  CheckRight(entry, kBrowserRightCreateFolders, "Browser_DirCreateFolder"));
}

// The descriptor's pieces checked and stored; logs every reason to refuse.
bool FillDirInfo(BROWSER_DIR_INFO& entry, std::string_view baseDirectory, std::string_view descriptor) {
    static const char* const kName = "Browser_InitDirInfo";
    // Empty pieces are dropped, so fields are counted among the non-empty ones only. In
    // "C:\x||A|img", the second piece, read as rights, is "A".
    const std::vector<std::string_view> pieces = SplitPieces(descriptor.substr(0, kDescriptorLimit), "|");
    auto piece = [&pieces](std::size_t i) { return i < pieces.size() ? pieces[i] : std::string_view(); };
    for (std::size_t i = 5; i < pieces.size(); ++i) {
        qmJotlib_LogMsg(2, kLogBrowser, " *  %s: Ignoring descriptor field '%.*s'", kName,
                        static_cast<int>(pieces[i].size()), pieces[i].data());
    }
    const std::string_view alias = piece(2);
    // Checked before completeness, so an illegal alias is refused even when other fields are
    // missing.
    if (alias.find_first_of(kAliasIllegal) != std::string_view::npos) {
        qmJotlib_LogMsg(1, kLogBrowser, "*** %s: Dir alias contains illegal characters", kName);
        return false;
    }
    // With fewer than four pieces the extension list is empty, so the checks below always refuse.
    if (pieces.size() < 4) {
        qmJotlib_LogMsg(1, kLogBrowser, "*** %s: Not all directory parameters provided:", kName);
    }
    const std::uint32_t rights = ParseRights(piece(1));
    const struct {
        bool missing;
        const char* what;
    } checks[] = {{rights == 0, "Access rights"},
                  {piece(3).empty(), "Extension list"},
                  {alias.empty(), "Alias"},
                  {piece(0).empty(), "Directory"}};
    // Every missing field is logged before refusing, not just the first one found.
    bool complete = true;
    for (const auto& check : checks) {
        if (check.missing) {
            qmJotlib_LogMsg(1, kLogBrowser, "*** %s: %s not provided", kName, check.what);
            complete = false;
        }
    }
    if (!complete) {
        return false;
    }
    std::string directory(piece(0));
    // A relative directory is based on `baseDirectory`; for example, base "C:\data" and "images"
    // give "C:\data\images". "*" and absolute directories stay as written.
    if (!baseDirectory.empty() && directory != "*" && !IsAbsolute(directory)) {
        directory = JoinPath(baseDirectory, directory);
    }
    // Only the comment is cut to fit; an over-long directory, alias or extension list refuses the
    // descriptor.
    const std::string_view comment = piece(4).substr(0, sizeof(entry.comment) - 1);
    entry.rights = rights;
    if (!CopyField(directory, entry.directory, sizeof(entry.directory)) ||
        !CopyField(alias, entry.alias, sizeof(entry.alias)) ||
        !CopyField(piece(3), entry.extensions, sizeof(entry.extensions)) ||
        !CopyField(comment, entry.comment, sizeof(entry.comment))) {
        return false;
    }
    FillSummary(entry);
    qmJotlib_LogMsg(2, kLogBrowser, " *  %s: \n\tDirname: '%s'\n\tRights: 0x%x\n\tAlias: '%s'\n\tExtensions: '%s'",
                    kName, entry.directory, entry.rights, entry.alias, entry.extensions);
    if (!comment.empty()) {
        qmJotlib_LogMsg(3, kLogBrowser, "%s: \tComment : '%s'", kName, entry.comment);
    }
    return true;
}

}  // namespace

bool Browser_InitDirInfo(BROWSER_DIR_INFO& entry, std::string_view baseDirectory, std::string_view descriptor) {
    static const char* const kName = "Browser_InitDirInfo";
    LogReturn log(kName);
    // Cleared first so the entry never keeps fields from an earlier descriptor.
    entry = {};
    qmJotlib_LogMsg(3, kLogBrowser, "%s: Parse ImageDir: '%.*s'", kName, static_cast<int>(descriptor.size()),
                    descriptor.data());
    if (descriptor.empty()) {
        qmJotlib_LogMsg(1, kLogBrowser, "*** %s: Invalid descriptor!", kName);
        return log.Return(false);
    }
    if (!FillDirInfo(entry, baseDirectory, descriptor)) {
        // Cleared again because FillDirInfo may have set rights and some fields before failing.
        entry = {};
        qmJotlib_LogMsg(1, kLogBrowser, "*** %s: Invalid image dir '%.*s'!", kName,
                        static_cast<int>(descriptor.size()), descriptor.data());
        return log.Return(false);
    }
    return log.Return(true);
}

const BROWSER_DIR_INFO* Browser_SearchDirList(const BROWSER_DIR_INFO* dirs, std::uint32_t count,
                                              std::string_view path) {
    static const char* const kName = "Browser_SearchDirList";
    qmJotlib_LogMsg(3, kLogTrace, " >>> %s", kName);
    if (count == 0) {
        qmJotlib_LogMsg(2, kLogBrowser, " *  %s: Directory not found for path '%.*s'.", kName,
                        static_cast<int>(path.size()), path.data());
        return nullptr;
    }
    // A bare name with no separator, dot or colon goes to the first entry without any path or
    // extension check.
    if (path.find_first_of("/\\.:") == std::string_view::npos) {
        qmJotlib_LogMsg(3, kLogBrowser, "%s: Returning default directory '%s'...", kName, dirs[0].directory);
        return &dirs[0];
    }
    // List order decides: the first entry whose check passes wins, even when a later one would
    // also match.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (Browser_DirCheckPath(dirs[i], path)) {
            qmJotlib_LogMsg(3, kLogBrowser, "%s: Returning  directory '%s'...", kName, dirs[i].directory);
            return &dirs[i];
        }
    }
    qmJotlib_LogMsg(2, kLogBrowser, " *  %s: Directory not found for path '%.*s'.", kName,
                    static_cast<int>(path.size()), path.data());
    return nullptr;
}

bool Browser_DirCheckPath(const BROWSER_DIR_INFO& entry, std::string_view path) {
    static const char* const kName = "Browser_DirCheckPath";
    LogReturn log(kName);
    const std::string_view alias = entry.alias;
    const std::string_view directory = entry.directory;
    if (alias.empty()) {
        qmJotlib_LogMsg(1, kLogBrowser, "*** %s: Empty alias!", kName);
        return log.Return(false);
    }
    // Once the path starts with the alias, the alias alone decides. "ImagesX" starts with "Images"
    // but is not under it, so it fails without trying the directory or extension.
    if (StartsWithNoCase(path, alias)) {
        return log.Return(IsUnder(path, alias));
    }
    // A "*" directory accepts any absolute path, and a relative one falls through to no further
    // test.
    if (directory == "*") {
        return log.Return(IsAbsolute(path));
    }
    if (!directory.empty() && StartsWithDirectory(path, directory)) {
        return log.Return(IsUnderDirectory(path, directory));
    }
    // A path matching neither alias nor directory is accepted by extension alone.
    return log.Return(Browser_DirCheckExtension(entry, path));
}

bool Browser_DirCheckExtension(const BROWSER_DIR_INFO& entry, std::string_view path) {
    static const char* const kName = "Browser_DirCheckExtension";
    LogReturn log(kName);
    const std::string_view list = entry.extensions;
    const std::size_t separator = path.find_last_of("\\/");
    const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
    const std::size_t dot = name.rfind('.');
    // With no dot in the name, only "*" or a list starting or ending with ',' accepts it.
    if (dot == std::string_view::npos) {
        return log.Return(list == "*" || (!list.empty() && (list.front() == ',' || list.back() == ',')));
    }
    // Only the text after the last dot counts: "a.tar.gz" gives "gz". "file." gives an empty
    // extension, which only "*" can match since empty list items are dropped.
    const std::string_view extension = name.substr(dot + 1);
    for (std::string_view item : SplitPieces(list, ",")) {
        // Compared without case, so "disk.IMG" matches "img,vhd".
        if (item == "*" || compat::EqualsNoCase(item, extension)) {
            qmJotlib_LogMsg(3, kLogBrowser, "%s: Match: name '%.*s', extension '%.*s'", kName,
                            static_cast<int>(name.size()), name.data(), static_cast<int>(extension.size()),
                            extension.data());
            return log.Return(true);
        }
    }
    return log.Return(false);
}

bool Browser_TransformBrowseAll(std::string_view directory, std::string_view path, std::string& out,
                                std::size_t size, bool skipFirst) {
    const LogEnterLeave log("Browser_TransformBrowseAll", 3);
    const std::vector<std::string_view> pieces = SplitPieces(path, "\\/");
    const bool endsWithSeparator = !path.empty() && IsSeparator(path.back());
    // With skipFirst the leading piece (the alias) is skipped, and the next piece is taken as a
    // drive letter.
    const std::size_t first = skipFirst ? 1 : 0;
    const std::string_view drive = first < pieces.size() ? pieces[first] : std::string_view();
    std::string rest;
    for (std::size_t i = first + 1; i < pieces.size(); ++i) {
        rest.append(pieces[i]);
        rest += '\\';
    }
    // The trailing separator from the loop stays only when the path itself ended with one.
    if (!endsWithSeparator && !rest.empty()) {
        rest.pop_back();
    }
    // A drive piece that is not one character long yields the directory when the path ended with a
    // separator, and otherwise that piece itself; for example, skipFirst with "All\data" gives
    // "data".
    if (drive.size() != 1) {
        return Store(std::string(endsWithSeparator ? directory : drive), out, size);
    }
    // Traced with skipFirst: "All\c\data\x.img" gives "c:\data\x.img", "All\c" gives "c:", and
    // "All\c\" gives "c:\".
    std::string result(drive);
    result += ':';
    if (!rest.empty() || endsWithSeparator) {
        result += '\\';
        result += rest;
    }
    return Store(std::move(result), out, size);
}

bool Browser_GetRealPath(const BROWSER_DIR_INFO& entry, std::string_view path, std::string& out, std::size_t size) {
    static const char* const kName = "Browser_GetRealPath";
    const LogEnterLeave log(kName, 3);
    const std::string_view alias = entry.alias;
    const std::string_view directory = entry.directory;
    const bool browseAll = directory == "*";
    std::string real;
    if (IsUnder(path, alias)) {
        if (browseAll) {
            if (!Browser_TransformBrowseAll(directory, path, real, size, true)) {
                return false;
            }
        } else {
            // The alias is replaced by the directory: with alias "Images" and directory
            // "C:\images", "Images\sub\a.img" becomes "C:\images\sub\a.img".
            real = JoinPath(directory, path.substr(alias.size()));
        }
    } else if (!browseAll) {
        // A path already under the directory names its place there itself;
        // another one with a drive names a place outside it.
        if (IsUnderDirectory(path, directory)) {
            // Kept as given, since IsUnderDirectory already matched it against the directory.
            real = path;
        } else if (path.find(':') != std::string_view::npos) {
            qmJotlib_LogMsg(1, kLogBrowser, "*** %s: Path '%.*s' is not under '%s'", kName,
                            static_cast<int>(path.size()), path.data(), entry.directory);
            return false;
        } else {
            // A relative path without a drive is placed under the directory.
            real = JoinPath(directory, path);
        }
    } else if (path.size() >= 2 && path[0] == '*' && IsSeparator(path[1])) {
        // "*\x" strips the "*\" and leaves "x".
        real = path.substr(2);
    } else if (path.size() >= 2 && compat::IsAsciiAlpha(path[0]) && IsSeparator(path[1])) {
        // A single letter followed by a separator is read as a drive: "c\data" becomes "c:\data".
        if (!Browser_TransformBrowseAll(directory, path, real, size, false)) {
            return false;
        }
    } else {
        real = path;
    }
    // Every '/' becomes '\', so the stored real path uses backslashes only.
    std::replace(real.begin(), real.end(), '/', '\\');
    qmJotlib_LogMsg(3, kLogBrowser, "%s: Path '%.*s' transformed to '%s'", kName, static_cast<int>(path.size()),
                    path.data(), real.c_str());
    return Store(std::move(real), out, size);
}

const BROWSER_DIR_INFO* Browser_ParsePath(std::string_view path, const BROWSER_DIR_INFO* dirs, std::uint32_t count,
                                          std::string& realPath, std::size_t realSize, std::string& fullPath,
                                          std::size_t fullSize) {
    static const char* const kName = "Browser_ParsePath";
    qmJotlib_LogMsg(3, kLogTrace, " >>> %s", kName);
    const BROWSER_DIR_INFO* entry = Browser_SearchDirList(dirs, count, path);
    if (entry == nullptr) {
        qmJotlib_LogMsg(1, kLogBrowser, "*** %s: Incorrect directory for '%.*s'!", kName,
                        static_cast<int>(path.size()), path.data());
        return nullptr;
    }
    // A ".." piece could climb out of the directory; the extension rules hold
    // for every path, however it matched the entry.
    const std::vector<std::string_view> pieces = SplitPieces(path, "\\/");
    // Pieces split on both separators, so "a/../b" and "a\..\b" are both caught.
    const bool climbs = std::find(pieces.begin(), pieces.end(), "..") != pieces.end();
    std::string real;
    if (climbs || !Browser_DirCheckExtension(*entry, path) || !Browser_GetRealPath(*entry, path, real, realSize) ||
        (!IsAbsolute(real) && real != "*")) {
        qmJotlib_LogMsg(1, kLogBrowser, "*** %s: Incorrect path supplied: '%.*s'!", kName,
                        static_cast<int>(path.size()), path.data());
        return nullptr;
    }
    // Only a non-absolute real path, i.e. "*", is joined to the entry's directory.
    const std::string full = IsAbsolute(real) ? real : JoinPath(entry->directory, real);
    if (full.size() >= fullSize) {
        // Refused without a log line, and both outputs keep their old values.
        return nullptr;
    }
    qmJotlib_LogMsg(3, kLogBrowser, "%s: Generated paths: '%s' - '%s'.", kName, real.c_str(), full.c_str());
    // Outputs are written only here, after every check has passed.
    realPath = std::move(real);
    fullPath = std::move(full);
    return entry;
}
