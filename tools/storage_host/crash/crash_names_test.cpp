// What a power loss leaves of the names of a device's files: each change
// its directory was not synced after may be undone, as drawn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "crash_names.h"

namespace {

using StorageHost::Crash::FileNames;
namespace fs = std::filesystem;

// Opens with trunc, so a second Put to the same path replaces the bytes rather than adding to
// them; case "a rename undone puts back both names" relies on this to rewrite the file now named
// maps/m.
void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::trunc) << bytes; }

// Every file under `directory` with its bytes.
std::map<std::string, std::string> Files(const std::string& directory) {
    // Keys are paths relative to `directory`, such as "maps/m", so the map compares directly with
    // NamesCase::Image; only regular files enter it, so an empty folder left in the image does not
    // count.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path());
            files[fs::relative(entry.path(), directory).string()] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return files;
}

struct Steps {
    std::string Root;
    FileNames* Names;
    // The engine's side of each change: the observer hears first (a
    // creation after), then the file system changes.
    void Create(const std::string& name, const std::string& bytes) const {
        // The file exists before Created hears of it, which is the order the Steps comment gives
        // for a creation.
        Put(Root + "/" + name, bytes);
        Names->Created(Root + "/" + name);
    }
    void Remove(const std::string& name) const {
        // Removing runs while the file still exists, so its bytes can be kept in the stash;
        // fs::remove afterwards destroys the only other copy, and an undone removal is restored
        // from the kept one.
        ASSERT_EQ("", Names->Removing(Root + "/" + name));
        fs::remove(Root + "/" + name);
    }
    void Rename(const std::string& from, const std::string& to) const {
        // Renaming runs before fs::rename, while the file the rename will replace (maps/m in the
        // rename cases) still holds its old bytes to be kept.
        ASSERT_EQ("", Names->Renaming(Root + "/" + from, Root + "/" + to));
        fs::rename(Root + "/" + from, Root + "/" + to);
    }
    // An empty folder name syncs the root itself, matching Inside's "" for the root.
    void Sync(const std::string& folder) const { Names->Synced(folder.empty() ? Root : Root + "/" + folder); }
};

struct NamesCase {
    const char* What;
    // Start runs before Run, so only the changes Run makes are pending when Copy is called.
    std::function<void(const Steps&)> Run;  // on a root holding "a" ("A") and "maps/m" ("M"), all synced
    // Each entry answers one call of `undo`, in change order.
    std::vector<bool> Draws;                // the undo draws, in order; none left means keep
    std::map<std::string, std::string> Image;
    std::size_t Undone;
};

// Each case fixes the image exactly: a file missing from Image must be absent, and Undone counts
// every change reported undone, including those undone only because an earlier change of the same
// name was.
const NamesCase kNamesCases[] = {
    {"a removal kept", [](const Steps& s) { s.Remove("a"); }, {false}, {{"maps/m", "M"}}, 0},
    {"a removal undone brings the file back as it was", [](const Steps& s) { s.Remove("a"); }, {true},
     {{"a", "A"}, {"maps/m", "M"}}, 1},
    {"a removal its folder was synced after stays", [](const Steps& s) {
         s.Remove("a");
         s.Sync("");
     }, {true}, {{"maps/m", "M"}}, 0},
    {"a sync of another folder keeps the removal undoable", [](const Steps& s) {
         s.Remove("a");
         s.Sync("maps");
     }, {true}, {{"a", "A"}, {"maps/m", "M"}}, 1},
    {"a creation undone leaves the file missing", [](const Steps& s) { s.Create("maps/n", "N"); }, {true},
     {{"a", "A"}, {"maps/m", "M"}}, 1},
    {"a rename undone puts back both names", [](const Steps& s) {
         s.Create("maps/t", "T");
         s.Sync("maps");
         s.Rename("maps/t", "maps/m");
         // The write goes to the renamed file under its new name, so undoing the rename brings it
         // back as maps/t holding "T2", and the replaced maps/m returns with "M".
         Put(s.Root + "/maps/m", "T2");  // written after the rename: the same file
     }, {true}, {{"a", "A"}, {"maps/m", "M"}, {"maps/t", "T2"}}, 1},
    {"a rename kept replaces its target", [](const Steps& s) {
         s.Create("maps/t", "T");
         s.Sync("maps");
         s.Rename("maps/t", "maps/m");
     }, {false}, {{"a", "A"}, {"maps/m", "T"}}, 0},
    {"undoing a creation undoes the later changes of that name", [](const Steps& s) {
         // Undone is 3 with one true draw: undoing the first creation of "n" also undoes the
         // removal and the second creation, which are later changes of the same name, so no "n"
         // appears in the image.
         s.Create("n", "N");
         s.Remove("n");
         s.Create("n", "N2");
     }, {true, false, false}, {{"a", "A"}, {"maps/m", "M"}}, 3},
    {"a removal undone after a kept creation brings that file back", [](const Steps& s) {
         // The creation is kept (false) and the removal undone (true), so "n" comes back from the
         // stash with the bytes it had when removed.
         s.Create("n", "N");
         s.Remove("n");
     }, {false, true}, {{"a", "A"}, {"n", "N"}, {"maps/m", "M"}}, 1},
};

// Gives gtest a printer for the parameter, so a failing case is named by its What text.
void PrintTo(const NamesCase& c, std::ostream* out) { *out << c.What; }

class PowerLossNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(PowerLossNames, TheImageHoldsTheDrawnNames) {
    const NamesCase& c = GetParam();
    tn_test::ScratchDir scratch("crash-names-");
    const std::string root = scratch.Path() + "/device";
    fs::create_directories(root + "/maps");
    Put(root + "/a", "A");
    Put(root + "/maps/m", "M");
    // The stash lies outside `root`, so the kept copies are never themselves watched or copied
    // into the image.
    FileNames names(root, scratch.Path() + "/kept");
    ASSERT_EQ("", names.Start());
    c.Run(Steps{root, &names});

    std::size_t draw = 0;
    std::vector<std::string> undone;
    // The lambda answers false once the listed draws run out, because `draw < size` fails before
    // `draw++` is reached; so a case lists draws only up to its last undo.
    ASSERT_EQ("", names.Copy(scratch.Path() + "/image", [&] { return draw < c.Draws.size() && c.Draws[draw++]; },
                             &undone));
    EXPECT_EQ(c.Image, Files(scratch.Path() + "/image")) << c.What;
    EXPECT_EQ(c.Undone, undone.size()) << c.What;
}

INSTANTIATE_TEST_SUITE_P(Crash, PowerLossNames, ::testing::ValuesIn(kNamesCases));

}  // namespace
