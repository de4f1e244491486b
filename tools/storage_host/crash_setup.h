// What the crash commands of StorageHost share: the test device's geometry,
// the work directory and the command-line arguments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "storage_host.h"

namespace StorageHost::Crash {

// Small pages and segments, so that a short run fills pages, starts new
// segment files and writes many superblocks.
Geometry TestGeometry();
// LBAs [0, WritableBlocks) are written; the rest of LU 0 never is, and must
// read zeros after every crash.
std::uint64_t WritableBlocks(const Geometry& geometry);

// The directory a crash command works in: the one given (made when missing,
// refused when it is not empty), or a fresh temporary one, removed at the
// end unless kept for a look after a failure.
class WorkDirectory {
public:
    WorkDirectory() = default;
    ~WorkDirectory();
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;

    // Empty on success, else what went wrong.
    std::string Prepare(const std::string& given, const std::string& temporaryName);
    const std::string& Path() const { return m_Path; }
    std::string Sub(const std::string& name) const { return m_Path + "/" + name; }
    // A temporary directory stays; says where on `err`.
    void KeepAfterFailure(std::ostream& err);
    // Routes the engine's log into the directory unless the caller chose a
    // file; the children inherit it.
    void SendEngineLogHere();

private:
    std::string m_Path;
    bool m_Temporary = false;
    bool m_Keep = false;
};

// `StorageHost <command> [DIR] [--name value]...`: the optional directory
// and named values.
class Arguments {
public:
    // Empty on success, else what is wrong.
    std::string Parse(int argc, char** argv);

    const std::string& Command() const { return m_Command; }
    const std::string& Directory() const { return m_Directory; }
    // The value of --name, if given.
    std::optional<std::string> Text(const std::string& name);
    // Empty on success (absent: `*out` unchanged), else what is wrong.
    std::string Number(const std::string& name, std::uint64_t* out);
    // Empty when every --name given was asked for, else the first one that was not.
    std::string Unused() const;

private:
    std::string m_Command;
    std::string m_Directory;
    std::map<std::string, std::string> m_Values;
    std::map<std::string, bool> m_Asked;
};

std::uint64_t RandomSeed();

}  // namespace StorageHost::Crash
