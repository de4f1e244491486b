/*
 * Merges the host's creation record over the engine's defaults, copies the merged record back to
 * the host, and derives from it the settings the engine object keeps and the page space's
 * parameters. TnMergeCreateParameters comes first; the other functions read the record it
 * produced. Copying to or from the host is bounded by both the host's declared Size and the
 * engine's record size. Paths are copied whole or refused. The trace prints null paths as empty
 * text.
 */
#include "engine/core/core_parameters.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// The smaller of the host's declared Size and the engine's record size. A record claiming 0xFFFF
// bytes yields TN_CORE_CREATE_PARAMETERS_SIZE bytes, and one of 16 bytes yields 16.
std::uint32_t CopyBytes(const TN_CORE_CREATE_PARAMETERS& host) noexcept {
    return std::min<std::uint32_t>(host.Size, TN_CORE_CREATE_PARAMETERS_SIZE);
}

// Copies a path into a fixed field; refused (never cut) when it does not fit.
bool CopyPath(const wchar_t* from, wchar_t* to, std::size_t chars) noexcept {
    // A null or empty path is refused like an over-long one, so the space never gets an empty
    // directory or prefix.
    if (from == nullptr || from[0] == L'\0') {
        return false;
    }
    const std::size_t length = std::wcslen(from);
    // The terminator needs a slot: a path of chars - 1 characters fits, and one of exactly chars
    // characters is refused.
    if (length >= chars) {
        return false;
    }
    // length + 1 also copies the terminating null.
    std::wmemcpy(to, from, length + 1);
    return true;
}

// Gives the trace empty text in place of null, so %ls never receives a null pointer.
const wchar_t* Text(const wchar_t* text) noexcept {
    return text != nullptr ? text : L"";
}

}  // namespace

// The defaults go in first so that fields past the copied bytes keep them. The chunk fix-up runs
// after the copy, so it sees the merged block size: host BlockSize 1024 with chunk 0 gives a chunk
// of 1024.
void TnMergeCreateParameters(const TN_CORE_CREATE_PARAMETERS& host, TN_CORE_CREATE_PARAMETERS* merged) noexcept {
    *merged = TnDefaultCreateParameters();
    std::memcpy(static_cast<void*>(merged), &host, CopyBytes(host));
    if (merged->SparseMapChunkSize == 0) {
        merged->SparseMapChunkSize = merged->BlockSize;
    }
}

// The length comes from the host's own Size, so bytes the host did not declare are never written.
void TnCopyBackCreateParameters(const TN_CORE_CREATE_PARAMETERS& merged, TN_CORE_CREATE_PARAMETERS* host) noexcept {
    std::memcpy(static_cast<void*>(host), &merged, CopyBytes(*host));
}

// Starts from a zero-initialized GROUP_AFFINITY, so every field other than Mask and Group stays
// zero.
GROUP_AFFINITY TnGroupAffinity(const TN_CORE_GROUP_AFFINITY& affinity) noexcept {
    GROUP_AFFINITY out{};
    out.Mask = affinity.Mask;
    out.Group = affinity.Group;
    return out;
}

// A plain field copy: a RequestTimeout of 0 from the host stays 0 and does not fall back to the
// struct's default of 10.
TN_CORE_HOST_SETTINGS TnHostSettingsFrom(const TN_CORE_CREATE_PARAMETERS& merged) noexcept {
    TN_CORE_HOST_SETTINGS s;
    s.ProgressCallback = merged.ProgressCallback;
    s.ProgressContext = merged.ProgressContext;
    s.CompletionValue = merged.CompletionValue;
    s.CompletionValueSource = merged.CompletionValueSource;
    s.EventCallback = merged.EventCallback;
    s.RequestTimeoutSeconds = merged.RequestTimeout;
    s.Threads = merged.Threads;
    s.Packets = merged.Packets;
    s.NumaSelector = merged.NumaSelector;
    s.Affinity = TnGroupAffinity(merged.Affinity);
    s.HostValue1 = merged.HostValue1;
    s.HostValue2 = merged.HostValue2;
    s.SpacePageLimit = merged.SpacePageLimit;
    return s;
}

DWORD TnFillSpaceParameters(const TN_CORE_CREATE_PARAMETERS& merged, const std::uint64_t* completionSource,
                            TN_SPACE_PARAMETERS* out) {
    // Zeroing first means a refused path leaves a zeroed struct, and any field not set below is 0.
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    // Both Directory and Prefix must fit, and the directory is checked first.
    if (!CopyPath(merged.Directory, out->Storage.Directory, TN_SPACE_PATH_CHARS) ||
        !CopyPath(merged.Prefix, out->Storage.Prefix, TN_SPACE_PATH_CHARS)) {
        return ERROR_INVALID_PARAMETER;
    }
    out->Storage.BlockSize = merged.BlockSize;
    out->Storage.SpaceId = TN_SPACE_ID_UNKNOWN;
    out->Storage.Overlapped = 0;
    out->SegmentPages = merged.PagesPerSuperpage;
    out->PageLimit = merged.SpacePageLimit;
    out->CacheSizeMB = merged.CacheSizeMB;
    out->CacheMode = merged.CacheMode;
    out->CacheSetting = merged.CacheSetting;
    out->WarmUpCache = merged.CacheWarmUp;
    out->PageSize = merged.PageSize;
    out->TotalBlocks = merged.SizeInBlocks;
    // Only exactly 1 counts: Existing or ReadOnly of 2 maps to 0.
    out->OpenExisting = merged.Existing == 1 ? 1 : 0;
    out->ReadOnly = merged.ReadOnly == 1 ? 1 : 0;
    out->NumaSelector = merged.NumaSelector;
    out->Affinity = TnGroupAffinity(merged.Affinity);
    out->CompletionValue = merged.CompletionValue;
    // The pointer itself is stored, not the value it points to, so the caller's variable must
    // outlive the space.
    out->CompletionValueSource = completionSource;
    return ERROR_SUCCESS;
}

bool TnIsCreateOnly(const TN_CORE_CREATE_PARAMETERS& merged) noexcept {
    // Example: CacheParameter0 0, CacheParameter1 32768, ReadOnly 0 gives fullOpen false, so the
    // call is create-only.
    const bool fullOpen = merged.CacheParameter1 != 0 && (merged.ReadOnly == 1 || merged.CacheParameter0 != 0);
    return !fullOpen;
}

void TnTraceCreationParameters(const char* name, const TN_CORE_CREATE_PARAMETERS& p) {
    const TnTraceName tnScope(name);
    TN_TRACE(TN_TRACE_ERROR,
             "Creating Vantle device:\n\tDirectory: %ls\n\tMetadataDirectory: %ls\n\tPrefix: %ls\n\tExisiting: "
             "%u\n\tRead-only: %u\n\tBlock size: %u\n\tSize in blocks: %llu\n\tPage size: %u\n\tPages per superpage: "
             "%u\n\tThreads: %u\n\tPackets: %u\n\tDD disabled: %u\n\tDefrag: %u\n\tVerify: %u\n",
             Text(p.Directory), Text(p.MetadataDirectory), Text(p.Prefix), p.Existing, p.ReadOnly, p.BlockSize,
             static_cast<unsigned long long>(p.SizeInBlocks), p.PageSize, p.PagesPerSuperpage, p.Threads, p.Packets,
             p.DDDisabled, p.Defrag, p.Verify);
    // Logs the path pointers as well as their text, so a null path shows as 0x0 beside an empty
    // string.
    TN_INFO("(0x%p [%ls], 0x%p [%ls], %u)\r\n", static_cast<const void*>(p.Directory), Text(p.Directory),
            static_cast<const void*>(p.Prefix), Text(p.Prefix), p.Existing);
}

}  // namespace CTarnixCoreOld
