// Test support: sets (or, for a null value, removes) an environment variable
// for one scope and puts back what was there before.
#pragma once

#include <stdlib.h>

#include <string>

namespace tn_test {

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : m_Name(name) {
        const char* before = getenv(name);
        m_Had = before != nullptr;
        m_Before = m_Had ? before : "";
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ScopedEnvironment(const char* name, const std::string& value) : ScopedEnvironment(name, value.c_str()) {}
    ~ScopedEnvironment() {
        if (m_Had) {
            setenv(m_Name.c_str(), m_Before.c_str(), 1);
        } else {
            unsetenv(m_Name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_Name;
    bool m_Had = false;
    std::string m_Before;
};

}  // namespace tn_test
