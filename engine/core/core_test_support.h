// Test support for the engine object: creation records for small devices
// in a scratch directory, and a way to rewrite page 1 of a device for
// fixtures the engine cannot produce itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "engine/core/core.h"
#include "engine/core/core_parameters.h"
#include "engine/core/format/device_header.h"
#include "engine/core/format/page_header.h"
#include "engine/include/tarnix_core.h"
#include "engine/platform/byte_order.h"
#include "engine/space/space_segmented.h"

namespace CTarnixCoreOld {

constexpr std::uint32_t kCoreTestPage = 0x40000;  // the smallest page a space takes

// A scratch device directory with the wide strings a record points at.
class CoreTestDevice {
public:
    CoreTestDevice() : m_Directory(m_Dir.Path().begin(), m_Dir.Path().end()) {}

    // A create-only record for a new device of `blocks` blocks.
    TN_CORE_CREATE_PARAMETERS NewDevice(std::uint32_t blockSize = 4096, std::uint64_t blocks = 1000) const {
        TN_CORE_CREATE_PARAMETERS p = TnDefaultCreateParameters();
        p.Directory = m_Directory.c_str();
        p.Prefix = m_Prefix.c_str();
        p.BlockSize = blockSize;
        p.SparseMapChunkSize = blockSize;
        p.PageSize = kCoreTestPage;
        p.PagesPerSuperpage = 4;
        p.SizeInBlocks = blocks;
        p.VMapSize = 2 * blocks;
        p.CacheParameter0 = 0;  // create only: no thread, no maps
        return p;
    }
    // The same device, to be opened (create-only).
    TN_CORE_CREATE_PARAMETERS Existing() const {
        TN_CORE_CREATE_PARAMETERS p = NewDevice();
        p.Existing = 1;
        p.SizeInBlocks = 0;
        p.VMapSize = 0;
        return p;
    }

    // Records for a full open (the engine's threads run): a new device of
    // `blocks` blocks, or this device again.
    TN_CORE_CREATE_PARAMETERS FullNew(bool dedup, std::uint32_t blockSize = 4096, std::uint64_t blocks = 2000) const {
        TN_CORE_CREATE_PARAMETERS p = NewDevice(blockSize, blocks);
        p.CacheParameter0 = TnDefaultCreateParameters().CacheParameter0;
        p.DDDisabled = dedup ? 0 : 1;
        return p;
    }
    TN_CORE_CREATE_PARAMETERS FullExisting() const {
        TN_CORE_CREATE_PARAMETERS p = Existing();
        p.CacheParameter0 = TnDefaultCreateParameters().CacheParameter0;
        return p;
    }

    // Opens the device's page space (as the engine would) for `body`.
    void WithSpace(const std::function<void(CTarnixSpace*)>& body) const {
        TN_CORE_CREATE_PARAMETERS p = Existing();
        TN_SPACE_PARAMETERS params;
        const std::uint64_t source = 0;
        ASSERT_EQ(ERROR_SUCCESS, TnFillSpaceParameters(p, &source, &params));
        CTarnixSpace* space = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, CTarnixSpaceSegmented::CreateInstance(&params, &space));
        body(space);
        delete space;
    }
    // Reads page `index`, lets `edit` change it, writes it back. A log page
    // is reserved first: the space writes only pages it handed out.
    // The page's bytes as the files hold them.
    std::vector<std::uint8_t> ReadPage(std::uint32_t index) const {
        std::vector<std::uint8_t> page;
        WithSpace([&](CTarnixSpace* space) {
            page.resize(space->PageSize());
            EXPECT_EQ(ERROR_SUCCESS, space->ReadPage(index, page.data(), space->PageSize(), 0, space->PageSize(), 0));
        });
        return page;
    }

    void EditPage(std::uint32_t index, const std::function<void(std::uint8_t*)>& edit) const {
        WithSpace([&](CTarnixSpace* space) {
            for (std::uint32_t reserved = 0; index > 1 && reserved < index;) {
                ASSERT_EQ(ERROR_SUCCESS, space->ReserveNewPage(&reserved, 1));
            }
            std::vector<std::uint8_t> page(space->PageSize());
            ASSERT_EQ(ERROR_SUCCESS, space->ReadPage(index, page.data(), space->PageSize(), 0, space->PageSize(), 0));
            edit(page.data());
            ASSERT_EQ(ERROR_SUCCESS, space->WritePage(index, page.data(), space->PageSize(), 0, space->PageSize()));
        });
    }
    void EditRootPage(const std::function<void(std::uint8_t*)>& edit) const { EditPage(1, edit); }

    const tn_test::ScratchDir& Dir() const { return m_Dir; }

private:
    tn_test::ScratchDir m_Dir;
    std::wstring m_Directory;
    std::wstring m_Prefix = L"dev";
};

// Copies the device's files while the engine runs: what a power loss at
// this moment leaves. A file that goes away meanwhile (a temporary one) is
// simply not part of the image.
inline void CopyCrashImage(const std::string& from, const std::string& to) {
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        std::error_code ignored;
        std::filesystem::copy_file(entry.path(), std::filesystem::path(to) / entry.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    }
}

// Owns one engine object, created and opened with a record; Close destroys
// it (the engine shuts down), as the destructor does when Close was not called.
class CoreTestEngine {
public:
    explicit CoreTestEngine(TN_CORE_CREATE_PARAMETERS p) {
        EXPECT_EQ(ERROR_SUCCESS, CreateTarnixCoreObjectOld(&m_Core));
        if (m_Core != nullptr) {
            m_Status = m_Core->CreateEx(&p);
            m_ReadOnly = p.ReadOnly;
        }
    }
    // An object created but not opened: the test opens it another way, or not at all.
    struct Unopened {};
    explicit CoreTestEngine(Unopened) { EXPECT_EQ(ERROR_SUCCESS, CreateTarnixCoreObjectOld(&m_Core)); }
    ~CoreTestEngine() { Close(); }
    CoreTestEngine(const CoreTestEngine&) = delete;
    CoreTestEngine& operator=(const CoreTestEngine&) = delete;
    void Close() {
        if (m_Core != nullptr) {
            DestroyTarnixCoreObjectOld(m_Core);
            m_Core = nullptr;
        }
    }
    CTarnixCoreBase* operator->() const { return m_Core; }
    // CreateEx's result, and the record's ReadOnly after it.
    std::uint32_t Status() const { return m_Status; }
    std::uint8_t ReadOnly() const { return m_ReadOnly; }

protected:
    void SetStatus(std::uint32_t status) { m_Status = status; }

private:
    CTarnixCoreBase* m_Core = nullptr;
    std::uint32_t m_Status = ERROR_INVALID_STATE;
    std::uint8_t m_ReadOnly = 0;
};

// An engine object that was never opened.
class UnopenedEngine : public CoreTestEngine {
public:
    UnopenedEngine() : CoreTestEngine(Unopened{}) {}
};

// The page space's reference counters of pages [0, pages).
inline std::vector<std::uint16_t> Counters(CoreTestEngine& engine, std::uint32_t pages) {
    std::vector<std::uint16_t> counters(pages);
    std::uint32_t next = 0;
    EXPECT_EQ(ERROR_SUCCESS, engine->GetNextPageMapBuffer(counters.data(), pages, 0, &next));
    return counters;
}

// Counters once the engine's log is quiet: every page flushed so far is
// recorded and the dereference thread has applied its records.
inline std::vector<std::uint16_t> QuietCounters(CoreTestEngine& engine, std::uint32_t pages) {
    EXPECT_TRUE(static_cast<CTarnixCore*>(engine.operator->())->WaitForQuietLog(10000)) << "the log never came quiet";
    return Counters(engine, pages);
}

// The running engine's counters of the pages `recount` covers, once its log
// is quiet: the dereference thread lowers them a little after the
// operations returned.
inline std::vector<std::uint16_t> LiveCountersReaching(CoreTestEngine& engine, const std::vector<std::uint16_t>& recount) {
    return QuietCounters(engine, static_cast<std::uint32_t>(recount.size()));
}

// The newer of the two superblock copies on the device's root page.
inline TN_CORE_SUPERBLOCK NewestSuperblock(const CoreTestDevice& device) {
    TN_CORE_SUPERBLOCK newest;
    device.WithSpace([&](CTarnixSpace* space) {
        std::vector<std::uint8_t> root(space->PageSize());
        ASSERT_EQ(ERROR_SUCCESS, space->ReadPage(1, root.data(), space->PageSize(), 0, space->PageSize(), 0));
        const TN_CORE_DEVICE_HEADER header = TN_CORE_DEVICE_HEADER::Decode(root.data());
        for (const std::uint64_t offset : header.SuperblockOffset) {
            const TN_CORE_SUPERBLOCK copy = TN_CORE_SUPERBLOCK::Decode(root.data() + offset);
            if (copy.Timestamp >= newest.Timestamp) {
                newest = copy;
            }
        }
    });
    return newest;
}

// The reference counters the last clean close stored in its page-map dump.
inline std::vector<std::uint32_t> StoredCounters(const CoreTestDevice& device, std::uint32_t pages,
                                                 std::uint32_t blockSize = 4096) {
    const TN_CORE_SUPERBLOCK sb = NewestSuperblock(device);
    const std::vector<std::uint8_t> page = device.ReadPage(sb.State.LastPageMapPage);
    EXPECT_EQ(TN_PAGE_TYPE_PAGE_MAP, TN_CORE_PAGE_HEADER::Decode(page.data()).Type);
    const std::uint32_t size = TnLoadLe32(page.data() + 181);  // the dump's piece bytes
    CTarnixBuffer dump;
    EXPECT_EQ(ERROR_SUCCESS, dump.Allocate(size, false));
    std::memcpy(dump.Data(), page.data() + std::size_t{TnDumpDataOffsetBlocks(blockSize)} * blockSize, size);
    std::vector<std::uint32_t> counters(pages);
    device.WithSpace([&](CTarnixSpace* space) {
        ASSERT_EQ(ERROR_SUCCESS, space->LoadFromDump(&dump, sb.NextPageIndex, 0));
        for (std::uint32_t i = 0; i < pages; ++i) {
            space->GetPageReferenceCounter(i, &counters[i]);
        }
    });
    return counters;
}

}  // namespace CTarnixCoreOld
