// Test support for the segment tests: a per-test directory on each file
// system worth testing, storage parameters that point into it, and a
// completion recorder for asynchronous page requests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <string>

#include "compat/win32/text.h"
#include "engine/platform/async_test_support.h"
#include "engine/platform/file_test_support.h"
#include "engine/space/space_parameters.h"

namespace CTarnixCoreOld {

inline void SetStorageField(wchar_t (&field)[TN_SPACE_PATH_CHARS], const std::string& text) {
    const std::wstring wide = compat::Utf8ToWide(text);
    std::wmemset(field, L'\0', TN_SPACE_PATH_CHARS);
    std::wmemcpy(field, wide.data(), std::min<std::size_t>(wide.size(), TN_SPACE_PATH_CHARS - 1));
}

// Storage parameters for the files of prefix "P" in `directory`.
inline TN_SPACE_STORAGE_PARAMETERS StorageIn(const std::string& directory, std::uint64_t spaceId) {
    TN_SPACE_STORAGE_PARAMETERS storage{};
    SetStorageField(storage.Directory, directory);
    SetStorageField(storage.Prefix, "P");
    storage.BlockSize = 4096;
    storage.SpaceId = spaceId;
    return storage;
}

inline std::string SegmentPathIn(const std::string& directory, std::uint32_t index) {
    return index == 0 ? directory + "/P.tnsp" : directory + "/P_" + std::to_string(index) + ".tnspx";
}

// Records the completions of asynchronous page requests.
struct CompletionRecorder {
    static void Routine(void* context, std::uint32_t bytes, std::uint32_t status) {
        auto* self = static_cast<CompletionRecorder*>(context);
        self->Bytes.store(bytes);
        self->Status.store(status);
        self->Calls.fetch_add(1);
        self->Arrivals.Arrive();
    }
    Latch Arrivals;
    std::atomic<int> Calls{0};
    std::atomic<std::uint32_t> Bytes{0};
    std::atomic<std::uint32_t> Status{0xFFFFFFFFu};
};

inline std::string FileSystemName(const ::testing::TestParamInfo<TestFileSystem>& info) { return info.param.Name; }

}  // namespace CTarnixCoreOld
