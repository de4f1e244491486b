// The LU table and snapshot lists as an open loads them, from devices whose
// snapshot list and snapshot map pages are written here by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/core.h"
#include "engine/core/core_test_support.h"
#include "engine/core/format/page_header.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/trace_test_support.h"

namespace CTarnixCoreOld {

class CTarnixCoreTestAccess {
public:
    static const TN_CORE_LU_DESCRIPTOR& LU(CTarnixCoreBase* core, std::uint32_t lun) {
        return static_cast<CTarnixCore*>(core)->m_LUs[lun];
    }
    static std::uint32_t TotalSnapshots(CTarnixCoreBase* core) {
        return static_cast<CTarnixCore*>(core)->m_CurrentTotalNumberOfSnapshots;
    }
    static DWORD ReadSnapshotInfo(CTarnixCoreBase* core, TN_CORE_SNAPSHOT_DESCRIPTOR* snapshot) {
        return static_cast<CTarnixCore*>(core)->ReadSnapshotInfo(snapshot);
    }
    static DWORD PageReadRAW(CTarnixCoreBase* core, std::uint32_t page, std::uint32_t offset, std::uint32_t lun,
                             std::uint64_t lba, void* buffer, std::uint32_t length) {
        return static_cast<CTarnixCore*>(core)->PageReadRAW(page, offset, lun, lba, buffer, length);
    }
};

namespace {

constexpr std::uint32_t kBlock = 4096;
// Pages 4..7 form segment 1, which the format made (page 4 is the log's
// first page and stays empty); later segments have no file yet.
constexpr std::uint32_t kListPage = 5;
constexpr std::uint16_t kListSlot = 2;

struct MapPage {
    std::uint32_t Index;
    std::uint32_t Uid;
    std::uint64_t Timestamp;
    std::string Description;
};

struct ListEntry {
    std::uint16_t Lun;
    std::uint16_t UserFlag;
    std::uint32_t Page;
    std::uint8_t UserIdByte;
};

class SnapshotListFixture {
public:
    SnapshotListFixture() {
        TN_CORE_CREATE_PARAMETERS p = m_Device.NewDevice(kBlock, 64 * kCoreTestPage / kBlock);
        CTarnixCoreBase* core = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, CreateTarnixCoreObjectOld(&core));
        EXPECT_EQ(ERROR_SUCCESS, core->CreateEx(&p));
        DestroyTarnixCoreObjectOld(core);
        m_DeviceId = p.DeviceId;
    }

    // An LU-map page carrying a snapshot's fields at their version 5 offsets.
    void WriteMapPage(const MapPage& m) const {
        m_Device.EditPage(m.Index, [&](std::uint8_t* page) {
            std::memset(page, 0, kCoreTestPage);
            TnWritePageHeader(page, TN_PAGE_COOKIE_MAP, TN_PAGE_HEADER_LENGTH, m_DeviceId, TN_PAGE_TYPE_LU_MAP,
                              m.Timestamp);
            TnStoreLe32(page + 203, static_cast<std::uint32_t>(m.Description.size()));
            std::memset(page + 207, 0x70 + static_cast<int>(m.Index % 16), 8);  // the page's 8 bytes of user id
            std::memcpy(page + 215, m.Description.data(), m.Description.size());
            TnStoreLe32(page + 2263, m.Uid);
            TnStoreLe64(page + 2267, m.Timestamp);
        });
    }

    // The snapshot list in a data page of header `version`, named by both
    // superblock copies.
    void WriteList(const std::vector<ListEntry>& entries, std::uint32_t version = 5) const {
        const std::uint32_t entryBytes = version >= 5 ? 28 : 8;
        m_Device.EditPage(kListPage, [&](std::uint8_t* page) {
            std::memset(page, 0, kCoreTestPage);
            TnWritePageHeader(page, TN_PAGE_COOKIE_DATA, TN_PAGE_HEADER_LENGTH, m_DeviceId, TN_PAGE_TYPE_DATA, 3);
            TnStoreLe32(page + TnPageHeader::kVersion, version);
            TnStoreLe32(page + TnPageHeader::kCrc, TnPageHeaderCrc(page));
            std::uint8_t* list = page + kListSlot * kBlock;
            std::memcpy(list, "SSls", 4);
            TnStoreLe32(list + 4, static_cast<std::uint32_t>(entries.size()));
            for (std::size_t i = 0; i < entries.size(); ++i) {
                std::uint8_t* e = list + 8 + i * entryBytes;
                TnStoreLe16(e, entries[i].Lun);
                TnStoreLe16(e + 2, entries[i].UserFlag);
                TnStoreLe32(e + 4, entries[i].Page);
                if (version >= 5) {
                    std::memset(e + 8, entries[i].UserIdByte, 20);
                }
            }
        });
        m_Device.EditRootPage([&](std::uint8_t* page) {
            const TN_CORE_DEVICE_HEADER header = TN_CORE_DEVICE_HEADER::Decode(page);
            for (std::uint64_t offset : header.SuperblockOffset) {
                TN_CORE_SUPERBLOCK sb = TN_CORE_SUPERBLOCK::Decode(page + offset);
                sb.State.LastSSListAddress = PAGE_ADDRESS{kListPage, kListSlot, 0};
                sb.State.LastSSListBlocks = 1;
                sb.Encode(page + offset);
            }
        });
    }

    // Opens the device create-only; the object stays for the test to look at.
    std::uint32_t OpenResult() {
        TN_CORE_CREATE_PARAMETERS p = m_Device.Existing();
        EXPECT_EQ(ERROR_SUCCESS, CreateTarnixCoreObjectOld(&m_Core));
        return m_Core->CreateEx(&p);
    }
    CTarnixCoreBase* Open() {
        EXPECT_EQ(ERROR_SUCCESS, OpenResult());
        return m_Core;
    }
    CTarnixCoreBase* Core() const { return m_Core; }
    const CoreTestDevice& Device() const { return m_Device; }
    ~SnapshotListFixture() { DestroyTarnixCoreObjectOld(m_Core); }

private:
    CoreTestDevice m_Device;
    std::uint64_t m_DeviceId = 0;
    CTarnixCoreBase* m_Core = nullptr;
};

}  // namespace

TEST(SnapshotListAtOpen, LoadsEntriesAndSkipsWhatCannotBeASnapshot) {
    SnapshotListFixture f;
    f.WriteMapPage({6, 0, 7, "first"});
    f.WriteMapPage({7, 0, 8, ""});
    f.WriteList({
        {0, 1, 6, 0xA1},
        {5, 0, 7, 0xA2},   // LU 5 is not in use
        {0, 0, 0, 0xA3},   // no map page
        {300, 0, 7, 0xA4}, // no such LUN
        {0, 0, 7, 0xA6},
    });
    CTarnixCoreBase* core = f.Open();
    const TN_CORE_LU_DESCRIPTOR& lu = CTarnixCoreTestAccess::LU(core, 0);
    ASSERT_EQ(2u, lu.Snapshots.size());
    EXPECT_EQ(2u, CTarnixCoreTestAccess::TotalSnapshots(core));
    const TN_CORE_SNAPSHOT_DESCRIPTOR& older = *lu.Snapshots[0];
    EXPECT_EQ(6u, older.PageIndex);
    EXPECT_EQ(7u, older.Timestamp);
    EXPECT_EQ(1, older.IsUser);
    EXPECT_EQ(0xA1, older.UserId[0]);
    EXPECT_EQ(0xA1, older.UserId[19]);
    EXPECT_EQ(5u, older.DescriptionLength);
    EXPECT_EQ(0, std::memcmp(older.Description.data(), "first", 5));
    const TN_CORE_SNAPSHOT_DESCRIPTOR& newer = *lu.Snapshots[1];
    EXPECT_EQ(7u, newer.PageIndex);
    EXPECT_EQ(8u, newer.Timestamp);
    EXPECT_EQ(0, newer.IsUser);
    EXPECT_EQ(0xA6, newer.UserId[0]);
    // Map pages without a UID: the page index, unless another snapshot has it.
    EXPECT_EQ(6u, older.Uid);
    EXPECT_EQ(7u, newer.Uid);
    EXPECT_FALSE(CTarnixCoreTestAccess::LU(core, 5).InUse);
}

// A listed snapshot of an LU in use whose page is not a snapshot's map page
// (or does not read) is damage: the LU's map takes its unchanged blocks from
// that snapshot, so the open refuses rather than go on without it.
TEST(SnapshotListAtOpen, ASnapshotWhosePageDoesNotReadRefusesTheOpen) {
    SnapshotListFixture f;
    f.WriteMapPage({6, 0, 7, "first"});
    f.WriteList({{0, 1, 6, 0xA1}, {0, 0, 4, 0xA5}});
    EXPECT_EQ(ERROR_INVALID_DATA, f.OpenResult());
}

TEST(SnapshotListAtOpen, ATakenUidMovesToTheNextFreeOne) {
    SnapshotListFixture f;
    f.WriteMapPage({7, 6, 9, ""});  // keeps UID 6
    f.WriteMapPage({6, 0, 10, ""});
    f.WriteList({{0, 0, 7, 1}, {0, 0, 6, 2}});
    CTarnixCoreBase* core = f.Open();
    const TN_CORE_LU_DESCRIPTOR& lu = CTarnixCoreTestAccess::LU(core, 0);
    ASSERT_EQ(2u, lu.Snapshots.size());
    EXPECT_EQ(6u, lu.Snapshots[0]->Uid);
    EXPECT_EQ(7u, lu.Snapshots[1]->Uid);
}

// Lists before version 5 keep 8-byte entries without the user id: the map
// page's eight bytes of it serve.
TEST(SnapshotListAtOpen, VersionFourListsTakeTheUserIdFromTheMapPage) {
    SnapshotListFixture f;
    f.WriteMapPage({6, 0, 7, ""});
    f.WriteList({{0, 1, 6, 0}}, 4);
    CTarnixCoreBase* core = f.Open();
    const TN_CORE_LU_DESCRIPTOR& lu = CTarnixCoreTestAccess::LU(core, 0);
    ASSERT_EQ(1u, lu.Snapshots.size());
    EXPECT_EQ(0x76, lu.Snapshots[0]->UserId[0]);  // 0x70 + page 6
    EXPECT_EQ(0x76, lu.Snapshots[0]->UserId[7]);
    EXPECT_EQ(0, lu.Snapshots[0]->UserId[8]);
}

TEST(SnapshotListAtOpen, AListWhoseCountOverrunsItsBlocksIsRefused) {
    SnapshotListFixture f;
    f.WriteMapPage({6, 0, 7, ""});
    f.WriteList({{0, 0, 6, 0}});
    // 147 entries of 28 bytes would run past the list's one block.
    f.Device().EditPage(kListPage, [](std::uint8_t* page) { TnStoreLe32(page + kListSlot * kBlock + 4, 147); });
    EXPECT_EQ(ERROR_INVALID_DATA, f.OpenResult());
}

namespace {

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

}  // namespace

// A damaged snapshot map page is stored damage (13) with the line that says
// which check it failed; the open skips that snapshot and keeps the others.
TEST(SnapshotListAtOpen, ADamagedSnapshotMapPageAnswersInvalidDataWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(std::uint8_t*)> damage;
        std::vector<std::string> lines;
    };
    const auto resealed = [](std::function<void(std::uint8_t*)> edit) {
        return [edit](std::uint8_t* page) {
            edit(page);
            TnStoreLe32(page + TnPageHeader::kCrc, TnPageHeaderCrc(page));
        };
    };
    const Case cases[] = {
        {"a data page's cookie", resealed([](std::uint8_t* page) { TnStoreLe64(page, TN_PAGE_COOKIE_DATA); }),
         {"CheckCookie", "Cookie verification failed. [0x" , "Invalid header cookie at page [6]"}},
        {"a flipped header byte", [](std::uint8_t* page) { page[TnPageHeader::kDeviceId] ^= 1; },
         {"Invalid header CRC at page [6]. ["}},
        {"a data page's type", resealed([](std::uint8_t* page) { page[TnPageHeader::kType] = TN_PAGE_TYPE_DATA; }),
         {"Invalid page type at page [6]. [1] instead of [2]"}},
        {"version 6", resealed([](std::uint8_t* page) { TnStoreLe32(page + TnPageHeader::kVersion, 6); }),
         {"Invalid Header version [6] at page [6]"}},
    };
    for (const Case& c : cases) {
        SnapshotListFixture f;
        f.WriteMapPage({6, 0, 7, "damaged"});
        f.WriteMapPage({7, 0, 8, "sound"});
        f.WriteList({{0, 0, 6, 1}, {0, 0, 7, 2}});
        f.Device().EditPage(6, c.damage);
        TraceCapture capture;
        // A snapshot of an LU in use that does not read would leave the LU
        // reading other blocks where it inherits from it: the open refuses.
        EXPECT_EQ(ERROR_INVALID_DATA, f.OpenResult()) << c.name;
        CTarnixCoreBase* core = f.Core();
        const auto lines = capture.Texts();
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(AnyLineHas(lines, line)) << c.name << ": " << line;
        }
        EXPECT_TRUE(AnyLineHas(lines, "Error loading snapshot with UID [0], PI [6]")) << c.name;
        TN_CORE_SNAPSHOT_DESCRIPTOR snapshot;
        snapshot.PageIndex = 6;
        EXPECT_EQ(ERROR_INVALID_DATA, CTarnixCoreTestAccess::ReadSnapshotInfo(core, &snapshot)) << c.name;
        snapshot.PageIndex = 7;
        EXPECT_EQ(ERROR_SUCCESS, CTarnixCoreTestAccess::ReadSnapshotInfo(core, &snapshot)) << c.name;
        EXPECT_EQ(0, std::memcmp(snapshot.Description.data(), "sound", 5)) << c.name;
    }
}

// The open page has no bytes of its own yet: a raw read of it answers the
// pending block named by LU and LBA, never another one; a recorded page
// answers its bytes as the page space holds them.
TEST(PageReadRaw, TheOpenPageAnswersTheBlockAskedFor) {
    CoreTestDevice device;
    CoreTestEngine engine(device.FullNew(false));
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    std::vector<std::uint8_t> first(kBlock, 0xA1);
    std::vector<std::uint8_t> asked(kBlock, 0xB2);
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 0, first.data(), 1));
    ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 5, asked.data(), 1));
    CTarnixCoreBase* core = engine.operator->();
    std::vector<std::uint8_t> back(kBlock);
    ASSERT_EQ(ERROR_SUCCESS, CTarnixCoreTestAccess::PageReadRAW(core, TnPageIndexCurrent, 0, 0, 5, back.data(), kBlock));
    EXPECT_EQ(asked, back);
    ASSERT_EQ(ERROR_SUCCESS, CTarnixCoreTestAccess::PageReadRAW(core, TnPageIndexCurrent, 0, 0, 0, back.data(), kBlock));
    EXPECT_EQ(first, back);
    EXPECT_EQ(static_cast<DWORD>(ERROR_EMPTY),
              CTarnixCoreTestAccess::PageReadRAW(core, TnPageIndexCurrent, 0, 0, 6, back.data(), kBlock));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              CTarnixCoreTestAccess::PageReadRAW(core, TnPageIndexCurrent, 0, 0, 5, back.data(), kBlock / 2));
    // Page 1 holds the device header: read past the page space it is the same bytes.
    std::vector<std::uint8_t> raw(kBlock);
    ASSERT_EQ(ERROR_SUCCESS, CTarnixCoreTestAccess::PageReadRAW(core, 1, kBlock, 0, 0, raw.data(), kBlock));
    engine.Close();
    const std::vector<std::uint8_t> root = device.ReadPage(1);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), root.begin() + kBlock));
}

}  // namespace CTarnixCoreOld
