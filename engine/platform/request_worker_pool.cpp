/*
 * Runs caller routines on a fixed set of worker threads, each with a copy of up to 512 bytes of
 * arguments held in one of a fixed set of heap packets. Create puts every packet in the free queue
 * and starts the workers. QueueWithin moves a packet from the free queue to the busy queue, a
 * worker pops it and runs it through RunEntry, and Free returns it to the free queue. m_Running is
 * read by submitters and workers and cleared only by Stop. Stop then closes the busy queue, ends
 * each worker and runs the packets still queued itself.
 */
#include "engine/platform/request_worker_pool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

// Links is the packet's first member, so a queue entry is its packet's address.
TN_MANAGER_PACKET* PacketOf(TN_LIST_ENTRY* entry) noexcept {
    return reinterpret_cast<TN_MANAGER_PACKET*>(entry)->Self;
}

}  // namespace

CTarnixManager::~CTarnixManager() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixManager::~CTarnixManager");
    // Stop must end the workers and drain the busy queue first, because both still hold the
    // addresses of the packets freed below.
    Stop();
    for (TN_MANAGER_PACKET*& packet : m_pPacket) {
        if (packet != nullptr) {
            // Packets were built with placement new in heap blocks, so they go straight back to
            // the heap; slots that Create never filled are still null and are skipped.
            TnMemoryFreeHeap(packet);
            packet = nullptr;
        }
    }
}

DWORD CTarnixManager::Create(DWORD threads, DWORD packets, const GROUP_AFFINITY* affinity) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixManager::Create", "%u, %u", threads, packets);
    // Create clamps m_ThreadCount to at least 1, so any earlier Create, even a failed one, makes
    // this refuse.
    if (m_ThreadCount != 0) {
        TN_RETURN_FAIL(ERROR_INVALID_STATE);
    }
    // Example: 0 threads becomes 1 and 40 becomes 16, traced as warnings; 1 packet becomes 2 and
    // 1000 becomes 256, traced as errors.
    m_ThreadCount = std::clamp(threads, kMinThreads, kMaxThreads);
    if (m_ThreadCount != threads) {
        TN_WARNING("Threads %u, setting to %u\r\n", threads, m_ThreadCount);
    }
    m_PacketCount = std::clamp(packets, kMinPackets, kMaxPackets);
    if (m_PacketCount != packets) {
        TN_ERROR("Packets %u, setting to %u\r\n", packets, m_PacketCount);
    }
    if (affinity != nullptr) {
        m_Affinity = *affinity;
    }
    m_BusyQueue.Initialize();
    m_FreeQueue.Initialize();
    // Set before any worker starts, because a worker leaves its loop at the first check that finds
    // the flag clear. After a failure below the flag stays set, so Stop still ends the workers
    // already started.
    m_Running.store(true, std::memory_order_release);
    DWORD error = AllocatePackets();
    if (error == ERROR_SUCCESS) {
        error = StartWorkers();
    }
    TN_RETURN(error);
}

DWORD CTarnixManager::AllocatePackets() {
    // Lines from here, as from StartWorkers, appear under Create's name.
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixManager::Create");
    for (DWORD index = 0; index < m_PacketCount; ++index) {
        void* block = nullptr;
        const DWORD error = TnMemoryAllocateHeap(&block, sizeof(TN_MANAGER_PACKET));
        if (error != ERROR_SUCCESS) {
            TN_ERROR("%u Packet allocation failed TnMemoryAllocateHeap(%d), Index %d\r\n", error,
                     static_cast<int>(sizeof(TN_MANAGER_PACKET)), static_cast<int>(index));
            return error;
        }
        // Value-initialization zeroes the payload, so a fresh packet queued with null data hands
        // its routine zeros.
        auto* packet = new (block) TN_MANAGER_PACKET();
        TnListHeadInitialize(&packet->Links);
        packet->Self = packet;
        m_pPacket[index] = packet;
        m_FreeQueue.Push(&packet->Links);
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixManager::StartWorkers() {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixManager::Create");
    for (DWORD index = 0; index < m_ThreadCount; ++index) {
        auto* thread = new CTarnixThread;
        if (thread == nullptr) {
            TN_ERROR("%u new CTarnixThread() 0x%p, Index %d\r\n", ERROR_NOT_ENOUGH_MEMORY,
                     static_cast<void*>(thread), static_cast<int>(index));
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        const DWORD error = thread->Create(&CTarnixManager::ThreadCall, this, &m_Affinity);
        if (error != ERROR_SUCCESS) {
            TN_ERROR("%u m_pThread[ %d ]->Create( 0x%p, 0x%p ) %u\r\n", error, static_cast<int>(index),
                     reinterpret_cast<void*>(&CTarnixManager::ThreadCall), static_cast<void*>(this), error);
            // Only workers that started are kept in m_pThread, where Stop finds them.
            delete thread;
            return error;
        }
        m_pThread[index] = thread;
    }
    return ERROR_SUCCESS;
}

DWORD CTarnixManager::Queue(TN_MANAGER_ROUTINE routine, const void* data, DWORD length) {
    return QueueWithin(routine, data, length, INFINITE);
}

DWORD CTarnixManager::QueueIfFree(TN_MANAGER_ROUTINE routine, const void* data, DWORD length) {
    return QueueWithin(routine, data, length, 0);
}

// ms is the wait for a free packet: INFINITE from Queue and 0 from QueueIfFree. For QueueIfFree an
// empty free queue returns the pop's error (WAIT_TIMEOUT) unchanged.
DWORD CTarnixManager::QueueWithin(TN_MANAGER_ROUTINE routine, const void* data, DWORD length, DWORD ms) {
    if (routine == nullptr) {
        return ERROR_INVALID_ADDRESS;
    }
    // This is checked only before the wait. A caller already blocked on the free queue is refused
    // later, by the busy queue's Push once Stop has closed that queue.
    if (!m_Running.load(std::memory_order_acquire)) {
        return ERROR_INVALID_STATE;
    }
    TN_LIST_ENTRY* entry = nullptr;
    DWORD error = m_FreeQueue.TimeWaitPop(&entry, ms);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    TN_MANAGER_PACKET* packet = PacketOf(entry);
    packet->Routine = routine;
    // RunEntry runs only packets with this status, and Free clears it again.
    packet->m_Status = TN_MANAGER_PACKET_QUEUED;
    if (data != nullptr) {
        // Example: a length of 600 copies 512 bytes. With null data nothing is copied, so the
        // routine sees whatever the packet last held.
        std::memcpy(packet->Payload, data, std::min<DWORD>(length, TN_MANAGER_PAYLOAD_SIZE));
    }
    // Stop closes the busy queue before it drains it, so a push it refuses
    // is the only way an item could miss both the workers and the drain.
    error = m_BusyQueue.Push(&packet->Links);
    if (error != ERROR_SUCCESS) {
        // The refused packet goes back to the free queue without running, and the caller gets the
        // push's error.
        Free(packet);
    }
    return error;
}

DWORD CTarnixManager::TryQueue(TN_MANAGER_ROUTINE routine, const void* data, DWORD length) {
    constexpr int kAttempt = 0;  // one attempt: Queue waits for a packet itself
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixManager::TryQueue", "0x%p, 0x%p, %u, %d",
                         reinterpret_cast<void*>(routine), data, length, kAttempt);
    const DWORD error = Queue(routine, data, length);
    if (error != ERROR_SUCCESS) {
        TN_ERROR("%u Queue( 0x%p, 0x%p ) %u, Index %d\r\n", error, reinterpret_cast<void*>(routine), data, error,
                 kAttempt);
    }
    TN_RETURN(error);
}

DWORD CTarnixManager::Free(TN_MANAGER_PACKET* packet) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixManager::Free");
    if (packet == nullptr) {
        TN_ERROR("%u pPacket 0x%p\r\n", ERROR_INVALID_ADDRESS, static_cast<void*>(packet));
        return ERROR_INVALID_ADDRESS;
    }
    // With the status cleared, a stale entry for this packet would be skipped by RunEntry rather
    // than run again.
    packet->m_Status = ERROR_SUCCESS;
    m_FreeQueue.Push(&packet->Links);
    return ERROR_SUCCESS;
}

DWORD CTarnixManager::ThreadCall(void* context) {
    TN_TRACE_METHOD_ARGS("CTarnixCoreOld::CTarnixManager::ThreadCall", "0x%p", context);
    auto* manager = static_cast<CTarnixManager*>(context);
    for (;;) {
        TN_LIST_ENTRY* entry = nullptr;
        // A timeout after kIdleWaitMs only brings the loop round to the running check. Neither a
        // timeout nor the closed queue's ERROR_INVALID_STATE is traced.
        const DWORD error = manager->m_BusyQueue.TimeWaitPop(&entry, kIdleWaitMs);
        // An entry once popped always runs: nothing else would run it.
        if (entry != nullptr) {
            manager->RunEntry("CTarnixCoreOld::CTarnixManager::ThreadCall", entry);
        } else if (error != WAIT_TIMEOUT && error != ERROR_INVALID_STATE) {
            TN_ERROR("pManager->m_BusyQueue.TimeWaitPop() %u\r\n", error);
        }
        // This is checked after the item, not before the pop, so a worker ends only after
        // finishing the item it took.
        if (!manager->m_Running.load(std::memory_order_acquire)) {
            break;
        }
    }
    TN_RETURN_OK(ERROR_SUCCESS);
}

void CTarnixManager::RunEntry(const char* name, TN_LIST_ENTRY* entry) {
    const TnTraceName tnScope(name);
    TN_MANAGER_PACKET* packet = PacketOf(entry);
    if (packet == nullptr) {
        TN_ERROR("pEntry->pContext is NULL\r\n");
        return;
    }
    // Any other status is traced and skipped. The packet is freed either way, so it always returns
    // to the free queue.
    if (packet->m_Status == TN_MANAGER_PACKET_QUEUED) {
        const DWORD result = packet->Routine(packet->Payload);
        if (result != ERROR_SUCCESS) {
            // A routine's failure is only traced and is not reported back to whoever queued it.
            TN_ERROR("pPacket->Call() %u\n\r\n", result);
        }
    } else {
        TN_WARNING("pPacket[0x%p] m_Status is %u, ignoring it\n\r\n", static_cast<void*>(packet), packet->m_Status);
    }
    Free(packet);
}

DWORD CTarnixManager::Stop() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixManager::Stop");
    // Create makes both counts nonzero, so both zero means Create never ran.
    if (m_ThreadCount == 0 && m_PacketCount == 0) {
        TN_INFO("Object was not initialized\r\n");
        return ERROR_SUCCESS;
    }
    // The exchange lets only the first Stop go on. From this point QueueWithin refuses new items.
    if (!m_Running.exchange(false, std::memory_order_acq_rel)) {
        TN_INFO("Manager is in non-working state\r\n");
        return ERROR_SUCCESS;
    }
    // Idle workers wake at once instead of sleeping out their wait.
    m_BusyQueue.Close();
    // This walks all 16 slots rather than m_ThreadCount and skips the null ones, so it also covers
    // a Create that failed partway.
    for (int slot = 0; slot < static_cast<int>(kMaxThreads); ++slot) {
        if (m_pThread[slot] != nullptr) {
            StopWorker(slot);
        }
    }
    // What the workers left runs here; its packets go back to the free
    // queue so that callers still waiting for one wake up (and are refused).
    while (TN_LIST_ENTRY* entry = m_BusyQueue.Pop()) {
        RunEntry("CTarnixCoreOld::CTarnixManager::Stop", entry);
    }
    return ERROR_SUCCESS;
}

void CTarnixManager::StopWorker(int slot) {
    TN_TRACE_NAME("CTarnixCoreOld::CTarnixManager::Stop");
    TN_INFO("m_pThread[ %d ]->TimeWait( %d )\r\n", slot, static_cast<int>(kStopWaitMs));
    const DWORD error = m_pThread[slot]->TimeWait(kStopWaitMs);
    if (error != ERROR_SUCCESS) {
        TN_WARNING("m_pThread[ %d ]->TimeWait( %d ) %u\r\n", slot, static_cast<int>(kStopWaitMs), error);
        // The worker is still inside a routine and reads this pool when it
        // returns: the pool must outlive it.
        m_pThread[slot]->Wait();
    }
    // Reached only after the worker has ended, through either wait.
    delete m_pThread[slot];
    m_pThread[slot] = nullptr;
}

}  // namespace CTarnixCoreOld
