/*
 * Works out which block sizes, page sizes and device sizes the engine accepts for a new device by
 * calling the engine's own checks, and words each refusal together with the allowed values.
 * GeometryProblem checks the block size, then finds the smallest accepted page by stepping through
 * aligned candidates. SizeRange derives the largest LU 0 from the engine's geometry, and
 * NewDeviceProblem combines both and picks the code. ByteSize and RoundedSize format the sizes in
 * these messages.
 */
#include "device_limits.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>

#include "engine/core/format/device_geometry.h"
#include "engine/space/space_cache.h"
#include "engine/space/space_settings_header.h"

namespace StorageHost {

namespace {

using namespace CTarnixCoreOld;

// Page 1 holds the device's root; a space of one page has no room for the
// log besides it.
constexpr std::uint64_t kSmallestDevicePages = 2;
constexpr std::uint64_t kLargestSpacePages = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kPageAlignment = 4096;

// A page size counts as taken only when both the space's page-size check and the new-device
// geometry check accept it.
bool PageTaken(std::uint32_t blockSize, std::uint32_t pageSize) {
    return TnCheckSpacePageSize(pageSize, blockSize) == ERROR_SUCCESS &&
           TnNewDeviceGeometryFault(blockSize, pageSize, blockSize, 1) == TN_CORE_GEOMETRY_FAULT::None;
}

// The smallest page size the engine takes for this block size; 0 if none
// within 32 bits.
std::uint64_t SmallestPage(std::uint32_t blockSize) {
    // Candidates step by the least common multiple of 4096 and the block size, so each candidate
    // is aligned to both. For 512-byte blocks the step is 4096, and for 6144-byte blocks it is
    // 12288.
    const std::uint64_t step = std::lcm(std::uint64_t{kPageAlignment}, std::uint64_t{blockSize});
    // The search starts at the larger of TN_SPACE_MIN_PAGE_SIZE and eight blocks, rounded up to a
    // whole step. For example, 10000 with a 4096 step becomes 12288.
    std::uint64_t page = std::max<std::uint64_t>(TN_SPACE_MIN_PAGE_SIZE, std::uint64_t{blockSize} * 8);
    page = (page + step - 1) / step * step;
    // The loop runs in 64 bits, so adding the step cannot wrap before the 32-bit bound stops it.
    for (; page <= std::numeric_limits<std::uint32_t>::max(); page += step) {
        if (PageTaken(blockSize, static_cast<std::uint32_t>(page))) {
            return page;
        }
    }
    return 0;
}

}  // namespace

std::string ByteSize(std::uint64_t bytes) {
    static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t unit = 0;
    // Dividing only while the division is exact gives the largest unit that still leaves a whole
    // number. 4194304 gives "4 MiB", 1536 gives "1536 bytes", and 0 stays "0 bytes".
    while (bytes != 0 && bytes % 1024 == 0 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024;
        ++unit;
    }
    return std::to_string(bytes) + " " + kUnits[unit];
}

std::string RoundedSize(std::uint64_t bytes) {
    static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Divides while the value is at least 1024, stopping at EiB, so 1536 gives "1.50 KiB".
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f %s", value, kUnits[unit]);
    return text;
}

std::string GeometryProblem(std::uint32_t blockSize, std::uint32_t pageSize) {
    // Zero and any size that is not a multiple of the cache sector size are refused before any
    // probing.
    if (blockSize == 0 || blockSize % TN_SPACE_CACHE_SECTOR_SIZE != 0) {
        return "block size " + std::to_string(blockSize) + " is not allowed: a block is a multiple of " +
               std::to_string(TN_SPACE_CACHE_SECTOR_SIZE) + " bytes (512, 1024, 2048, 4096, ...)";
    }
    const std::uint64_t smallest = SmallestPage(blockSize);
    if (smallest == 0) {
        return "block size " + std::to_string(blockSize) + " is not allowed: no page size holds blocks that large";
    }
    if (!PageTaken(blockSize, pageSize)) {
        const std::uint64_t step = std::lcm(std::uint64_t{kPageAlignment}, std::uint64_t{blockSize});
        return "page size " + std::to_string(pageSize) + " is not allowed with " + std::to_string(blockSize) +
               "-byte blocks: a page is a multiple of " + std::to_string(step) + " bytes, at least " +
               std::to_string(smallest) + " (" + ByteSize(smallest) + "; the default is 4 MiB)";
    }
    return {};
}

DeviceSizeRange SizeRange(std::uint32_t blockSize, std::uint32_t pageSize) {
    TN_CORE_GEOMETRY geometry;
    DeviceSizeRange range;
    // When the engine cannot derive a geometry, both bounds stay 0.
    if (TnDeriveGeometry(blockSize, pageSize, blockSize, &geometry) != ERROR_SUCCESS) {
        return range;
    }
    // LU 0's map dump must fit eight pages; the virtual map holds twice
    // LU 0's blocks and must fit them too; the space counts pages in 32 bits.
    std::uint64_t entries = 0;
    std::uint64_t largestVirtualMap = 0;
    TnVirtualMapSizeFor(geometry, std::numeric_limits<std::uint64_t>::max(), &entries, &largestVirtualMap);
    // The largest LU 0 in blocks is the least of the three limits. The page cap is in pages, so it
    // is multiplied by blocks per page, which is 1024 for 4 MiB pages with 4096-byte blocks.
    const std::uint64_t blocks = std::min({TnMaxLUSize(geometry), largestVirtualMap / 2,
                                           kLargestSpacePages * (pageSize / blockSize)});
    // The smallest device is two whole pages, so 8 MiB with 4 MiB pages.
    range.SmallestBytes = kSmallestDevicePages * pageSize;
    range.LargestBytes = blocks * blockSize;
    return range;
}

DeviceProblem NewDeviceProblem(std::uint32_t blockSize, std::uint32_t pageSize, std::uint64_t sizeBytes) {
    std::string geometry = GeometryProblem(blockSize, pageSize);
    if (!geometry.empty()) {
        return {geometry, ERROR_INVALID_PARAMETER};
    }
    const DeviceSizeRange range = SizeRange(blockSize, pageSize);
    // Both bounds are inclusive.
    if (sizeBytes >= range.SmallestBytes && sizeBytes <= range.LargestBytes) {
        return {};
    }
    // A device that is too small gets ERROR_INVALID_PARAMETER, and one that is too large gets
    // ERROR_NOT_SUPPORTED.
    return {"a device of " + ByteSize(sizeBytes) + " is not allowed with " + std::to_string(blockSize) +
                "-byte blocks and " + ByteSize(pageSize) + " pages: the smallest is " + ByteSize(range.SmallestBytes) +
                " (two pages), the largest " + RoundedSize(range.LargestBytes) + " (" +
                std::to_string(range.LargestBytes) + " bytes)",
            sizeBytes < range.SmallestBytes ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED};
}

}  // namespace StorageHost
