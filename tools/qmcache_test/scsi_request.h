// One SCSI-style request: a 16-byte CDB (operation code in byte 0, LBA in
// bytes 2..9 in host byte order, the rest 0) and a data buffer. LBAs and
// lengths count 512-byte blocks.
#pragma once

#include "tools/qmcache_test/nt_status.h"

#include <array>
#include <cstdint>
#include <memory>

namespace qmcache_driver {

constexpr std::uint8_t kOpRead10 = 0x28;
constexpr std::uint8_t kOpRead16 = 0x88;
constexpr std::uint8_t kOpWrite10 = 0x2A;
constexpr std::uint8_t kOpWrite16 = 0x8A;

constexpr bool IsReadOpcode(std::uint8_t opcode) { return opcode == kOpRead10 || opcode == kOpRead16; }
constexpr bool IsWriteOpcode(std::uint8_t opcode) { return opcode == kOpWrite10 || opcode == kOpWrite16; }

class ScsiRequest {
public:
    using Cdb = std::array<std::uint8_t, 16>;

    NTSTATUS SetOpcode(std::uint8_t opcode);
    NTSTATUS SetLba(std::uint64_t lba);
    // Replaces the buffer by an owned, zeroed one; size 0 is refused.
    NTSTATUS AllocBuffer(std::uint32_t size);
    // Uses the caller's buffer without ever freeing it (a device callback
    // lends the cache's buffer this way); an owned buffer is freed.
    NTSTATUS AttachBuffer(void* data, std::uint32_t size);
    // Lets go of the buffer: a lent one goes back to its lender untouched, an
    // owned one is freed (nothing else holds it). No buffer, size 0.
    NTSTATUS DetachBuffer();
    // Copies into the start of the buffer; more than the buffer holds is refused.
    NTSTATUS CopyIn(const void* data, std::uint32_t length);

    std::uint8_t* GetBuffer() const { return data_; }
    std::uint32_t GetBufferSize() const { return size_; }
    const Cdb& GetCdb() const { return cdb_; }
    std::uint8_t GetOpcode() const { return cdb_[0]; }
    std::uint64_t GetLba() const;
    // The CDB's bytes after the LBA (10..15).
    const std::uint8_t* GetCdbTail() const { return cdb_.data() + kTailOffset; }

private:
    static constexpr std::size_t kLbaOffset = 2;
    static constexpr std::size_t kTailOffset = kLbaOffset + sizeof(std::uint64_t);

    Cdb cdb_{};
    std::unique_ptr<std::uint8_t[]> owned_;
    std::uint8_t* data_ = nullptr;
    std::uint32_t size_ = 0;
};

}  // namespace qmcache_driver
