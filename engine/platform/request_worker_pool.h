// CTarnixManager: the request-worker pool. A work item is a routine and up
// to 512 bytes of arguments copied into one of a fixed set of preallocated
// packets; callers that find no free packet wait for one. Every item that
// Queue accepts runs exactly once: on a worker, or in the thread that calls
// Stop. Once Stop has begun, Queue refuses new items with ERROR_INVALID_STATE.
#pragma once

#include <atomic>
#include <cstdint>

#include "compat/win32/win32_types.h"
#include "engine/platform/list.h"
#include "engine/platform/memory.h"
#include "engine/platform/thread.h"
#include "engine/platform/work_queue.h"

// A work item's routine; it gets the packet's copy of the caller's arguments.
using TN_MANAGER_ROUTINE = DWORD (*)(void* payload);

constexpr std::uint32_t TN_MANAGER_PAYLOAD_SIZE = 512;
// The status of a packet waiting in the busy queue.
constexpr DWORD TN_MANAGER_PACKET_QUEUED = 170;

// One preallocated work item, on the process heap.
struct alignas(16) TN_MANAGER_PACKET {
    TN_LIST_ENTRY Links;       // its place in the busy or the free queue
    TN_MANAGER_PACKET* Self;   // leads from a queue's entry back to the packet
    TN_MANAGER_ROUTINE Routine;
    alignas(16) std::uint8_t Payload[TN_MANAGER_PAYLOAD_SIZE];
    DWORD m_Status;  // ERROR_BUSY while queued
};
static_assert(sizeof(TN_MANAGER_PACKET) == 560);

namespace CTarnixCoreOld {

class CTarnixManager : public CTarnixBase {
public:
    static constexpr DWORD kMinThreads = 1;
    static constexpr DWORD kMaxThreads = 16;
    static constexpr DWORD kMinPackets = 2;
    static constexpr DWORD kMaxPackets = 256;
    static constexpr DWORD kIdleWaitMs = 5000;    // a worker's wait for work
    static constexpr DWORD kStopWaitMs = 10000;   // Stop's first wait per worker

    CTarnixManager() noexcept = default;
    // Stop, then frees the packets.
    ~CTarnixManager() override;

    // Clamps threads to 1..16 and packets to 2..256 (each change traced),
    // allocates the packets and starts the workers bound to `affinity` (null:
    // unbound). What was built before a failure stays for Stop. A second
    // Create gives ERROR_INVALID_STATE.
    DWORD Create(DWORD threads, DWORD packets, const GROUP_AFFINITY* affinity);

    // Copies min(length, 512) bytes of data (none for null data) into a free
    // packet, waiting without limit for one, and queues it: 0; ERROR_INVALID_ADDRESS for a
    // null routine; ERROR_INVALID_STATE before Create or once Stop has begun.
    DWORD Queue(TN_MANAGER_ROUTINE routine, const void* data, DWORD length);
    // Queue with its failure traced: the entry the core uses.
    DWORD TryQueue(TN_MANAGER_ROUTINE routine, const void* data, DWORD length);
    // Queue only when a packet is free now: WAIT_TIMEOUT otherwise. For callers that
    // must never wait for the workers (completion routines of I/O the
    // workers themselves may be waiting for).
    DWORD QueueIfFree(TN_MANAGER_ROUTINE routine, const void* data, DWORD length);

    // Returns a packet to the free queue, waking one waiting caller. ERROR_INVALID_ADDRESS for
    // null.
    DWORD Free(TN_MANAGER_PACKET* packet);

    // Refuses new items, wakes and ends the workers (each finishes the item
    // it holds), then runs what is still queued in the calling thread.
    DWORD Stop();

    // The workers' routine; `manager` is the pool.
    static DWORD ThreadCall(void* manager);

    DWORD ThreadCount() const noexcept { return m_ThreadCount; }
    // Workers asleep waiting for an item.
    std::uint32_t IdleWorkers() { return m_BusyQueue.Sleepers(); }
    DWORD PacketCount() const noexcept { return m_PacketCount; }

private:
    DWORD AllocatePackets();
    DWORD QueueWithin(TN_MANAGER_ROUTINE routine, const void* data, DWORD length, DWORD ms);
    DWORD StartWorkers();
    void StopWorker(int slot);
    // Runs a popped entry's routine and frees its packet; lines go under `name`.
    void RunEntry(const char* name, TN_LIST_ENTRY* entry);

    // Packets waiting for a worker, in queueing order. Chained wakes: a
    // submitter (a host's one submitting thread, say) makes one wake-up call
    // per burst at most, and the workers pass wakes on among themselves.
    CTarnixBlockingQueue m_BusyQueue{TnWakePolicy::Chained};
    CTarnixBlockingQueue m_FreeQueue;  // packets available to callers
    CTarnixThread* m_pThread[kMaxThreads] = {};
    TN_MANAGER_PACKET* m_pPacket[kMaxPackets] = {};
    DWORD m_ThreadCount = 0;
    DWORD m_PacketCount = 0;
    GROUP_AFFINITY m_Affinity = {};
    std::atomic<bool> m_Running{false};
};

}  // namespace CTarnixCoreOld
