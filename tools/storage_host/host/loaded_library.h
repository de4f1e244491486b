// Test support for hosts built from the public header alone: the shared
// library loaded with dlopen, its four exports found by name, the library's
// path taken from the test program's first argument, and an engine object
// made and destroyed through the exports.
#pragma once

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tarnix_core.h"

namespace HostTest {

class LoadedLibrary {
public:
    // Kept mapped after dlclose: the engine's process-wide objects (the
    // completion port) live on, and the leak checker must still see them.
    explicit LoadedLibrary(const std::string& path)
        : m_Handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
    ~LoadedLibrary() {
        if (m_Handle != nullptr) {
            dlclose(m_Handle);
        }
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    void* Handle() const { return m_Handle; }
    template <class Function>
    Function Find(const char* name) const {
        return reinterpret_cast<Function>(dlsym(m_Handle, name));
    }

private:
    void* m_Handle;
};

// The library's four exports; a missing one is null.
struct Exports {
    explicit Exports(const LoadedLibrary& library)
        : Create(library.Find<TN_CORE_CREATE_FUNCTION>(TN_CORE_SYMBOL_CREATE)),
          Destroy(library.Find<TN_CORE_DESTROY_FUNCTION>(TN_CORE_SYMBOL_DESTROY)),
          Version(library.Find<TN_CORE_VERSION_FUNCTION>(TN_CORE_SYMBOL_VERSION)),
          TraceSet(library.Find<TN_CORE_TRACE_SET_FUNCTION>(TN_CORE_SYMBOL_TRACE_SET)) {}
    bool Complete() const { return Create != nullptr && Destroy != nullptr && Version != nullptr && TraceSet != nullptr; }

    TN_CORE_CREATE_FUNCTION Create;
    TN_CORE_DESTROY_FUNCTION Destroy;
    TN_CORE_VERSION_FUNCTION Version;
    TN_CORE_TRACE_SET_FUNCTION TraceSet;
};

// One engine object opened with a record (CreateEx), destroyed through the
// export when the scope ends.
class HostEngine {
public:
    // An object not opened yet: the host opens it another way (check mode).
    explicit HostEngine(const Exports& exports) : m_Exports(exports) { EXPECT_EQ(0u, m_Exports.Create(&m_Core)); }
    HostEngine(const Exports& exports, TN_CORE_CREATE_PARAMETERS record) : m_Exports(exports) {
        EXPECT_EQ(0u, m_Exports.Create(&m_Core));
        if (m_Core != nullptr) {
            m_Status = m_Core->CreateEx(&record);
        }
    }
    ~HostEngine() {
        if (m_Core != nullptr) {
            EXPECT_EQ(0u, m_Exports.Destroy(m_Core));
        }
    }
    HostEngine(const HostEngine&) = delete;
    HostEngine& operator=(const HostEngine&) = delete;
    CTarnixCoreBase* operator->() const { return m_Core; }
    std::uint32_t Status() const { return m_Status; }

private:
    const Exports& m_Exports;
    CTarnixCoreBase* m_Core = nullptr;
    std::uint32_t m_Status = 5023;
};

// The library's path, given to the test program.
inline std::string& LibraryPath() {
    static std::string path;
    return path;
}

// main() of a host test program: its first argument names the library.
inline int RunHostTests(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <path of libTarnixVantLibOld.so>\n", argv[0]);
        return 2;
    }
    LibraryPath() = argv[1];
    return RUN_ALL_TESTS();
}

}  // namespace HostTest
