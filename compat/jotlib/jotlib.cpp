#include "compat/jotlib/jotlib.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

constexpr std::size_t kMaxMessage = 8192;

struct Sink {
    std::mutex lock;
    std::condition_variable hookIdle;  // a call into a replaced hook returned
    QmJotlibCaptureHook hook = nullptr;
    void* context = nullptr;
    // Calls into the hook in flight, by the parity of the hook's generation,
    // so that replacing a hook waits only for calls into the replaced one.
    std::uint32_t generation = 0;
    std::uint32_t hookCalls[2] = {};
    std::mutex replacing;  // one replacement at a time
    int fd = -1;
    Sink() {
        const char* path = std::getenv("JOTLIB_LOG_FILE");
        if (path != nullptr && *path != '\0') {
            fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
    }
};

// Built in the library's own static storage and never destroyed: static
// destructors and threads still running at exit log. It takes no heap, and
// its file is closed when the library is unloaded (below), so loading and
// unloading the library again and again leaves nothing behind.
alignas(Sink) unsigned char g_SinkStorage[sizeof(Sink)];
std::atomic<Sink*> g_Sink{nullptr};

Sink& TheSink() {
    static Sink* const sink = new (g_SinkStorage) Sink;
    g_Sink.store(sink, std::memory_order_release);
    return *sink;
}

// Runs at unload (dlclose, or the end of the process). A message logged
// after it goes nowhere.
__attribute__((destructor)) void CloseSinkFile() {
    Sink* const sink = g_Sink.load(std::memory_order_acquire);
    if (sink == nullptr) {
        return;
    }
    std::lock_guard guard(sink->lock);
    if (sink->fd >= 0) {
        ::close(sink->fd);
        sink->fd = -1;
    }
}

void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
}

}  // namespace

extern "C" void qmJotlib_LogMsg(std::int32_t level, std::uint32_t category, const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    char text[kMaxMessage];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);

    Sink& sink = TheSink();
    QmJotlibCaptureHook hook;
    void* context;
    std::uint32_t parity;
    {
        std::lock_guard guard(sink.lock);
        hook = sink.hook;
        context = sink.context;
        parity = sink.generation & 1u;
        sink.hookCalls[parity] += hook != nullptr ? 1 : 0;
    }
    if (hook != nullptr) {
        hook(context, level, category, text);  // outside the lock
        std::lock_guard guard(sink.lock);
        if (--sink.hookCalls[parity] == 0) {
            sink.hookIdle.notify_all();
        }
        return;
    }
    char line[kMaxMessage + 64];
    int length = std::snprintf(line, sizeof(line), "[%d:%u] %s", level, category, text);
    if (length < 0) {
        return;
    }
    std::size_t size = static_cast<std::size_t>(length) < sizeof(line) - 1 ? static_cast<std::size_t>(length)
                                                                           : sizeof(line) - 2;
    if (size == 0 || line[size - 1] != '\n') {
        line[size++] = '\n';
    }
    std::lock_guard guard(sink.lock);  // the file may be closed at unload
    if (sink.fd >= 0) {  // a library a program links is quiet unless asked
        WriteAll(sink.fd, line, size);
    }
}

extern "C" void qmJotlib_SetCaptureHook(QmJotlibCaptureHook hook, void* context) {
    Sink& sink = TheSink();
    std::lock_guard serial(sink.replacing);
    std::unique_lock lock(sink.lock);
    const std::uint32_t replaced = sink.generation & 1u;
    sink.hook = hook;
    sink.context = context;
    ++sink.generation;
    // The caller may free the old hook's context once this returns.
    sink.hookIdle.wait(lock, [&sink, replaced] { return sink.hookCalls[replaced] == 0; });
}

LogEnterLeave::LogEnterLeave(const char* name, std::uint32_t level) : m_Name(name), m_Level(level) {
    qmJotlib_LogMsg(static_cast<std::int32_t>(m_Level), 1, " >>> %s", m_Name);
}

LogEnterLeave::~LogEnterLeave() { qmJotlib_LogMsg(static_cast<std::int32_t>(m_Level), 1, " <<< %s", m_Name); }
