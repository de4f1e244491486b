// A device without a page cap on a small file system that fills: writes are
// refused with 112 while the volume still holds what a close, a reopen's
// checkpoint, a snapshot removal and an unmap need, so that every
// acknowledged write survives a clean close and the device reopens
// read-write to be given room back. Needs a tmpfs of its own: run as root
// where mount(2) is allowed, else skipped.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compat/testing/scratch_dir.h"
#include "engine/core/core_test_support.h"
#include "engine/core/io/core_fill_test_support.h"
#include "engine/include/tarnix_core.h"

namespace CTarnixCoreOld {
namespace {

using namespace filltest;

// A tmpfs of `megabytes` mounted on a scratch directory while the object lives.
class SmallVolume {
public:
    explicit SmallVolume(std::uint32_t megabytes) : m_Dir("tn-fullvol-") {
        const std::string options = "size=" + std::to_string(megabytes) + "m";
        m_Mounted = ::geteuid() == 0 && ::mount("tmpfs", m_Dir.Path().c_str(), "tmpfs", 0, options.c_str()) == 0;
        m_Directory.assign(m_Dir.Path().begin(), m_Dir.Path().end());
    }
    ~SmallVolume() {
        if (m_Mounted) {
            ::umount2(m_Dir.Path().c_str(), MNT_DETACH);
        }
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool Mounted() const { return m_Mounted; }
    // A record for the device kept on the volume, based on `p`.
    TN_CORE_CREATE_PARAMETERS On(TN_CORE_CREATE_PARAMETERS p) const {
        p.Directory = m_Directory.c_str();
        p.Prefix = L"dev";
        return p;
    }

private:
    tn_test::ScratchDir m_Dir;
    std::wstring m_Directory;
    bool m_Mounted = false;
};

constexpr std::uint32_t kVolumeMiB = 32;
constexpr std::uint64_t kBlocks = 1000;

// The volume filled until writes are refused: snapshots pinning every pass
// (defragmentation on), or random overwrites with defragmentation off. The
// refusal is 112 and comes before the write is acknowledged; every
// acknowledged write reads back after a clean close; the device reopens
// read-write, also again and again, and removing a snapshot or unmapping
// lets writes in again.
TEST(FullVolume, AFullVolumeRefusesWritesKeepsTheAcknowledgedAndReopensToFreeSpace) {
    for (const FillCase c : kFillCases) {
        SCOPED_TRACE(testing::Message() << "snapshots " << c.Snapshots << ", dedup " << c.Dedup);
        SmallVolume volume(kVolumeMiB);
        if (!volume.Mounted()) {
            GTEST_SKIP() << "needs a tmpfs of its own: mount(2) as root was refused";
        }
        const CoreTestDevice records;
        Acknowledged acked(kBlocks);
        std::uint64_t generation = 0;
        std::vector<std::uint32_t> uids;
        {
            TN_CORE_CREATE_PARAMETERS p = volume.On(records.FullNew(c.Dedup, kBlock, kBlocks));
            p.Defrag = c.Snapshots ? 1 : 0;
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            EXPECT_EQ(static_cast<std::uint32_t>(ERROR_DISK_FULL),
                      FillUntilRefused(engine.operator->(), &acked, c.Snapshots, &generation, &uids));
            acked.Check(engine.operator->(), "full");
        }
        TN_CORE_CREATE_PARAMETERS p = volume.On(records.FullExisting());
        p.Defrag = c.Snapshots ? 1 : 0;
        // Each session's close and each open's checkpoint write dumps again:
        // a full device still opens read-write after a few that freed nothing.
        for (int session = 0; session < 3; ++session) {
            CoreTestEngine idle(p);
            ASSERT_EQ(ERROR_SUCCESS, idle.Status()) << "session " << session;
            EXPECT_FALSE(idle->GetReadonlyState());
            const std::uint64_t g = ++generation;
            const std::uint32_t error = idle->MultiWrite(0, 1, Content(1, g).data(), 1);
            EXPECT_TRUE(error == ERROR_DISK_FULL || error == ERROR_SUCCESS) << error;
            if (error == ERROR_SUCCESS) {
                acked.Wrote(1, g);
            }
        }
        {
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            EXPECT_FALSE(engine->GetReadonlyState());
            acked.Check(engine.operator->(), "reopened");
            ASSERT_EQ(c.Snapshots, !uids.empty());
            GiveRoomBackAndWrite(engine.operator->(), uids, kBlocks, &acked, &generation);
        }
        // What came back stays: the device closes and opens again as well.
        CoreTestEngine again(p);
        ASSERT_EQ(ERROR_SUCCESS, again.Status());
        EXPECT_FALSE(again->GetReadonlyState());
        acked.Check(again.operator->(), "reopened after space given back");
    }
}

// A volume filled by random writes of a few blocks each with a snapshot
// every 25 of them, until 40 writes were refused. Removing the snapshots
// (oldest first, each merged into the next) and unmapping is how a host
// frees it: each removal, unmap and flush must be done or refused (112) with
// the device still read-write, and after a clean close the device reopens
// read-write with everything acknowledged. A removal merged the maps, found
// no page for the lists that record them and switched the device to
// read-only for good (unmaps then answered 22, flushes 5023). Where the
// last pages run out depends on the volume's size and on when the freed
// pages come back, so a few volume sizes and write lengths are tried.
TEST(FullVolume, RemovingSnapshotsAndUnmappingGiveAFullVolumeRoomBack) {
#if defined(__SANITIZE_THREAD__)
    // A read through a chain of more than 64 snapshots holds one reader lock
    // per snapshot at once; ThreadSanitizer follows at most 64 locks per
    // thread and stops the program beyond that.
    GTEST_SKIP() << "reads hold more locks at once than ThreadSanitizer follows";
#endif
    constexpr std::uint64_t kLu = 28000;  // more than the volume holds
    struct Case {
        std::uint32_t VolumeMiB;
        std::uint32_t BlocksPerWrite;
        bool Dedup;
    };
    const Case cases[] = {{96, 1, false}, {96, 1, true},   {96, 16, false}, {96, 16, true},
                          {88, 16, false}, {88, 16, true}, {96, 24, false}, {96, 20, false}};
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.VolumeMiB << " MiB, " << c.BlocksPerWrite << " blocks a write, dedup "
                                        << c.Dedup);
        SmallVolume volume(c.VolumeMiB);
        if (!volume.Mounted()) {
            GTEST_SKIP() << "needs a tmpfs of its own: mount(2) as root was refused";
        }
        const CoreTestDevice records;
        Acknowledged acked(kLu);
        std::uint64_t generation = 0;
        std::vector<std::uint32_t> uids;
        TN_CORE_CREATE_PARAMETERS p = volume.On(records.FullNew(c.Dedup, kBlock, kLu));
        p.Defrag = 1;
        {
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            std::mt19937_64 choices(kLu);
            std::vector<std::uint8_t> buffer(std::size_t{c.BlocksPerWrite} * kBlock);
            std::uint32_t refused = 0;
            for (std::uint64_t n = 1; refused < 40 && n < 4 * kLu; ++n) {
                const std::uint64_t lba = choices() % (kLu - c.BlocksPerWrite + 1);
                const std::uint64_t g = ++generation;
                for (std::uint32_t b = 0; b < c.BlocksPerWrite; ++b) {
                    std::memcpy(&buffer[std::size_t{b} * kBlock], Content(lba + b, g).data(), kBlock);
                }
                const std::uint32_t error = engine->MultiWrite(0, lba, buffer.data(), c.BlocksPerWrite);
                ASSERT_TRUE(error == ERROR_SUCCESS || error == ERROR_DISK_FULL) << error;
                refused += error == ERROR_DISK_FULL ? 1 : 0;
                for (std::uint32_t b = 0; b < c.BlocksPerWrite; ++b) {
                    if (error == ERROR_SUCCESS) {
                        acked.Wrote(lba + b, g);
                    } else {
                        acked.Refused(lba + b, g);
                    }
                }
                std::uint32_t uid = 0;
                const std::uint32_t made =
                    n % 25 == 0 ? engine->CreateSnapshot(0, &n, sizeof(n), nullptr, 0, &uid) : ERROR_DISK_FULL;
                ASSERT_TRUE(made == ERROR_SUCCESS || made == ERROR_DISK_FULL) << made;
                if (made == ERROR_SUCCESS) {
                    uids.push_back(uid);
                }
            }
            ASSERT_EQ(40u, refused) << "the volume never filled";
            for (const std::uint32_t uid : uids) {
                const std::uint32_t error = engine->RemoveSnapshot(uid);
                ASSERT_TRUE(error == ERROR_SUCCESS || error == ERROR_DISK_FULL) << error;
                ASSERT_FALSE(engine->GetReadonlyState()) << "removing snapshot " << uid;
            }
            for (std::uint64_t lba = 0; lba < 2048; ++lba) {
                const std::uint32_t error = engine->MultiUnmap(0, lba, 1);
                ASSERT_TRUE(error == ERROR_SUCCESS || error == ERROR_DISK_FULL) << error;
                if (error == ERROR_SUCCESS) {
                    acked.Unmapped(lba);
                }
            }
            std::uint32_t page = 0;
            std::uint64_t timestamp = 0;
            const std::uint32_t flushed = engine->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp);
            ASSERT_TRUE(flushed == ERROR_SUCCESS || flushed == ERROR_DISK_FULL) << flushed;
            acked.Check(engine.operator->(), "given room back");
        }
        p = volume.On(records.FullExisting());
        p.Defrag = 1;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_FALSE(engine->GetReadonlyState());
        acked.Check(engine.operator->(), "reopened");
    }
}

// Random overwrites of a small LU write the volume's size over several
// times. The pages a recovery's log walk may need stay held from the oldest
// map dump on; on a volume too small for a whole-map flush period's pages
// the maps are dumped as often as in a capped space, so the pages freed come
// back: no write is refused (defragmentation on or off) and everything
// acknowledged reads back after a close.
TEST(FullVolume, RandomOverwritesOfASmallLuGoOnWhileTheVolumeHoldsLessThanAFlushPeriod) {
    constexpr std::uint64_t kSmallLu = 300;  // 19,200 writes: 75 MiB
    struct Case {
        bool Defrag;
        bool Dedup;
    };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "defrag " << c.Defrag << ", dedup " << c.Dedup);
        SmallVolume volume(kVolumeMiB);
        if (!volume.Mounted()) {
            GTEST_SKIP() << "needs a tmpfs of its own: mount(2) as root was refused";
        }
        const CoreTestDevice records;
        Acknowledged acked(kSmallLu);
        std::uint64_t generation = 0;
        std::vector<std::uint32_t> uids;
        TN_CORE_CREATE_PARAMETERS p = volume.On(records.FullNew(c.Dedup, kBlock, kSmallLu));
        p.Defrag = c.Defrag ? 1 : 0;
        {
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            EXPECT_EQ(ERROR_SUCCESS, FillUntilRefused(engine.operator->(), &acked, false, &generation, &uids));
            acked.Check(engine.operator->(), "written");
        }
        p = volume.On(records.FullExisting());
        p.Defrag = c.Defrag ? 1 : 0;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_FALSE(engine->GetReadonlyState());
        acked.Check(engine.operator->(), "reopened");
        const std::uint64_t g = ++generation;
        EXPECT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 7, Content(7, g).data(), 1));
    }
}

// Segment files larger than the whole volume (the default of 2048 pages a
// segment): the space must refuse (112) the write whose page the volume
// cannot hold before it is acknowledged, not let the file system fail the
// page's write, which switched the device to read-only for good.
TEST(FullVolume, SegmentFilesLargerThanTheVolumeFillToARefusalAndReopenReadWrite) {
    constexpr std::uint64_t kLu = 28000;  // more than the volume holds
    struct Case {
        std::uint32_t PageSize;
        bool Dedup;
    };
    for (const Case c : {Case{kCoreTestPage, false}, Case{kCoreTestPage, true}}) {
        SCOPED_TRACE(testing::Message() << "pages of " << c.PageSize << " bytes, dedup " << c.Dedup);
        SmallVolume volume(96);
        if (!volume.Mounted()) {
            GTEST_SKIP() << "needs a tmpfs of its own: mount(2) as root was refused";
        }
        const CoreTestDevice records;
        Acknowledged acked(kLu);
        std::uint64_t generation = 0;
        TN_CORE_CREATE_PARAMETERS p = volume.On(records.FullNew(c.Dedup, kBlock, kLu));
        p.PageSize = c.PageSize;
        p.PagesPerSuperpage = TnDefaultCreateParameters().PagesPerSuperpage;
        {
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            std::uint32_t error = ERROR_SUCCESS;
            for (std::uint64_t lba = 0; lba < kLu && error == ERROR_SUCCESS; ++lba) {
                const std::uint64_t g = ++generation;
                error = engine->MultiWrite(0, lba, Content(lba, g).data(), 1);
                if (error == ERROR_SUCCESS) {
                    acked.Wrote(lba, g);
                }
            }
            EXPECT_EQ(static_cast<std::uint32_t>(ERROR_DISK_FULL), error);
            EXPECT_FALSE(engine->GetReadonlyState());
            acked.Check(engine.operator->(), "full");
        }
        p = volume.On(records.FullExisting());
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        EXPECT_FALSE(engine->GetReadonlyState());
        acked.Check(engine.operator->(), "reopened");
        for (std::uint64_t lba = 0; lba < 1000; lba += 250) {
            ASSERT_EQ(ERROR_SUCCESS, engine->MultiUnmap(0, lba, 250)) << "LBA " << lba;
            for (std::uint64_t b = lba; b < lba + 250; ++b) {
                acked.Unmapped(b);
            }
        }
        EXPECT_EQ(ERROR_SUCCESS, WriteOnceRoomReturns(engine.operator->(), &acked, &generation));
        acked.Check(engine.operator->(), "space given back");
    }
}

// 4 MiB pages on a 96 MiB volume: the volume holds fewer pages than the
// reserve a device keeps for its close, its next open and the unmaps that
// free it, and every write and every unmap of the new device was refused.
// Such a device is not made (112, full open or create-only); on a volume
// that holds the reserve and more the same geometry works.
TEST(FullVolume, ANewDeviceWhoseVolumeCannotHoldItsReserveIsRefused) {
    constexpr std::uint64_t kLu = 28000;
    struct Case {
        std::uint32_t VolumeMiB;
        std::uint32_t PagesPerSuperpage;  // 0: the engine chooses
        bool CreateOnly;
        bool Dedup;
        std::uint32_t Expected;
    };
    const std::uint32_t whole = TnDefaultCreateParameters().PagesPerSuperpage;
    const Case cases[] = {{96, 4, false, true, ERROR_DISK_FULL},    {96, 4, true, true, ERROR_DISK_FULL},
                          {96, 0, false, false, ERROR_DISK_FULL},   {96, whole, false, true, ERROR_DISK_FULL},
                          {96, whole, false, false, ERROR_DISK_FULL}, {160, 4, false, true, ERROR_SUCCESS},
                          {160, whole, false, false, ERROR_SUCCESS}};
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.VolumeMiB << " MiB, " << c.PagesPerSuperpage
                                        << " pages a segment, create-only " << c.CreateOnly << ", dedup " << c.Dedup);
        SmallVolume volume(c.VolumeMiB);
        if (!volume.Mounted()) {
            GTEST_SKIP() << "needs a tmpfs of its own: mount(2) as root was refused";
        }
        const CoreTestDevice records;
        TN_CORE_CREATE_PARAMETERS p =
            volume.On(c.CreateOnly ? records.NewDevice(kBlock, kLu) : records.FullNew(c.Dedup, kBlock, kLu));
        p.PageSize = 0x400000;
        p.PagesPerSuperpage = c.PagesPerSuperpage;
        CoreTestEngine engine(p);
        ASSERT_EQ(c.Expected, engine.Status());
        if (c.Expected != ERROR_SUCCESS || c.CreateOnly) {
            continue;
        }
        EXPECT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 0, Content(0, 1).data(), 1));
        EXPECT_EQ(ERROR_SUCCESS, engine->MultiUnmap(0, 0, 250));
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
