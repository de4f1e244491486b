/*
 * Tests the merge of a host record over the defaults, the byte bounds of merging and copying back,
 * the create-only decision, and filling the page-space parameters. The merge table builds each
 * host record from zero with the full Size, lets the case adjust it, merges, and checks both the
 * merged record and the host settings drawn from it.
 */
#include "engine/core/core_parameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace CTarnixCoreOld;

namespace {

// memset clears padding as well as fields, so a case starts from an all-zero record whose bytes
// fully overwrite the defaults.
TN_CORE_CREATE_PARAMETERS Zeroed() {
    TN_CORE_CREATE_PARAMETERS p;
    std::memset(&p, 0, sizeof(p));
    return p;
}

}  // namespace

// The merge copies Size bytes of the host's record over the defaults.
TEST(CreateParameters, MergeTable) {
    // Each case pairs a mutator of the host record with a check over the merged record and the
    // TnHostSettingsFrom result.
    struct Case {
        const char* name;
        void (*host)(TN_CORE_CREATE_PARAMETERS*);
        void (*check)(const TN_CORE_CREATE_PARAMETERS&, const TN_CORE_HOST_SETTINGS&);
    };
    const Case cases[] = {
        {"Size 16, version 1: only the first 16 bytes are taken",
         [](TN_CORE_CREATE_PARAMETERS* p) {
             p->Version = 1;
             // Runs after the loop has set the full Size, so this shrinks the copy. Version, Size
             // and Existing lie inside the first 16 bytes; BlockSize, Threads and RequestTimeout
             // do not, so they keep their defaults.
             p->Size = 16;
             p->Existing = 1;
             p->BlockSize = 512;  // beyond the 16 bytes
             p->Threads = 9;
             p->RequestTimeout = 0;
         },
         [](const TN_CORE_CREATE_PARAMETERS& m, const TN_CORE_HOST_SETTINGS& s) {
             EXPECT_EQ(1u, m.Version);
             EXPECT_EQ(1, m.Existing);
             // These are the defaults seen through a 16-byte copy: block 4096, page 4194304, 2
             // threads, 16 packets.
             EXPECT_EQ(4096u, m.BlockSize);
             EXPECT_EQ(4194304u, m.PageSize);
             // The chunk equals the merged block size of 4096.
             EXPECT_EQ(4096u, m.SparseMapChunkSize);
             // Threads 9 was past the 16 bytes, so the default 2 remains.
             EXPECT_EQ(2u, s.Threads);
             EXPECT_EQ(16u, s.Packets);
             EXPECT_EQ(16384u, m.CacheParameter0);
             EXPECT_EQ(2048u, m.PagesPerSuperpage);
         }},
        {"chunk size 0 becomes the block size",
         [](TN_CORE_CREATE_PARAMETERS* p) {
             p->BlockSize = 1024;
             p->SparseMapChunkSize = 0;
         },
         [](const TN_CORE_CREATE_PARAMETERS& m, const TN_CORE_HOST_SETTINGS&) {
             EXPECT_EQ(1024u, m.SparseMapChunkSize);
         }},
        {"RequestTimeout 0 stays 0 (the engine's 10 is replaced)",
         [](TN_CORE_CREATE_PARAMETERS* p) { p->RequestTimeout = 0; },
         [](const TN_CORE_CREATE_PARAMETERS&, const TN_CORE_HOST_SETTINGS& s) {
             EXPECT_EQ(0u, s.RequestTimeoutSeconds);
         }},
        {"a full zero record wipes every default",
         [](TN_CORE_CREATE_PARAMETERS*) {},
         [](const TN_CORE_CREATE_PARAMETERS& m, const TN_CORE_HOST_SETTINGS& s) {
             // Every case uses the full Size, so an untouched zero record overwrites each default
             // with 0.
             EXPECT_EQ(0u, m.BlockSize);
             EXPECT_EQ(0u, m.PageSize);
             EXPECT_EQ(0u, m.CacheParameter1);
             EXPECT_EQ(0u, s.Threads);
         }},
        {"host values, callbacks and affinity are kept",
         [](TN_CORE_CREATE_PARAMETERS* p) {
             p->RequestTimeout = 30;
             p->Threads = 4;
             p->Packets = 64;
             p->NumaSelector = 3;
             p->Affinity.Mask = 0x6;
             p->Affinity.Group = 1;
             p->CompletionValue = 77;
             p->HostValue2 = 88;
             // Any non-null callback proves the pointer survives the merge and the settings copy.
             p->ProgressCallback = [](void*, std::uint8_t, std::uint64_t, std::uint64_t) { return 0; };
         },
         [](const TN_CORE_CREATE_PARAMETERS&, const TN_CORE_HOST_SETTINGS& s) {
             EXPECT_EQ(30u, s.RequestTimeoutSeconds);
             EXPECT_EQ(4u, s.Threads);
             EXPECT_EQ(64u, s.Packets);
             EXPECT_EQ(3u, s.NumaSelector);
             EXPECT_EQ(0x6u, s.Affinity.Mask);
             EXPECT_EQ(1u, s.Affinity.Group);
             EXPECT_EQ(77u, s.CompletionValue);
             EXPECT_EQ(88u, s.HostValue2);
             EXPECT_NE(nullptr, s.ProgressCallback);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Size is set before c.host runs, so a case may lower it, as the 16-byte case does.
        TN_CORE_CREATE_PARAMETERS host = Zeroed();
        host.Size = TN_CORE_CREATE_PARAMETERS_SIZE;
        c.host(&host);
        TN_CORE_CREATE_PARAMETERS merged;
        TnMergeCreateParameters(host, &merged);
        c.check(merged, TnHostSettingsFrom(merged));
    }
}

TEST(CreateParameters, SizeAboveTheRecordCopiesTheRecordOnly) {
    // A host record followed by bytes the engine must not read.
    struct Padded {
        TN_CORE_CREATE_PARAMETERS Record;
        std::uint8_t Beyond[64];
    } host;
    // Filling with 0xAB makes each record field read as a repeated 0xAB pattern. A Size of 0xFFFF
    // must still be clamped to the record's size.
    std::memset(&host, 0xAB, sizeof(host));
    host.Record.Size = 0xFFFF;
    TN_CORE_CREATE_PARAMETERS merged;
    TnMergeCreateParameters(host.Record, &merged);
    // BlockSize came from the host record, showing the copy reached it without reading Beyond.
    EXPECT_EQ(0xABABABABu, merged.BlockSize);

    merged.BlockSize = 0;
    std::memset(host.Beyond, 0xCD, sizeof(host.Beyond));
    TnCopyBackCreateParameters(merged, &host.Record);
    EXPECT_EQ(0u, host.Record.BlockSize);
    // Beyond keeps 0xCD, so the copy-back stopped at the record's size although Size claimed more.
    EXPECT_EQ(0xCD, host.Beyond[0]);
}

TEST(CreateParameters, CopyBackWritesOnlyWhatTheHostGave) {
    TN_CORE_CREATE_PARAMETERS host = Zeroed();
    host.Size = 64;  // up to BlockSize (offset 60)
    TN_CORE_CREATE_PARAMETERS merged = TnDefaultCreateParameters();
    merged.Size = 64;
    // Inside the host's 64 bytes, so it is written back.
    merged.BlockSize = 512;
    // Past the host's 64 bytes, so the host keeps its zero.
    merged.PageSize = 123;
    TnCopyBackCreateParameters(merged, &host);
    EXPECT_EQ(512u, host.BlockSize);  // offset 60, within 64
    EXPECT_EQ(0u, host.PageSize);     // offset 752, beyond
}

TEST(CreateParameters, CreateOnlyDecision) {
    struct Case {
        std::uint64_t cache0;
        std::uint64_t cache1;
        std::uint8_t readOnly;
        bool createOnly;
    };
    // Full open needs CacheParameter1 non-zero plus either ReadOnly or CacheParameter0; the cases
    // cover each missing part.
    const Case cases[] = {
        {16384, 32768, 0, false}, {0, 32768, 0, true}, {0, 32768, 1, false}, {16384, 0, 0, true}, {0, 0, 1, true},
    };
    for (const Case& c : cases) {
        TN_CORE_CREATE_PARAMETERS p = TnDefaultCreateParameters();
        p.CacheParameter0 = c.cache0;
        p.CacheParameter1 = c.cache1;
        p.ReadOnly = c.readOnly;
        EXPECT_EQ(c.createOnly, TnIsCreateOnly(p)) << c.cache0 << " " << c.cache1 << " " << int(c.readOnly);
    }
}

TEST(CreateParameters, SpaceParametersRefuseMissingOrOverlongPaths) {
    TN_CORE_CREATE_PARAMETERS p = TnDefaultCreateParameters();
    p.Directory = L"/tmp/dev";
    p.Prefix = L"disk1";
    p.SizeInBlocks = 100;
    p.Existing = 1;
    p.ReadOnly = 1;
    p.PagesPerSuperpage = 8;
    p.SpacePageLimit = 24;
    const std::uint64_t source = 5;
    TN_SPACE_PARAMETERS space;
    // The source is passed by address; the check below confirms that address is stored.
    ASSERT_EQ(ERROR_SUCCESS, TnFillSpaceParameters(p, &source, &space));
    EXPECT_EQ(std::wstring(L"/tmp/dev"), space.Storage.Directory);
    EXPECT_EQ(std::wstring(L"disk1"), space.Storage.Prefix);
    EXPECT_EQ(TN_SPACE_ID_UNKNOWN, space.Storage.SpaceId);
    EXPECT_EQ(4096u, space.Storage.BlockSize);
    EXPECT_EQ(8u, space.SegmentPages);
    EXPECT_EQ(24u, space.PageLimit);
    EXPECT_EQ(100u, space.TotalBlocks);
    EXPECT_EQ(1, space.OpenExisting);
    EXPECT_EQ(1, space.ReadOnly);
    EXPECT_EQ(&source, space.CompletionValueSource);

    // Exactly TN_SPACE_PATH_CHARS characters leaves no slot for the terminator, so the prefix is
    // refused.
    const std::wstring longName(TN_SPACE_PATH_CHARS, L'x');
    p.Prefix = longName.c_str();
    EXPECT_EQ(ERROR_INVALID_PARAMETER, TnFillSpaceParameters(p, &source, &space));
    // A null prefix fails the same way as an over-long one.
    p.Prefix = nullptr;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, TnFillSpaceParameters(p, &source, &space));
}
