// Damage to the files of a cleanly closed device: map state files and map
// dump pages changed, segment files cut or deleted. Whatever the damage, a
// read gives the block written or fails with 13 (or the open refuses with
// 13): never another block's data, and never zeros in place of data.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/service/core_service_test_support.h"
#include "engine/core/core_test_support.h"
#include "engine/core/format/page_header.h"
#include "engine/maps/lumap_format.h"
#include "engine/platform/byte_order.h"
#include "engine/platform/crc32.h"

using namespace CTarnixCoreOld;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBlock = 4096;  // also the map chunk size
constexpr std::uint64_t kBlocks = 2000;
constexpr std::uint32_t kRun = 50;
constexpr std::uint32_t kSnapshotPageUid = 2263;  // u32 UID on a snapshot's map page

Bytes Block(std::uint64_t lba) {
    Bytes block(kBlock);
    for (std::uint32_t i = 0; i < kBlock; i += 8) {
        const std::uint64_t word = (lba << 24) ^ i ^ 0xD00D;
        std::memcpy(&block[i], &word, 8);
    }
    return block;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A device whose maps live in files in its "maps" folder: the open
// records take the folder's name, which must outlive them.
class MapDirDevice {
public:
    explicit MapDirDevice(const CoreTestDevice& device)
        : m_Device(device), m_Folder(device.Dir().File("maps")), m_Wide(m_Folder.begin(), m_Folder.end()) {
        std::filesystem::create_directories(m_Folder);
    }
    const std::string& Folder() const { return m_Folder; }
    TN_CORE_CREATE_PARAMETERS New() const { return WithMaps(m_Device.FullNew(false, kBlock, kBlocks)); }
    TN_CORE_CREATE_PARAMETERS Existing(bool readOnly = false) const {
        TN_CORE_CREATE_PARAMETERS p = WithMaps(m_Device.FullExisting());
        p.ReadOnly = readOnly ? 1 : 0;
        return p;
    }

private:
    TN_CORE_CREATE_PARAMETERS WithMaps(TN_CORE_CREATE_PARAMETERS p) const {
        p.MetadataDirectory = m_Wide.c_str();
        return p;
    }
    const CoreTestDevice& m_Device;
    std::string m_Folder;
    std::wstring m_Wide;
};

// Formats the device (segments of 4 pages of 256 KiB, so the data spans
// several segment files) with `p`, writes every block of LU 0 once and
// closes it.
void WriteEveryBlockWith(const TN_CORE_CREATE_PARAMETERS& p) {
    CoreTestEngine engine(p);
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    Bytes run(std::size_t{kRun} * kBlock);
    for (std::uint64_t lba = 0; lba < kBlocks; lba += kRun) {
        for (std::uint32_t b = 0; b < kRun; ++b) {
            const Bytes block = Block(lba + b);
            std::memcpy(&run[std::size_t{b} * kBlock], block.data(), kBlock);
        }
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, run.data(), kRun));
    }
}

void WriteEveryBlock(const CoreTestDevice& device, bool dedup = false) {
    WriteEveryBlockWith(device.FullNew(dedup, kBlock, kBlocks));
}

// Every block of LU 0 read one by one.
struct ReadBack {
    std::uint64_t Right = 0;
    std::uint64_t Refused = 0;  // 13
    std::uint64_t Wrong = 0;    // status 0, other data
    std::uint32_t OtherCode = 0;

    explicit ReadBack(CoreTestEngine& engine) {
        Bytes block(kBlock);
        for (std::uint64_t lba = 0; lba < kBlocks; ++lba) {
            const std::uint32_t status = engine->MultiRead(0, lba, block.data(), 1);
            if (status == ERROR_SUCCESS) {
                (block == Block(lba) ? Right : Wrong) += 1;
            } else if (status == ERROR_INVALID_DATA) {
                ++Refused;
            } else {
                OtherCode = status;
            }
        }
    }
    std::string Text() const {
        return "right " + std::to_string(Right) + ", refused " + std::to_string(Refused) + ", wrong " +
               std::to_string(Wrong) + ", other code " + std::to_string(OtherCode);
    }
};

// A state file's first chunk: its slot (u32 at 52) times the chunk size.
std::uint64_t FirstChunkOffset(const Bytes& file) {
    return file.size() < 56 ? 0 : std::uint64_t{TnLoadLe32(file.data() + 52)} * kBlock;
}

// Seals a state file again as its writer does (the chunks in file order,
// the header area, the seal's first 12 bytes): damage no checksum sees.
void ResealStateFile(Bytes& file) {
    const std::uint32_t chunks = TnLoadLe32(file.data() + 40);
    const std::uint64_t header = (52 + 4ull * chunks + kBlock - 1) / kBlock * kBlock;
    std::uint8_t* seal = file.data() + header;
    const std::uint32_t saved = TnLoadLe32(seal + 8);
    std::uint32_t crc = TnCrc32(file.data() + header + kBlock, saved * kBlock);
    crc = TnCrc32Update(crc, file.data(), static_cast<std::uint32_t>(header));
    TnStoreLe32(seal + 12, TnCrc32Update(crc, seal, 12));
}

// Flips bit 0 of byte `offset` of page `page` in its segment file (segments
// of 4 pages; a segment file's page p lies at (p + 1) x page size).
void FlipPageByte(const CoreTestDevice& device, std::uint32_t page, std::uint32_t offset) {
    const std::uint32_t segment = page / 4;
    const std::string path =
        device.Dir().File(segment == 0 ? std::string("dev.tnsp") : "dev_" + std::to_string(segment) + ".tnspx");
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    const std::streamoff at = static_cast<std::streamoff>((page % 4 + 1)) * kCoreTestPage + offset;
    char byte = 0;
    file.seekg(at);
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 1);
    file.seekp(at);
    file.write(&byte, 1);
    ASSERT_TRUE(file.good()) << path;
}

// The device's LU-map dump pages.
std::vector<std::uint32_t> LUMapDumpPages(const CoreTestDevice& device) {
    std::vector<std::uint32_t> pages;
    device.WithSpace([&](CTarnixSpace* space) {
        Bytes header(kBlock);
        for (std::uint32_t page = 2; page < 4096; ++page) {
            if (space->ReadPage(page, header.data(), kBlock, 0, kBlock, 0) == ERROR_SUCCESS &&
                TnLoadLe64(header.data()) == TN_PAGE_COOKIE_MAP && header[TnPageHeader::kType] == TN_PAGE_TYPE_LU_MAP) {
                pages.push_back(page);
            }
        }
    });
    return pages;
}

// A map state file whose entries were changed after it was written is not
// loaded: the map comes back from the log, whole.
TEST(CoreDamage, AStateFileThatDoesNotMatchItsSealIsRebuiltFromTheLog) {
    struct Case {
        const char* File;
        std::uint32_t EntrySize;
        std::uint32_t Field;  // the byte of each entry changed: a VLBA, or a block slot
    };
    const Case cases[] = {{"dev.000.tnlumap", 6, 0}, {"dev.tnvmap", 12, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File);
        const CoreTestDevice device;
        WriteEveryBlock(device);
        const std::string path = device.Dir().File(c.File);
        Bytes file = ReadFile(path);
        const std::uint64_t chunk = FirstChunkOffset(file);
        ASSERT_NE(0u, chunk);
        ASSERT_LE(chunk + kBlock, file.size());
        for (std::uint32_t entry = 1; entry <= 40; ++entry) {
            file[chunk + entry * c.EntrySize + c.Field] ^= 1;  // each names a neighbour's block
        }
        WriteFile(path, file);
        CoreTestEngine engine(device.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const ReadBack read(engine);
        EXPECT_EQ(kBlocks, read.Right) << read.Text();
    }
}

// The first written chunk of a map file of the map directory: the place of
// the first table entry whose written byte is 1 (table at 4096, 9 bytes an
// entry: u64 place, written byte).
std::uint64_t FirstWrittenMapChunk(const Bytes& file) {
    const std::uint32_t chunks = file.size() < 28 ? 0 : TnLoadLe32(file.data() + 24);
    for (std::uint64_t at = 4096; at + 9 <= file.size() && at < 4096 + 9ull * chunks; at += 9) {
        if (file[at + 8] == 1) {
            return TnLoadLe64(file.data() + at);
        }
    }
    return 0;
}

// With a map directory the maps live in files there; a file whose chunk
// bytes were changed after its save is not taken: the map comes back from
// the log, whole.
TEST(CoreDamage, AMapFileWhoseChunksChangedIsRebuiltFromTheLog) {
    struct Case {
        const char* File;
        std::uint32_t EntrySize;
        std::uint32_t Field;  // the byte of each entry changed: a VLBA, or a block slot
    };
    const Case cases[] = {{"dev_0_0.tnmap", 6, 0}, {"dev_65535_0.tnmap", 12, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File);
        const CoreTestDevice device;
        const MapDirDevice maps(device);
        WriteEveryBlockWith(maps.New());
        const std::string path = maps.Folder() + "/" + c.File;
        Bytes file = ReadFile(path);
        const std::uint64_t chunk = FirstWrittenMapChunk(file);
        ASSERT_NE(0u, chunk);
        ASSERT_LE(chunk + kBlock, file.size());
        for (std::uint32_t entry = 1; entry <= 40; ++entry) {
            file[chunk + entry * c.EntrySize + c.Field] ^= 1;  // each names a neighbour's block
        }
        WriteFile(path, file);
        CoreTestEngine engine(maps.Existing());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const ReadBack read(engine);
        EXPECT_EQ(kBlocks, read.Right) << read.Text();
    }
}

// A segment file that holds pages in use, gone or cut: the open refuses the
// device (13), a read-only open reads what is left and refuses the rest
// (13, not 87), and the check finds it.
TEST(CoreDamage, ASegmentFileMissingOrCutIsDamage) {
    struct Case {
        const char* Name;
        std::function<void(const std::string&)> Damage;
    };
    const Case cases[] = {
        {"deleted", [](const std::string& path) { std::filesystem::remove(path); }},
        {"cut to nothing", [](const std::string& path) { std::filesystem::resize_file(path, 0); }},
        {"cut in half",
         [](const std::string& path) { std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const CoreTestDevice device;
        WriteEveryBlock(device);
        const std::string path = device.Dir().File("dev_3.tnspx");
        ASSERT_TRUE(std::filesystem::exists(path));
        c.Damage(path);
        const CheckOutcome check = RunCheck(device);
        EXPECT_FALSE(check.Sound()) << Describe(check);
        {
            TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
            p.ReadOnly = 1;
            CoreTestEngine engine(p);
            ASSERT_EQ(ERROR_SUCCESS, engine.Status());
            const ReadBack read(engine);
            EXPECT_EQ(0u, read.Wrong) << read.Text();
            EXPECT_EQ(0u, read.OtherCode) << read.Text();
            EXPECT_NE(0u, read.Refused) << read.Text();
        }
        CoreTestEngine engine(device.FullExisting());
        EXPECT_EQ(ERROR_INVALID_DATA, engine.Status());
    }
}

// A device opened and closed again without a write keeps no saved state of
// its map files: the next open takes every map chunk from the log pages
// that hold it. Whether the maps live in state files or in a map
// directory, the newest data pages' segment file gone or cut, or the last
// data page's header damaged, is refused (13) by a read-write open; a
// read-only open never serves zeros or other data for what they held.
TEST(CoreDamage, TheNewestDataPagesLostOrDamagedAreDamageWhereverTheMapsLive) {
    struct Case {
        const char* Name;
        std::function<void(const CoreTestDevice&, std::uint32_t lastDataPage)> Damage;
        bool DataLost;  // else only the header is damaged: the blocks may still read back right
    };
    const auto segmentFile = [](const CoreTestDevice& device, std::uint32_t page) {
        return device.Dir().File("dev_" + std::to_string(page / 4) + ".tnspx");
    };
    const Case cases[] = {
        {"its segment file deleted",
         [&](const CoreTestDevice& device, std::uint32_t page) { std::filesystem::remove(segmentFile(device, page)); },
         true},
        {"its segment file cut to nothing",
         [&](const CoreTestDevice& device, std::uint32_t page) {
             std::filesystem::resize_file(segmentFile(device, page), 0);
         },
         true},
        {"a bit of its header flipped",
         [](const CoreTestDevice& device, std::uint32_t page) { FlipPageByte(device, page, TnPageHeader::kCrc + 3); },
         false},
    };
    for (const bool mapDir : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (mapDir ? ", maps in files" : ", state files"));
            const CoreTestDevice device;
            const MapDirDevice maps(device);
            WriteEveryBlockWith(mapDir ? maps.New() : device.FullNew(false, kBlock, kBlocks));
            {
                CoreTestEngine looked(mapDir ? maps.Existing() : device.FullExisting());
                ASSERT_EQ(ERROR_SUCCESS, looked.Status());
            }
            const std::uint32_t last = NewestSuperblock(device).State.LastDataPage;
            ASSERT_GE(last, 4u);
            c.Damage(device, last);
            {
                CoreTestEngine engine(mapDir ? maps.Existing(true) : [&] {
                    TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
                    p.ReadOnly = 1;
                    return p;
                }());
                if (engine.Status() == ERROR_SUCCESS) {
                    const ReadBack read(engine);
                    EXPECT_EQ(0u, read.Wrong) << read.Text();
                    EXPECT_EQ(0u, read.OtherCode) << read.Text();
                } else {
                    EXPECT_EQ(ERROR_INVALID_DATA, engine.Status());
                }
            }
            CoreTestEngine engine(mapDir ? maps.Existing() : device.FullExisting());
            if (c.DataLost || engine.Status() != ERROR_SUCCESS) {
                EXPECT_EQ(ERROR_INVALID_DATA, engine.Status());
            } else {
                const ReadBack read(engine);
                EXPECT_EQ(kBlocks, read.Right) << read.Text();
            }
        }
    }
}

// Files the open needs before any map, cut or gone: the open refuses with
// 13, the code of stored damage, whichever read finds it first.
TEST(CoreDamage, FilesTheOpenNeedsFirstMissingOrCutAre13) {
    struct Case {
        const char* Name;
        std::function<void(const CoreTestDevice&)> Damage;
    };
    const auto cut = [](const CoreTestDevice& device, std::uint64_t size) {
        std::filesystem::resize_file(device.Dir().File("dev.tnsp"), size);
    };
    const Case cases[] = {
        {"the segment of the last LU list deleted",
         [](const CoreTestDevice& device) {
             const std::uint32_t page = NewestSuperblock(device).State.LastLUListAddress.PageIndex;
             ASSERT_GE(page, 4u);
             std::filesystem::remove(device.Dir().File("dev_" + std::to_string(page / 4) + ".tnspx"));
         }},
        {"segment 0 cut inside its header", [&](const CoreTestDevice& device) { cut(device, 20); }},
        {"segment 0 cut before its settings", [&](const CoreTestDevice& device) { cut(device, kCoreTestPage); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const CoreTestDevice device;
        WriteEveryBlock(device);
        c.Damage(device);
        CoreTestEngine engine(device.FullExisting());
        EXPECT_EQ(ERROR_INVALID_DATA, engine.Status());
    }
}

// The hash database's dump is a cache of the maps: when the segment file
// that holds its last pages is gone, the open builds the database from the
// maps and every block reads as written.
TEST(CoreDamage, AHashDatabaseDumpMissingItsSegmentFileIsRebuilt) {
    const CoreTestDevice device;
    WriteEveryBlock(device, true);
    const TN_CORE_SUPERBLOCK sb = NewestSuperblock(device);
    const std::uint32_t first = sb.State.LastHashDBPage;
    ASSERT_NE(0u, sb.State.HashDBPages);
    const std::uint32_t segment = (first + sb.State.HashDBPages - 1) / 4;
    // The dump is written last at the close: that segment holds only its pages.
    ASSERT_GE(segment * 4, first);
    std::filesystem::remove(device.Dir().File("dev_" + std::to_string(segment) + ".tnspx"));
    CoreTestEngine engine(device.FullExisting());
    ASSERT_EQ(ERROR_SUCCESS, engine.Status());
    const ReadBack read(engine);
    EXPECT_EQ(kBlocks, read.Right) << read.Text();
}

// The open takes an LU map's dump only when its pieces match their CRC: a
// changed chunk record would leave that chunk out, its blocks read as zeros.
TEST(CoreDamage, ADamagedLUMapDumpIsRefusedNotTakenAsAnEmptyMap) {
    const CoreTestDevice device;
    WriteEveryBlock(device);
    const std::vector<std::uint32_t> pages = LUMapDumpPages(device);
    ASSERT_FALSE(pages.empty());
    for (const std::uint32_t page : pages) {
        const std::uint32_t piece = TnLoadLe32(device.ReadPage(page).data() + TnPageHeader::kDumpDataOffset) * kBlock;
        FlipPageByte(device, page, piece + Tarnix::kLuMapDumpHeaderSize);  // the first record's chunk number
    }
    CoreTestEngine engine(device.FullExisting());
    EXPECT_EQ(ERROR_INVALID_DATA, engine.Status());
    if (engine.Status() == ERROR_SUCCESS) {
        const ReadBack read(engine);
        EXPECT_EQ(0u, read.Wrong) << read.Text();
    }
}

// An LU's map takes the blocks it did not change since its snapshot from the
// snapshot's map: a snapshot whose map page is damaged refuses the open,
// rather than being left out of the list.
TEST(CoreDamage, ASnapshotWhoseMapPageIsDamagedRefusesTheOpen) {
    const CoreTestDevice device;
    WriteEveryBlock(device);
    std::uint32_t uid = 0;
    {
        CoreTestEngine engine(device.FullExisting());
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        ASSERT_EQ(ERROR_SUCCESS, engine->CreateSnapshot(0, "s", 1, nullptr, 0, &uid));
        Bytes run(std::size_t{kRun} * kBlock);
        for (std::uint32_t b = 0; b < kRun; ++b) {
            const Bytes block = Block(b);
            std::memcpy(&run[std::size_t{b} * kBlock], block.data(), kBlock);
        }
        ASSERT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, 0, run.data(), kRun));  // the same data, new entries
    }
    std::uint32_t snapshotPage = 0;
    for (const std::uint32_t page : LUMapDumpPages(device)) {
        if (TnLoadLe32(device.ReadPage(page).data() + kSnapshotPageUid) == uid) {
            snapshotPage = page;
        }
    }
    ASSERT_NE(0u, snapshotPage);
    FlipPageByte(device, snapshotPage, TnPageHeader::kSSListTimestamp);
    CoreTestEngine engine(device.FullExisting());
    EXPECT_EQ(ERROR_INVALID_DATA, engine.Status());
    if (engine.Status() == ERROR_SUCCESS) {
        const ReadBack read(engine);
        EXPECT_EQ(0u, read.Wrong) << read.Text();
    }
}

// A virtual-map entry that names a page the space has never had (damage no
// checksum caught) is stored damage: the open refuses with 13, a read-only
// open fails those reads with 13.
TEST(CoreDamage, AMapEntryNamingNoPageIs13) {
    const CoreTestDevice device;
    WriteEveryBlock(device);
    const std::string path = device.Dir().File("dev.tnvmap");
    Bytes file = ReadFile(path);
    const std::uint64_t chunk = FirstChunkOffset(file);
    ASSERT_NE(0u, chunk);
    for (std::uint32_t vlba = 1; vlba <= 8; ++vlba) {
        TnStoreLe32(file.data() + chunk + vlba * 12, 0x00FFFFF0);
    }
    ResealStateFile(file);
    WriteFile(path, file);
    {
        TN_CORE_CREATE_PARAMETERS p = device.FullExisting();
        p.ReadOnly = 1;
        CoreTestEngine engine(p);
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        const ReadBack read(engine);
        EXPECT_NE(0u, read.Refused) << read.Text();  // the LBAs of those VLBAs
        EXPECT_EQ(kBlocks, read.Right + read.Refused) << read.Text();
        EXPECT_EQ(0u, read.Wrong) << read.Text();
    }
    CoreTestEngine engine(device.FullExisting());
    EXPECT_EQ(ERROR_INVALID_DATA, engine.Status());
}

}  // namespace
