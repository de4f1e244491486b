// Test support: lowers the size this process may grow files to (RLIMIT_FSIZE)
// for its scope, so the kernel fails a write past it with EFBIG: a real
// "disk full" on any file system. SIGXFSZ is ignored meanwhile; its default
// action would end the process at the first such write.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace tn_test {

class FileSizeLimit {
public:
    // Throws std::runtime_error (with nothing changed) when the limit cannot
    // be set, e.g. above the hard limit: a test must not think it runs
    // against a full disk when it does not.
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_SavedLimit{};
    struct sigaction m_SavedAction {};
};

}  // namespace tn_test
