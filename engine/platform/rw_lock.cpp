/*
 * Readers take the writer gate only long enough to count themselves and reset the no-readers
 * event, and the last reader out sets it again; a writer keeps the gate and waits for that event.
 * Create must succeed before any lock call.
 */
#include "engine/platform/rw_lock.h"

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

DWORD CTarnixReaderWriterLock::Create() {
    TN_TRACE_METHOD("CTarnixCoreOld::CTarnixReaderWriterLock::Create");
    DWORD error = m_ReadersLock.Create();
    if (error == ERROR_SUCCESS) {
        error = m_WriterGate.Create();
    }
    if (error == ERROR_SUCCESS) {
        error = m_NoReaders.Create(true);
    }
    if (error == ERROR_SUCCESS) {
        // Set at once because no reader is inside yet; left clear, the first writer would wait
        // forever.
        error = m_NoReaders.Set();
    }
    TN_RETURN(error);
}

void CTarnixReaderWriterLock::LockShared() {
    CTarnixCriticalLock gate(&m_WriterGate);
    CTarnixCriticalLock readers(&m_ReadersLock);
    ++m_Readers;
    m_NoReaders.ReSet();
}

void CTarnixReaderWriterLock::UnlockShared() {
    CTarnixCriticalLock readers(&m_ReadersLock);
    if (--m_Readers == 0) {
        m_NoReaders.Set();
    }
}

void CTarnixReaderWriterLock::LockExclusive() {
    m_WriterGate.Enter();
    // No reader gets in while the gate is held, so once E is set it stays set.
    m_NoReaders.Wait();
}

void CTarnixReaderWriterLock::UnlockExclusive() {
    m_WriterGate.Leave();
}

}  // namespace CTarnixCoreOld
