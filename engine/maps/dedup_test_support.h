// Test support for the deduplication databases: a fake core behind the two
// callbacks and an in-memory dump stream.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/maps/dedup_db.h"
#include "engine/maps/dedup_dump.h"

namespace dedup_test {

using Hash = std::array<std::uint32_t, 8>;

// Word 0 picks the bucket, word 1 is the tag, `rest` tells full hashes apart.
inline Hash MakeHash(std::uint32_t word0, std::uint32_t tag, std::uint32_t rest = 0) {
    return Hash{word0, tag, rest, rest ^ 0x5A5A5A5Au, 7, 8, 9, 10};
}

// The core's side: hands out addresses 1, 2, ... and remembers which hash
// each address holds, so CheckFullHash answers like the real block store.
class FakeCore {
public:
    // Set by the test thread before each call into the database.
    static inline thread_local const Hash* t_CurrentHash = nullptr;

    static DWORD GetNewAddress(void* context, std::uint64_t* address) {
        auto* core = static_cast<FakeCore*>(context);
        core->m_NewAddressCalls.fetch_add(1);
        std::lock_guard guard(core->m_Lock);
        if (core->NewAddressError != ERROR_SUCCESS) {
            return core->NewAddressError;
        }
        *address = core->m_Next++;
        if (t_CurrentHash != nullptr) {
            core->m_Blocks[*address] = *t_CurrentHash;
        }
        return ERROR_SUCCESS;
    }

    static DWORD CheckFullHash(void* context, const std::uint32_t* hash, std::uint64_t address, bool* match) {
        auto* core = static_cast<FakeCore*>(context);
        if (core->OnCheck) {
            core->OnCheck();
        }
        std::lock_guard guard(core->m_Lock);
        if (core->CheckError != ERROR_SUCCESS) {
            return core->CheckError;
        }
        const auto found = core->m_Blocks.find(address);
        *match = found != core->m_Blocks.end() && std::memcmp(found->second.data(), hash, sizeof(Hash)) == 0;
        return ERROR_SUCCESS;
    }

    // Records that `address` holds `hash` (a block added by the caller's address).
    void Remember(std::uint64_t address, const Hash& hash) {
        std::lock_guard guard(m_Lock);
        m_Blocks[address] = hash;
    }
    int NewAddressCalls() const { return m_NewAddressCalls.load(); }

    DWORD NewAddressError = ERROR_SUCCESS;
    DWORD CheckError = ERROR_SUCCESS;
    std::function<void()> OnCheck;

private:
    std::mutex m_Lock;
    std::map<std::uint64_t, Hash> m_Blocks;
    std::uint64_t m_Next = 1;
    std::atomic<int> m_NewAddressCalls{0};
};

// A DEDUP_CREATE_INFO wired to `core`.
inline CTarnixCoreOld::DEDUP_CREATE_INFO MakeCreateInfo(FakeCore& core, std::uint32_t bucketSize,
                                                        std::uint64_t numberOfBuckets,
                                                        const wchar_t* directory = nullptr) {
    CTarnixCoreOld::DEDUP_CREATE_INFO info{};
    info.GetNewAddress = &FakeCore::GetNewAddress;
    info.GetNewAddressContext = &core;
    info.CheckFullHash = &FakeCore::CheckFullHash;
    info.CheckFullHashContext = &core;
    info.BucketSize = bucketSize;
    info.NumberOfBuckets = numberOfBuckets;
    info.FullHashLengthInBytes = 32;
    info.AddressSizeInBytes = 6;
    info.MemoryLimit = std::uint64_t{bucketSize} * numberOfBuckets;
    info.DirectoryPath = directory;
    return info;
}

// A dump stream in memory. Every call is checked against the largest piece
// the database was given; failures can be injected by call number.
class MemoryStream {
public:
    static DWORD Write(void* context, std::uint64_t offset, const void* data, std::uint32_t size) {
        auto* stream = static_cast<MemoryStream*>(context);
        if (stream->Fail(size)) {
            return stream->FailCode;
        }
        if (stream->Bytes.size() < offset + size) {
            stream->Bytes.resize(offset + size);
        }
        std::memcpy(stream->Bytes.data() + offset, data, size);
        return ERROR_SUCCESS;
    }
    static DWORD Read(void* context, std::uint64_t offset, void* buffer, std::uint32_t size) {
        auto* stream = static_cast<MemoryStream*>(context);
        if (stream->Fail(size)) {
            return stream->FailCode;
        }
        if (offset + size > stream->Bytes.size()) {
            return ERROR_HANDLE_EOF;
        }
        std::memcpy(buffer, stream->Bytes.data() + offset, size);
        return ERROR_SUCCESS;
    }

    std::vector<std::uint8_t> Bytes;
    std::uint32_t MaxPiece = 0xFFFFFFFF;  // a larger piece is a test failure
    std::uint32_t LargestPiece = 0;
    int Calls = 0;
    int FailAtCall = -1;  // 0-based call that fails with FailCode
    DWORD FailCode = ERROR_WRITE_FAULT;
    bool Oversized = false;

private:
    bool Fail(std::uint32_t size) {
        LargestPiece = std::max(LargestPiece, size);
        Oversized = Oversized || size > MaxPiece;
        return Calls++ == FailAtCall;
    }
};

// A copy of `dump` whose header `change` has rewritten (with a matching CRC),
// its call counts cleared.
template <class Change>
MemoryStream ForgedDump(const MemoryStream& dump, Change change) {
    MemoryStream forged = dump;
    std::uint8_t block[CTarnixCoreOld::DEDUP_DUMP_HEADER_BLOCK];
    std::copy_n(forged.Bytes.begin(), sizeof(block), block);
    CTarnixCoreOld::DUMP_STRUCTURE header{};
    CTarnixCoreOld::DedupDecodeDumpHeader(block, &header, "test");
    change(header);
    CTarnixCoreOld::DedupEncodeDumpHeader(header, block);
    std::copy_n(block, sizeof(block), forged.Bytes.begin());
    forged.Calls = 0;
    return forged;
}

}  // namespace dedup_test
