/*
 * Counts requests in flight. The Leave that drops the count to zero wakes WaitForNone under
 * m_Lock, but only when a waiter has announced itself.
 */
#include "engine/core/io/in_flight_count.h"

namespace CTarnixCoreOld {

void CTarnixInFlightCount::Leave() noexcept {
    if (m_Count.fetch_sub(1) != 1 || m_Waiters.load() == 0) {
        return;
    }
    m_Lock.Enter();
    m_None.notify_all();
    m_Lock.Leave();
}

void CTarnixInFlightCount::WaitForNone() noexcept {
    m_Waiters.fetch_add(1);
    m_Lock.Enter();
    while (m_Count.load() > 0) {
        m_Lock.SleepCondition(m_None, TN_WAIT_INFINITE);
    }
    m_Lock.Leave();
    m_Waiters.fetch_sub(1);
}

}  // namespace CTarnixCoreOld
