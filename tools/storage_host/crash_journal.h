// The journal a crash-test writer keeps of what it did, one text line per
// event, so that whoever checks the device after a crash knows which
// generations may be there and which writes were made durable.
//
// A write is recorded before it is submitted, a flush after FlushLUSync
// returned (with no write in flight: every write recorded before it had
// completed), a clean close after the engine object was destroyed.
//
//   O                  the device is open
//   W <lba> <blocks> <generation>
//   F                  FlushLUSync of LU 0 returned
//   P                  the writer stopped and waits to be killed
//   C                  closing: the engine object is being destroyed
//   D                  closed: the object was destroyed
//   E <step> <code>    a step failed with the engine's code
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash_oracle.h"

namespace StorageHost::Crash {

enum class EventKind : char {
    Opened = 'O',
    Write = 'W',
    Flushed = 'F',
    Paused = 'P',
    Closing = 'C',
    Closed = 'D',
    Failed = 'E',
};

struct JournalEvent {
    EventKind Kind = EventKind::Opened;
    std::uint64_t Lba = 0;          // Write
    std::uint64_t Blocks = 0;       // Write
    std::uint64_t Generation = 0;   // Write
    std::string Step;               // Failed: one word
    std::uint32_t Code = 0;         // Failed

    static JournalEvent Of(EventKind kind) { return {kind, 0, 0, 0, {}, 0}; }
    static JournalEvent OfWrite(std::uint64_t lba, std::uint64_t blocks, std::uint64_t generation) {
        return {EventKind::Write, lba, blocks, generation, {}, 0};
    }
    static JournalEvent OfFailure(std::string step, std::uint32_t code) {
        return {EventKind::Failed, 0, 0, 0, std::move(step), code};
    }
};

// The line of `event`, with its newline.
std::string Encode(const JournalEvent& event);
// The event of one line (without its newline); none for a malformed line.
std::optional<JournalEvent> Decode(std::string_view line);

// Cuts a byte stream into lines. A line still open when the stream ends is
// not an event: its writer died before finishing it.
class LineSplitter {
public:
    void Append(const char* bytes, std::size_t count) { m_Pending.append(bytes, count); }
    // The next whole line, without its newline.
    bool Next(std::string* line);

private:
    std::string m_Pending;
    std::size_t m_Start = 0;
};

// Applies a journal event to the oracle: a write is recorded, a flush or a
// clean close makes everything before it durable. False for a write the
// oracle refuses (beyond the LU, generation 0).
bool Apply(const JournalEvent& event, CrashOracle* oracle);

// Applies `events` in order, but only the flushes and closes among the
// first `durableEvents` make writes durable: the later ones had not returned
// when the device's state was taken. False when the oracle refused a write.
bool Replay(const std::vector<JournalEvent>& events, std::size_t durableEvents, CrashOracle* oracle);

class JournalSink {
public:
    virtual ~JournalSink() = default;
    // False when the event could not be recorded: the writer must stop, as
    // the oracle would not know of what it does next.
    virtual bool Record(const JournalEvent& event) = 0;
};

// Lines written to a descriptor (a pipe to the parent) with one write each:
// a line written is kept by the kernel even if the writer is killed at once.
class DescriptorJournal final : public JournalSink {
public:
    explicit DescriptorJournal(int fd) : m_Fd(fd) {}
    bool Record(const JournalEvent& event) override;

private:
    int m_Fd;
};

// Events kept in memory, in order, for a writer in the checking process.
class MemoryJournal final : public JournalSink {
public:
    bool Record(const JournalEvent& event) override;
    std::size_t Size() const;
    // The first `count` events.
    std::vector<JournalEvent> Prefix(std::size_t count) const;

private:
    mutable std::mutex m_Lock;
    std::vector<JournalEvent> m_Events;
};

}  // namespace StorageHost::Crash
