/*
 * Finds a device's files in a directory by name prefix and checks, before the engine runs, that a
 * directory can be made or holds a readable device. A problem comes back as a sentence ending in
 * ErrorName of a numeric code, built by WithCode, and an empty string means no problem. Filesystem
 * errors land in error_code values instead of throwing, so an unreadable or missing directory
 * simply yields no files.
 */
#include "device_files.h"

#include <unistd.h>

#include <algorithm>

#include "storage_host.h"

namespace StorageHost {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kNotADirectory = 267;

std::string WithCode(const std::string& words, std::uint32_t code) {
    return words + "; " + ErrorName(code) + " (" + std::to_string(code) + ")";
}

// The other devices' main files in `directory`: "a, b".
std::string DevicesIn(const std::string& directory) {
    std::string names;
    std::error_code error;
    // If the directory cannot be opened, `error` is set and the loop runs zero times, giving an
    // empty list.
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
        if (entry.path().extension() == ".tnsp") {
            names += (names.empty() ? "" : ", ") + entry.path().stem().string();
        }
    }
    return names;
}

}  // namespace

// The name must be longer than the prefix, start with it and go on with '.' or '_'. For prefix
// "dev", "dev.tnsp" and "dev_1" match, while "dev" and "device.tnsp" do not.
bool IsDeviceFile(const std::string& name, const std::string& prefix) {
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           (name[prefix.size()] == '.' || name[prefix.size()] == '_');
}

std::vector<fs::path> DeviceFiles(const std::string& directory, const std::string& prefix) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
        if (IsDeviceFile(entry.path().filename().string(), prefix)) {
            files.push_back(entry.path());
        }
    }
    // Directory order is unspecified, so sorting makes the list come out the same on each run.
    std::sort(files.begin(), files.end());
    return files;
}

std::string FileNames(const std::vector<fs::path>& files) {
    std::string names;
    for (const fs::path& file : files) {
        names += (names.empty() ? "" : ", ") + file.filename().string();
    }
    return names;
}

std::string MakeDirectory(const std::string& directory, bool* made) {
    std::error_code error;
    *made = !fs::exists(directory, error);
    std::error_code making;
    fs::create_directories(directory, making);
    // Success is judged by the result, whatever create_directories reported, so an existing
    // directory passes.
    if (fs::is_directory(directory, error)) {
        return {};
    }
    if (fs::exists(directory, error)) {
        return WithCode(directory + " is not a directory (a file of that name is in the way)", kNotADirectory);
    }
    // A permission error maps to kAccessDenied, and any other failure, including one that left no
    // error code, maps to kPathNotFound.
    return WithCode("cannot make the directory " + directory + (making ? ": " + making.message() : ""),
                    making == std::errc::permission_denied ? kAccessDenied : kPathNotFound);
}

std::string ExistingDeviceProblem(const std::string& directory, const std::string& prefix) {
    std::error_code error;
    if (!fs::exists(directory, error)) {
        return WithCode(directory + " does not exist", kPathNotFound);
    }
    if (!fs::is_directory(directory, error)) {
        return WithCode(directory + " is not a directory (give the directory that holds the device)", kNotADirectory);
    }
    // Only the main file <prefix>.tnsp is checked here.
    const fs::path main = fs::path(directory) / (prefix + ".tnsp");
    if (!fs::exists(main, error)) {
        const std::string others = DevicesIn(directory);
        return WithCode(directory + " holds no device named " + prefix + " (no file " + main.filename().string() +
                            ")" + (others.empty() ? "" : "; it holds " + others + " (choose with --prefix NAME)"),
                        kFileNotFound);
    }
    // access tests read permission, so an existing but unreadable main file is refused in words
    // before the engine tries to open it.
    if (::access(main.c_str(), R_OK) != 0) {
        return WithCode("permission denied: cannot read " + main.string(), kAccessDenied);
    }
    return {};
}

}  // namespace StorageHost
