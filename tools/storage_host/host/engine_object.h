// One engine object of a program that links the engine: made on
// construction, destroyed (which saves and shuts it down) on Destroy or at
// the end of the scope. Header-only so that hosts loading the library with
// dlopen can share the host library without linking the engine.
#pragma once

#include <cstdint>

#include "tarnix_core.h"

namespace StorageHost {

class EngineObject {
public:
    EngineObject() { m_Error = CreateTarnixCoreObjectOld(&m_Core); }
    ~EngineObject() { Destroy(); }
    EngineObject(const EngineObject&) = delete;
    EngineObject& operator=(const EngineObject&) = delete;

    // Null when the engine could not make the object, or once destroyed.
    CTarnixCoreBase* Get() const { return m_Error == 0 ? m_Core : nullptr; }

    void Destroy() {
        DestroyTarnixCoreObjectOld(m_Core);
        m_Core = nullptr;
    }

private:
    CTarnixCoreBase* m_Core = nullptr;
    std::uint32_t m_Error = 0;
};

}  // namespace StorageHost
