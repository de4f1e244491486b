/*
 * Reads a device's root from its files and describes it in words, with the engine's own decoders
 * and a read-only space rather than a running engine. ReadDeviceRoot opens the space, decodes the
 * device header on page 1, validates both superblock copies and picks one. It then loads the LU
 * list, and converts a previous-layout superblock into the current shape. RootFaults,
 * SegmentFileFaults and PageByteInFile combine that root with the segment files' own headers to
 * name faults by file and byte offset. PrintDeviceRoot prints the root, and EngineRefusals filters
 * the error lines of the engine's log.
 */
#include "device_info.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>

#include "engine/core/core_parameters.h"
#include "engine/core/format/device_geometry.h"
#include "engine/space/segment_file_header.h"
#include "engine/space/space_segmented.h"

namespace StorageHost {

namespace {

using namespace CTarnixCoreOld;
namespace fs = std::filesystem;

// Segment 0's file holds its header area, then page 0, then page 1, each a
// page long: page 1 starts two pages into the file.
constexpr std::uint64_t kPageOneInFile = 2;

// Lets SpacePtr delete the space when ReadDeviceRoot returns, on every path.
struct SpaceDelete {
    void operator()(CTarnixSpace* space) const { delete space; }
};
using SpacePtr = std::unique_ptr<CTarnixSpace, SpaceDelete>;

// The device's opening record with ReadOnly set is turned into space parameters. `out` takes
// whatever CreateInstance produced, and null when it was not called.
std::uint32_t OpenReadOnly(const HostDevice& device, SpacePtr* out) {
    TN_CORE_CREATE_PARAMETERS p = device.Existing();
    p.ReadOnly = 1;
    TN_SPACE_PARAMETERS params;
    const std::uint64_t source = 0;
    std::uint32_t error = TnFillSpaceParameters(p, &source, &params);
    CTarnixSpace* space = nullptr;
    if (error == ERROR_SUCCESS) {
        error = CTarnixSpaceSegmented::CreateInstance(&params, &space);
    }
    out->reset(space);
    return error;
}

std::uint32_t ReadLUList(CTarnixSpace* space, const DeviceRoot& root, std::vector<TN_CORE_LU_LIST_RECORD>* out) {
    // The address and block count come from the superblock in use.
    const PAGE_ADDRESS address = root.Superblock.State.LastLUListAddress;
    const std::uint32_t blocks = root.Superblock.State.LastLUListBlocks;
    const std::uint32_t blockSize = root.Header.BlockSize;
    // A root without an LU list (no page or no blocks) yields an empty list and success.
    if (address.PageIndex == 0 || blocks == 0) {
        out->clear();
        return ERROR_SUCCESS;
    }
    // The list must lie within one page. With 4096-byte blocks and 262144-byte pages (64 blocks),
    // slot 62 with 3 blocks needs 65 × 4096 bytes and is refused. The sum is taken in 64 bits, so
    // a large count cannot wrap.
    if ((std::uint64_t{address.Slot} + blocks) * blockSize > space->PageSize()) {
        return ERROR_INVALID_DATA;
    }
    std::vector<std::uint8_t> list(std::size_t{blocks} * blockSize);
    const std::uint32_t error = space->ReadPage(address.PageIndex, list.data(), static_cast<std::uint32_t>(list.size()),
                                                address.Slot * blockSize, static_cast<std::uint32_t>(list.size()), 0);
    // A failed read returns its code; otherwise the decoder fills `out` and its answer is
    // returned.
    return error != ERROR_SUCCESS ? error : TnDecodeLUList(list.data(), static_cast<std::uint32_t>(list.size()), out);
}

std::string Hex(std::uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << value;
    return text.str();
}

// Divides by 1024 up to TiB (unit < 4 keeps the index inside kUnits) and prints four significant
// digits. For example, 1536 gives "1.5 KiB" and 5000000000 gives "4.657 GiB".
std::string Bytes(std::uint64_t bytes) {
    static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    std::ostringstream text;
    text << std::setprecision(4) << value << ' ' << kUnits[unit];
    return text.str();
}

// Page 0 means none was recorded.
std::string PageAndTime(std::uint32_t page, std::uint64_t timestamp) {
    return page == 0 ? std::string("none") : "page " + std::to_string(page) + ", time stamp " + std::to_string(timestamp);
}

}  // namespace

std::uint32_t ReadDeviceRoot(const HostDevice& device, DeviceRoot* out) {
    *out = DeviceRoot{};
    SpacePtr space;
    std::uint32_t error = OpenReadOnly(device, &space);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::vector<std::uint8_t> page(space->PageSize());
    // Page 1 holds the device header and both superblock copies, and it is read whole.
    error = space->ReadPage(1, page.data(), space->PageSize(), 0, space->PageSize(), 0);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    DeviceRoot& root = *out;
    root.Header = TN_CORE_DEVICE_HEADER::Decode(page.data());
    const std::uint16_t version = root.Header.CoreVersion;
    // Only the current and previous layouts are read. A zero block size is rejected here, which
    // the division by BlockSize in PrintDeviceRoot relies on.
    if (root.Header.Tag != TN_DEVICE_HEADER_TAG || root.Header.BlockSize == 0 ||
        (version != TN_CORE_VERSION_CURRENT && version != TN_CORE_VERSION_PREVIOUS)) {
        return ERROR_INVALID_DATA;
    }
    root.HeaderRead = true;
    const std::uint32_t copyBytes = TnSuperblockCopyBytes(version, root.Header.BlockSize);
    for (int i = 0; i < 2; ++i) {
        const std::uint64_t offset = root.Header.SuperblockOffset[i];
        // A copy whose stated offset would run past the page is invalid without being decoded.
        // Otherwise its consistency check also fills its time stamp.
        root.Valid[i] = offset + copyBytes <= page.size() &&
                        CheckSuperblockConsistency(page.data() + offset, version, &root.Timestamps[i]);
    }
    root.Chosen = TnChooseSuperblock(root.Valid[0], root.Timestamps[0], root.Valid[1], root.Timestamps[1], false);
    // With no valid copy, HeaderRead and the validity flags stay set, so RootFaults can still
    // report both copies.
    if (root.Chosen < 0) {
        return ERROR_INVALID_DATA;
    }
    const std::uint8_t* chosen = page.data() + root.Header.SuperblockOffset[root.Chosen];
    // The current layout keeps the LUs in a list at the address the superblock names, read through
    // the space. The previous layout holds them in the superblock itself.
    if (version == TN_CORE_VERSION_CURRENT) {
        root.Superblock = TN_CORE_SUPERBLOCK::Decode(chosen);
        error = ReadLUList(space.get(), root, &root.LUs);
    } else {
        // The previous layout's log part becomes Superblock, and the virtual-entry count comes
        // from the header. Each of the TN_SUPERBLOCK_V9_LU_ENTRIES slots with a non-zero size
        // becomes one LU record, numbered by its slot.
        error = TN_CORE_SUPERBLOCK_V9::Decode(chosen, &root.SuperblockV9);
        root.Superblock = root.SuperblockV9.Log;
        root.Superblock.State.VMapEntries = root.Header.VirtualEntries;
        for (std::uint32_t lun = 0; lun < TN_SUPERBLOCK_V9_LU_ENTRIES; ++lun) {
            const TN_CORE_V9_LU_ENTRY& lu = root.SuperblockV9.LUs[lun];
            if (lu.SizeInBlocks != 0) {
                root.LUs.push_back({lun, 0, lu.SizeInBlocks, lu.MapPage, lu.MapTimestamp});
            }
        }
    }
    return error;
}

std::string SuperblockCopyPlace(const DeviceRoot& root, int copy, const std::string& prefix) {
    const std::uint64_t offset = root.Header.SuperblockOffset[copy];
    // Page 1 starts two pages into segment 0's file. With 262144-byte pages, a copy at byte 4096
    // of page 1 lies at byte 528384 of the file.
    return "byte " + std::to_string(offset) + " of page 1 (byte " +
           std::to_string(kPageOneInFile * root.Header.PageSize + offset) + " of " + prefix + ".tnsp)";
}

std::vector<std::string> RootFaults(const DeviceRoot& root, const std::string& prefix) {
    std::vector<std::string> faults;
    if (!root.HeaderRead) {
        faults.push_back("page 1 of " + prefix + ".tnsp (from byte " + std::to_string(kPageOneInFile) +
                         " x the page size) holds no device header this library reads");
        return faults;
    }
    for (int i = 0; i < 2; ++i) {
        if (!root.Valid[i]) {
            faults.push_back("superblock copy " + std::to_string(i + 1) + " at " + SuperblockCopyPlace(root, i, prefix) +
                             " is damaged (its check sum or fields are wrong)");
        }
    }
    // The fallback is reported in addition to the damaged copy, because the copy in use may lack
    // later writes.
    if (root.Chosen >= 0 && (!root.Valid[0] || !root.Valid[1])) {
        faults.push_back("the device falls back on superblock copy " + std::to_string(root.Chosen + 1) +
                         " (time stamp " + std::to_string(root.Timestamps[root.Chosen]) +
                         "): what was written after that copy's last update may be missing");
    }
    if (root.Chosen < 0) {
        faults.push_back("no superblock copy is valid: the device cannot be opened");
    }
    return faults;
}

namespace {

// The header of the segment file at `path`; false when it does not read.
bool ReadSegmentHeader(const fs::path& path, TN_SUPERPAGE* header) {
    // A file shorter than the header area fails the gcount test, and an area that does not decode
    // fails the decode; either way the answer is false.
    std::uint8_t area[TN_SUPERPAGE_AREA_SIZE] = {};
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(area), sizeof(area));
    return file.gcount() == static_cast<std::streamsize>(sizeof(area)) && TnDecodeSuperPage(area, header) == 0;
}

}  // namespace

namespace {

std::string SegmentFileName(const std::string& prefix, std::uint32_t segment) {
    // Segment 0 is "<prefix>.tnsp" and segment k > 0 is "<prefix>_k.tnspx". For example, prefix
    // dev and segment 3 give dev_3.tnspx.
    return segment == 0 ? prefix + ".tnsp" : prefix + "_" + std::to_string(segment) + ".tnspx";
}

// The segment file holding the log's last page the superblock in use names,
// when it is gone: the open starts there.
std::vector<std::string> MissingLastPageFile(const std::string& directory, const std::string& prefix,
                                             const DeviceRoot& root) {
    TN_SUPERPAGE header;
    // With no superblock in use, nothing written, or segment 0's header unreadable, no file can be
    // named and the list is empty.
    const std::uint32_t last = root.Chosen >= 0 ? root.Superblock.LastPageWritten : 0;
    if (last == 0 || !ReadSegmentHeader(fs::path(directory) / (prefix + ".tnsp"), &header) || header.Pages == 0) {
        return {};
    }
    // Pages per segment come from segment 0's header. With 4 pages per segment, page 9 lies in
    // segment 2, that is dev_2.tnspx.
    const std::string name = SegmentFileName(prefix, last / header.Pages);
    std::error_code error;
    // exists answers false when it cannot tell, so such a file is reported missing.
    if (fs::exists(fs::path(directory) / name, error)) {
        return {};
    }
    return {name + " is missing: it holds page " + std::to_string(last) +
            ", the last page written that the superblock in use names"};
}

}  // namespace

std::string PageByteInFile(const std::string& directory, const std::string& prefix, std::uint32_t page,
                           std::uint64_t offsetInPage) {
    // Every segment file holds as many pages as segment 0's header says,
    // each behind the file's header area: segment k's first page is k x that.
    TN_SUPERPAGE header;
    if (!ReadSegmentHeader(fs::path(directory) / (prefix + ".tnsp"), &header) || header.Pages == 0) {
        return {};
    }
    // The +1 skips the file's header area. With 4 pages of 262144 bytes per segment, page 6 at
    // offset 0 lies at (6 mod 4 + 1) × 262144 = 786432 in dev_1.tnspx.
    const std::uint64_t offset = (std::uint64_t{page % header.Pages} + 1) * header.PageSize + offsetInPage;
    return "byte " + std::to_string(offset) + " of " + SegmentFileName(prefix, page / header.Pages);
}

std::vector<std::string> SegmentFileFaults(const std::string& directory, const std::string& prefix,
                                           const DeviceRoot& root) {
    std::vector<std::string> faults = MissingLastPageFile(directory, prefix, root);
    std::error_code error;
    // An unreadable directory sets `error`, and the loop runs zero times.
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        // Matches "<prefix>.tnsp" and any "<prefix>_….tnspx". The length test keeps a name shorter
        // than the suffix from being compared out of range.
        const bool segment = name == prefix + ".tnsp" ||
                             (name.rfind(prefix + "_", 0) == 0 && name.size() > 6 &&
                              name.compare(name.size() - 6, 6, ".tnspx") == 0);
        if (!segment) {
            continue;
        }
        const std::uint64_t size = fs::file_size(entry.path(), error);
        TN_SUPERPAGE header;
        if (!ReadSegmentHeader(entry.path(), &header)) {
            faults.push_back(name + ": its header (bytes 0 to " + std::to_string(TN_SUPERPAGE_AREA_SIZE - 1) +
                             ") is damaged or missing; the file is " + std::to_string(size) + " bytes");
            continue;
        }
        const std::uint64_t whole = (std::uint64_t{header.Pages} + 1) * header.PageSize;
        // Segment 0 is exempt from the length test. Any other file shorter than its header area
        // plus all its pages is reported as cut.
        if (name != prefix + ".tnsp" && size < whole) {
            // firstLost counts the whole pages kept after the header area. With 4 pages of 262144
            // bytes (1310720 in all), a file of 786432 bytes keeps 2, so pages 3 to 4 are reported
            // lost. A file no longer than the header area loses all its pages.
            const std::uint64_t firstLost = size <= header.PageSize ? 0 : (size - header.PageSize) / header.PageSize;
            faults.push_back(name + ": " + std::to_string(size) + " bytes, but its header says " +
                             std::to_string(header.Pages) + " pages of " + std::to_string(header.PageSize) +
                             " bytes (" + std::to_string(whole) + " bytes): the file was cut at byte " +
                             std::to_string(size) + ": pages " + std::to_string(firstLost + 1) + " to " +
                             std::to_string(header.Pages) + " of the file are lost");
        }
    }
    // Sorting gives the same order whatever order the directory lists its files in.
    std::sort(faults.begin(), faults.end());
    return faults;
}

void PrintDeviceRoot(const DeviceRoot& root, std::ostream& out) {
    // Without a decoded header there is no block size, copy offset or superblock to print.
    if (!root.HeaderRead) {
        out << "Header\n  not readable: page 1 holds no device header this library reads\n";
        return;
    }
    const TN_CORE_DEVICE_HEADER& h = root.Header;
    out << "Header\n"
        << "  device id            " << Hex(h.DeviceId) << "\n"
        << "  core version         " << h.CoreVersion
        << (h.CoreVersion == TN_CORE_VERSION_PREVIOUS ? " (previous layout, upgraded at the first read-write open)" : "")
        << "\n"
        << "  library version      " << h.LibraryVersion << "\n"
        << "  block size           " << h.BlockSize << " bytes\n"
        << "  page size            " << h.PageSize << " bytes (" << h.PageSize / h.BlockSize << " blocks)\n"
        << "  map chunk size       " << h.MapChunkSize << " bytes\n"
        << "  deduplication        "
        << (h.DDStatus == TN_DD_STATUS_ENABLED ? "enabled" : h.DDStatus == TN_DD_STATUS_DISABLED ? "disabled" : "unset")
        << "\n";
    out << "Superblock copies\n";
    for (int i = 0; i < 2; ++i) {
        out << "  copy " << i + 1 << " at byte " << h.SuperblockOffset[i] << " of page 1: "
            << (root.Valid[i] ? "valid, time stamp " + std::to_string(root.Timestamps[i]) : std::string("DAMAGED"))
            << (root.Chosen == i ? "  <- used" : "") << "\n";
    }
    // Without a copy in use there is no superblock or LU list to print.
    if (root.Chosen < 0) {
        out << "Superblock in use\n  none: no copy is valid\n";
        return;
    }
    const TN_CORE_SUPERBLOCK& sb = root.Superblock;
    const TN_CORE_LOG_STATE& s = sb.State;
    out << "Superblock in use\n"
        << "  time stamp           " << sb.Timestamp << "\n"
        << "  first log page       " << s.FirstPageIndex << "\n"
        << "  next page            " << sb.NextPageIndex << "\n"
        << "  last page written    " << (sb.LastPageWritten == 0 ? std::string("none") : std::to_string(sb.LastPageWritten))
        << "\n"
        << "  last data page       " << PageAndTime(s.LastDataPage, s.LastDataPageTimestamp) << "\n"
        << "  virtual entries      " << s.VMapEntries << "\n"
        << "  virtual map dump     " << PageAndTime(s.LastVMapDumpPage, s.LastVMapDumpTimestamp) << "\n"
        << "  page map dump        " << PageAndTime(s.LastPageMapPage, s.LastPageMapTimestamp) << "\n"
        << "  hash database dump   " << PageAndTime(s.LastHashDBPage, s.HashDBTimestamp) << "\n"
        << "  snapshot list        "
        << (s.LastSSListAddress.PageIndex == 0
                ? std::string("none")
                : "page " + std::to_string(s.LastSSListAddress.PageIndex) + " block " +
                      std::to_string(s.LastSSListAddress.Slot) + ", " + std::to_string(s.LastSSListBlocks) + " block(s)")
        << "\n"
        << "  LU list              "
        << (s.LastLUListAddress.PageIndex == 0
                ? std::string("none")
                : "page " + std::to_string(s.LastLUListAddress.PageIndex) + " block " +
                      std::to_string(s.LastLUListAddress.Slot) + ", " + std::to_string(s.LastLUListBlocks) +
                      " block(s), time stamp " + std::to_string(s.LastLUListTimestamp))
        << "\n";
    out << "LUs\n";
    if (root.LUs.empty()) {
        out << "  none\n";
    }
    for (const TN_CORE_LU_LIST_RECORD& lu : root.LUs) {
        // Each size in blocks is turned into bytes with the header's block size and shown through
        // Bytes.
        out << "  LU " << lu.Lun << ": " << lu.SizeInBlocks << " blocks (" << Bytes(lu.SizeInBlocks * h.BlockSize)
            << "), id " << Hex(lu.LuId) << ", map dump " << PageAndTime(lu.MapPage, lu.MapTimestamp) << "\n";
    }
}

namespace {

// The highest N of the segment files "<prefix>_N.tnspx" in `directory`
// (0: segment 0 alone).
std::uint32_t LastSegmentFile(const std::string& directory, const std::string& prefix) {
    std::uint32_t last = 0;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        // sscanf returns 1 whether or not ".tnspx" follows the number, and 2 if anything follows
        // it. The rebuilt-name test then rejects leading zeros, signs, spaces and wrong suffixes.
        // For example, "dev_07.tnspx" reads 7 but is not "dev_7.tnspx", so it is skipped.
        unsigned number = 0;
        char end = 0;
        if (name.rfind(prefix + "_", 0) == 0 &&
            std::sscanf(name.c_str() + prefix.size() + 1, "%u.tnspx%c", &number, &end) == 1 &&
            name == prefix + "_" + std::to_string(number) + ".tnspx") {
            last = std::max(last, std::uint32_t{number});
        }
    }
    return last;
}

// "Page 48 lies in segment 6, whose file is missing or damaged!" for a page
// from `logEnd` on in a segment past the last file.
bool PastTheSpace(const std::string& words, std::uint32_t logEnd, std::uint32_t lastSegment) {
    unsigned page = 0;
    unsigned segment = 0;
    // Both numbers must be read. A line counts only when its page is at or past the log's end and
    // its segment lies beyond the highest file present. For example, with logEnd 40 and files up
    // to segment 5, "Page 48 lies in segment 6, …" matches and is dropped.
    return std::sscanf(words.c_str(), "Page %u lies in segment %u, whose file is missing", &page, &segment) == 2 &&
           page >= logEnd && segment > lastSegment;
}

}  // namespace

std::vector<std::string> EngineRefusals(const EngineLog& log, const DeviceRoot& root, const std::string& directory,
                                        const std::string& prefix, std::size_t most) {
    const std::uint32_t lastSegment = LastSegmentFile(directory, prefix);
    // Without a superblock in use no page is known to lie past the log's end.
    const std::uint32_t logEnd = root.Chosen >= 0 ? root.Superblock.NextPageIndex : ~0u;
    std::vector<std::string> refusals;
    // Dropped lines do not count toward `most`; the result holds at most `most` lines.
    for (const std::string& words : log.Errors(most + 1)) {  // lines alike count once: one past the end at most
        if (!PastTheSpace(words, logEnd, lastSegment) && refusals.size() < most) {
            refusals.push_back(words);
        }
    }
    return refusals;
}

}  // namespace StorageHost
