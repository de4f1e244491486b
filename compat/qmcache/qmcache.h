// Block-cache library. The user supplies the cached device as a read and a
// write callback; addresses are LBAs in 512-byte sectors.
//
// Contract relied on by every caller:
// - QMCache_Read/QMCache_Write return 0, 259 or 997 when accepted: the
//   completion routine then runs exactly once, possibly before the call
//   returns, on any thread. Any other result means no routine call.
// - QMCache_FlushAllData returns once every write accepted before the call
//   has completed (its routine has returned).
// - QMCache_Destroy waits for requests in flight and never calls back after.
// - No internal lock is held while a callback or routine runs, so both may
//   issue new requests on the same handle. They must not flush or destroy
//   it: that would wait for their own completion.
// - Bad arguments are refused with 87 and no routine call: a null handle,
//   buffer or routine, zero sectors, a byte length other than sectors x 512;
//   at create a null handle pointer or callback, or a sector size other
//   than 512.
#pragma once

#include <cstdint>

extern "C" {

typedef void* QMCACHE_HANDLE;

// Completion of a cache request or of a device callback.
typedef void (*QMCACHE_COMPLETION_ROUTINE)(void* context, std::uint32_t bytes, std::uint32_t status);

// Device callback: 0 done (routine already called or about to be, from any
// thread), 259 or 997 pending (routine called later), anything else failed
// (routine never called). Sectors and bytes give the same length.
typedef std::uint32_t (*QMCACHE_DEVICE_CALLBACK)(void* device, std::uint64_t lba, std::uint64_t sectors,
                                                 void* buffer, std::uint32_t bytes,
                                                 QMCACHE_COMPLETION_ROUTINE routine, void* context);

// 0 and a handle on success; 87 for bad arguments, 8 without memory (the
// handle is then null). Mode and the numeric tuning values are accepted as
// hints.
std::int32_t QMCache_Create(QMCACHE_HANDLE* handle, std::uint32_t mode, std::uint32_t a, std::uint32_t sizeMB,
                            std::uint32_t sectorSize, std::uint32_t b, std::uint64_t c, std::uint32_t d,
                            void* device, QMCACHE_DEVICE_CALLBACK readCallback,
                            QMCACHE_DEVICE_CALLBACK writeCallback, std::uint32_t reserved);

// Waits for every request in flight, then frees the cache. A null handle is
// ignored. No request may be issued on the handle once this has begun.
void QMCache_Destroy(QMCACHE_HANDLE handle);

std::uint32_t QMCache_Read(QMCACHE_HANDLE handle, std::uint64_t lba, std::uint32_t sectors, void* buffer,
                           std::uint32_t bytes, std::uint8_t flags, QMCACHE_COMPLETION_ROUTINE routine,
                           void* context);

std::uint32_t QMCache_Write(QMCACHE_HANDLE handle, std::uint64_t lba, std::uint32_t sectors, void* buffer,
                            std::uint32_t bytes, std::uint8_t flags, QMCACHE_COMPLETION_ROUTINE routine,
                            void* context);

// Read-ahead hint; the result carries no meaning for callers.
std::uint32_t QMCache_Prefetch_Read(QMCACHE_HANDLE handle, std::uint64_t lba, std::uint32_t sectors);

// Writes back dirty data and waits as described above, whatever `wait`
// says: callers free their buffers after it. 0, or 87 for a null handle.
std::uint32_t QMCache_FlushAllData(QMCACHE_HANDLE handle, std::uint32_t wait);
}
