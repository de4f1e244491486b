// Test support: a log kept in memory, page by page as the log writer seals
// them, for the parts that read the log back (the log reader, the log's
// end, the service walk, the replays). A page that is not there does not
// read; a page can be edited and sealed again, torn, or lost.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "engine/core/format/device_geometry.h"
#include "engine/core/format/log_state.h"
#include "engine/core/format/page_header.h"
#include "engine/core/log/log_reader.h"
#include "engine/maps/page_block_descriptor.h"
#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {

class CTarnixMemoryLog final : public CTarnixLogPageSource {
public:
    static constexpr std::uint64_t kDevice = 0xD0D0ull;
    static constexpr std::uint32_t kBlock = 4096;
    static constexpr std::uint32_t kPage = 16 * kBlock;

    static TN_CORE_GEOMETRY Geometry() {
        TN_CORE_GEOMETRY geometry;
        geometry.BlockSize = kBlock;
        geometry.PageSize = kPage;
        geometry.BlocksPerPage = kPage / kBlock;
        return geometry;
    }

    // One page of the log and what its header says (what a brace list
    // leaves out is 0 or as below).
    struct LogPage {
        std::uint32_t Index;
        std::uint64_t Timestamp;
        std::uint32_t Prev;
        std::uint32_t Next;
        std::uint8_t Type = TN_PAGE_TYPE_DATA;
        std::uint64_t Device = kDevice;
        std::uint64_t Cookie = 0;  // 0: the type's own
        // The page's copy of the log state: its last data page (written at
        // the page's time stamp) and the consistent point it names.
        std::uint32_t LastDataPage = 0;
        std::uint32_t LastConsistent = 0;
        // Entries of a data page's block table, VLBAs 100, 101, ... (those that fit the page).
        std::uint32_t Descriptors = 0;
    };

    // Writes `page` as the writer seals it into `bytes`, a whole page.
    static void Write(const LogPage& page, std::uint8_t* bytes) {
        std::memset(bytes, 0, kPage);
        const std::uint64_t typeCookie =
            page.Type == TN_PAGE_TYPE_HASH_DB ? TN_PAGE_COOKIE_HASH_DB : TN_PAGE_COOKIE_DATA;
        TnWritePageHeader(bytes, page.Cookie != 0 ? page.Cookie : typeCookie, TN_PAGE_HEADER_LENGTH, page.Device,
                          page.Type, page.Timestamp);
        TnStoreLe32(bytes + TnPageHeader::kNext, page.Next);
        TnStoreLe32(bytes + TnPageHeader::kPrev, page.Prev);
        CTarnixCoreLogState log;
        log.State.LastDataPage = page.LastDataPage;
        log.State.LastDataPageTimestamp = page.Timestamp;
        log.State.LastConsistentPage = page.LastConsistent;
        log.FillPageHeader(bytes);
        TN_DATA_PAGE_TABLE table;
        if (page.Type == TN_PAGE_TYPE_DATA && TnDataPageTable(TN_PAGE_HEADER_VERSION, &table)) {
            WriteBlockTable(table, page.Descriptors, bytes);
        }
        Seal(bytes);
    }

    void Put(const LogPage& page) {
        std::vector<std::uint8_t>& bytes = m_Pages[page.Index];
        bytes.resize(kPage);
        Write(page, bytes.data());
    }
    // Edits a page's header and seals it again, as a writer would have.
    void Edit(std::uint32_t page, const std::function<void(std::uint8_t*)>& edit) {
        edit(m_Pages.at(page).data());
        Seal(m_Pages.at(page).data());
    }
    void Remove(std::uint32_t page) { m_Pages.erase(page); }
    // The page's header block torn: its seal no longer matches.
    void Tear(std::uint32_t page) { m_Pages.at(page)[kBlock - 1] ^= 0xFF; }

    DWORD ReadLogPage(std::uint32_t page, void* buffer, std::uint32_t length, std::uint32_t offset) override {
        ++Reads[page];
        const auto found = m_Pages.find(page);
        if (found == m_Pages.end() || std::uint64_t{offset} + length > found->second.size()) {
            return ERROR_READ_FAULT;
        }
        std::memcpy(buffer, found->second.data() + offset, length);
        return ERROR_SUCCESS;
    }
    DWORD CheckPageConsistency(const std::uint8_t* header, std::uint32_t* version) override {
        return TnCheckLogPageHeader(header, kDevice, kBlock, version);
    }

    std::map<std::uint32_t, int> Reads;  // by page, every read counted

private:
    static void WriteBlockTable(const TN_DATA_PAGE_TABLE& table, std::uint32_t descriptors, std::uint8_t* bytes) {
        TnStoreLe16(bytes + table.FirstSlot, 1);
        TnStoreLe32(bytes + table.Count, descriptors);
        const std::uint8_t hash[TN_PAGE_BLOCK_HASH_SIZE] = {};
        for (std::uint32_t i = 0;
             i < descriptors && table.Descriptors + (i + 1) * TN_PAGE_BLOCK_DESCRIPTOR_SIZE <= kPage; ++i) {
            TnWriteDataBlockDescriptor(bytes + table.Descriptors + i * TN_PAGE_BLOCK_DESCRIPTOR_SIZE, 100 + i, hash);
        }
    }
    // The header's CRC (an edit may touch what it covers), then the first block's seal.
    static void Seal(std::uint8_t* bytes) {
        TnStoreLe32(bytes + TnPageHeader::kCrc, TnPageHeaderCrc(bytes));
        TnSealHeaderBlock(bytes, kBlock);
    }

    std::map<std::uint32_t, std::vector<std::uint8_t>> m_Pages;
};

}  // namespace CTarnixCoreOld
