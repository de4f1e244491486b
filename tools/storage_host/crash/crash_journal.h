// The journal a crash-test writer keeps of what it did, one text line per
// event, so that whoever checks the device after a crash knows which
// contents may be there and which were made durable.
//
// A step is recorded before it is submitted, a flush after FlushLUSync
// returned (with no step in flight: every step recorded before it had
// completed), a creation or grow of an LU and every snapshot call both
// before the call and after it returned, a clean close after the engine
// object was destroyed.
//
// Steps on an LU other than 0 carry it after the letter ("W:1 ..."); without
// it they are LU 0's.
//
//   O                          the device is open
//   W <lba> <blocks> <generation>
//   S <lba> <blocks> <content LBA> <generation>
//                              write-same of the block (content LBA, generation);
//                              generation 0: zeros
//   X <source> <destination> <blocks>
//                              copy within the LU
//   U <lba> <blocks>           unmap
//   F                          FlushLUSync of the LU returned
//   n <blocks>                 CreateNewLU called for the LU (the lowest free one)
//   N <blocks>                 CreateNewLU returned with the LU
//   g <blocks>                 GrowLU called
//   G <blocks>                 GrowLU returned
//   k <serial>                 CreateSnapshot of the LU called for the snapshot
//                              whose user id carries <serial>
//   K <serial> <uid>           CreateSnapshot returned with <uid>
//   r <serial>                 RemoveSnapshot of the LU's snapshot called
//   R <serial>                 RemoveSnapshot returned
//   v <serial>                 RevertToLastSnapshot of the LU called; <serial>
//                              is its newest snapshot, 0 none
//   V <serial>                 RevertToLastSnapshot returned
//   P                          the writer stopped and waits to be killed
//   C                          closing: the engine object is being destroyed
//   D                          closed: the object was destroyed
//   E <step> <code>            a step failed with the engine's code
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
    WriteSame = 'S',
    Copy = 'X',
    Unmap = 'U',
    Flushed = 'F',
    CreateBegun = 'n',
    Created = 'N',
    GrowBegun = 'g',
    Grown = 'G',
    SnapshotBegun = 'k',
    SnapshotCreated = 'K',
    RemovalBegun = 'r',
    SnapshotRemoved = 'R',
    RevertBegun = 'v',
    Reverted = 'V',
    Refused = 'Z',  // the step just recorded for this extent answered 112: it never happened
    Paused = 'P',
    Closing = 'C',
    Closed = 'D',
    Failed = 'E',
};

struct JournalEvent {
    EventKind Kind = EventKind::Opened;
    std::uint64_t Lba = 0;          // Write, WriteSame, Unmap; Copy: the destination
    std::uint64_t Blocks = 0;       // Write, WriteSame, Copy, Unmap; LU steps: the LU's size
    std::uint64_t Generation = 0;   // Write, WriteSame
    std::string Step;               // Failed: one word
    std::uint32_t Code = 0;         // Failed
    std::uint32_t Lun = 0;          // every step on an LU
    std::uint64_t From = 0;         // Copy: the source; WriteSame: the content's LBA
    std::uint64_t Snapshot = 0;     // snapshot steps: the serial
    std::uint64_t Uid = 0;          // SnapshotCreated

    static JournalEvent Of(EventKind kind, std::uint32_t lun = 0) { return {kind, 0, 0, 0, {}, 0, lun, 0}; }
    static JournalEvent OfWrite(std::uint64_t lba, std::uint64_t blocks, std::uint64_t generation,
                                std::uint32_t lun = 0) {
        return {EventKind::Write, lba, blocks, generation, {}, 0, lun, 0};
    }
    static JournalEvent OfWriteSame(std::uint32_t lun, std::uint64_t lba, std::uint64_t blocks,
                                    const ContentKey& key) {
        return {EventKind::WriteSame, lba, blocks, key.Generation, {}, 0, lun, key.Lba};
    }
    static JournalEvent OfCopy(std::uint32_t lun, std::uint64_t source, std::uint64_t destination,
                               std::uint64_t blocks) {
        return {EventKind::Copy, destination, blocks, 0, {}, 0, lun, source};
    }
    static JournalEvent OfUnmap(std::uint32_t lun, std::uint64_t lba, std::uint64_t blocks) {
        return {EventKind::Unmap, lba, blocks, 0, {}, 0, lun, 0};
    }
    static JournalEvent OfRefusal(std::uint32_t lun, std::uint64_t lba, std::uint64_t blocks) {
        return {EventKind::Refused, lba, blocks, 0, {}, 0, lun, 0};
    }
    // CreateBegun, Created, GrowBegun, Grown.
    static JournalEvent OfLu(EventKind kind, std::uint32_t lun, std::uint64_t blocks) {
        return {kind, 0, blocks, 0, {}, 0, lun, 0};
    }
    // The snapshot steps; only SnapshotCreated carries a UID.
    static JournalEvent OfSnapshot(EventKind kind, std::uint32_t lun, std::uint64_t serial, std::uint64_t uid = 0) {
        return {kind, 0, 0, 0, {}, 0, lun, 0, serial, uid};
    }
    static JournalEvent OfFailure(std::string step, std::uint32_t code) {
        return {EventKind::Failed, 0, 0, 0, std::move(step), code, 0, 0};
    }
};

// True for the events that tell a call returned: a flush, a creation or
// grow of an LU, a snapshot call, a refusal, a clean close.
bool IsReturn(EventKind kind);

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

// Applies a journal event to the oracle: a step is recorded, a flush makes
// its LU's steps before it durable, a clean close every LU's. False for an
// event the oracle refuses (beyond the LU, an unknown LU, generation 0).
bool Apply(const JournalEvent& event, DeviceOracle* oracle);

// Applies `events` in order, but only the returns among the first
// `durableEvents` count: the later calls had not returned when the device's
// state was taken. False when the oracle refused an event.
bool Replay(const std::vector<JournalEvent>& events, std::size_t durableEvents, DeviceOracle* oracle);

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
