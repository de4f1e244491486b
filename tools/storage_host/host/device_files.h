// A device's files in its directory, as the commands find them before the
// engine opens anything: whether DIR holds a device of a prefix, which
// files belong to it, and what is in the way, in words with the code a
// script sees.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace StorageHost {

// True for "<prefix>.*" and "<prefix>_*": segment files, map state files, dumps.
bool IsDeviceFile(const std::string& name, const std::string& prefix);

// The files of the device `prefix` in `directory`, sorted.
std::vector<std::filesystem::path> DeviceFiles(const std::string& directory, const std::string& prefix);

// "a, b": the file names.
std::string FileNames(const std::vector<std::filesystem::path>& files);

// Makes `directory` when missing (`made` says so), as every command that
// writes a device does. Empty on success; else what is in the way, in words
// with its code ("/x is not a directory ...; ERROR_DIRECTORY (267)").
std::string MakeDirectory(const std::string& directory, bool* made);

// Empty when `directory` holds the main file of the device `prefix` and it
// can be read; else what is missing, in words with its code
// ("/x does not exist; ERROR_PATH_NOT_FOUND (3)").
std::string ExistingDeviceProblem(const std::string& directory, const std::string& prefix);

}  // namespace StorageHost
