#include "compat/testing/file_size_limit.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tn_test {

namespace {

[[noreturn]] void Fail(const char* what, int error) {
    throw std::runtime_error(std::string("file-size limit: ") + what + ": " + std::strerror(error));
}

}  // namespace

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &m_SavedLimit) != 0) {
        Fail("getrlimit", errno);
    }
    // Ignored before the limit drops, so no write in between can raise it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGXFSZ, &ignore, &m_SavedAction) != 0) {
        Fail("sigaction", errno);
    }
    rlimit lowered = m_SavedLimit;
    lowered.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) {
        const int error = errno;
        ::sigaction(SIGXFSZ, &m_SavedAction, nullptr);
        Fail("setrlimit", error);
    }
}

FileSizeLimit::~FileSizeLimit() {
    // The limit goes first: a write between the two steps must not meet
    // the default action of SIGXFSZ.
    ::setrlimit(RLIMIT_FSIZE, &m_SavedLimit);
    ::sigaction(SIGXFSZ, &m_SavedAction, nullptr);
}

}  // namespace tn_test
