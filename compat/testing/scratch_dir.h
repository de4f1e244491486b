// Test support: a directory of a test's own, removed with everything in it
// when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace tn_test {

class ScratchDir {
public:
    // Makes a fresh "<base>/<prefix>XXXXXX"; an empty `base` means
    // DefaultBase(). Throws std::runtime_error when it cannot: a test must not
    // go on with a path that names nothing (File() would then point at "/").
    explicit ScratchDir(std::string_view prefix = "tn-test-", std::string_view base = {});
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const noexcept { return m_Path; }

    // The path of `name` inside the directory; `name` may hold slashes.
    // Nothing is made.
    std::string File(std::string_view name) const;

    // Writes `bytes` as the whole content of File(name) and returns that path.
    // Throws std::runtime_error when the file cannot be written.
    std::string WriteFile(std::string_view name, std::string_view bytes) const;

    // $TMPDIR when it is set and not empty, else /tmp.
    static std::string DefaultBase();

private:
    std::string m_Path;
};

}  // namespace tn_test
