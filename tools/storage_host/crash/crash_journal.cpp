/*
 * Turns journal events into one text line each and back, checking every field while decoding, and
 * replays decoded events onto a DeviceOracle. The kLayouts table drives both Encode and Decode:
 * each row gives an event's letter, whether it may carry an LU after the letter, and which
 * JournalEvent fields follow in order, so a new kind needs a row here and a case in Apply.
 * LineSplitter cuts the raw stream into lines for Decode, Replay feeds the decoded events to
 * Apply, and the two sinks either write lines to a descriptor or keep events in memory under a
 * lock.
 */
#include "crash_journal.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace StorageHost::Crash {

namespace {

// The words of `text` between single spaces; an empty one stands for a
// doubled, leading or trailing space.
std::vector<std::string_view> Words(std::string_view text) {
    // Example: "5  7" gives "5", "" and "7"; the empty word later fails Number, so a doubled space
    // makes the line malformed instead of being skipped.
    std::vector<std::string_view> words;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(' ', start);
        words.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return words;
        }
        start = end + 1;
    }
}

template <typename T>
bool Number(std::string_view text, T* out) {
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    // from_chars takes no sign, space or '+' for these unsigned types and reports a value too big
    // for T as an error, so "-1" or a LUN past 32 bits fails; the ptr check rejects trailing text
    // such as "12x".
    const auto parsed = std::from_chars(text.data(), end, *out);
    return parsed.ec == std::errc() && parsed.ptr == end;
}

// The numbers each kind of event carries, in the order of its line. Failed
// carries a word and a code instead.
using Field = std::uint64_t JournalEvent::*;

struct Layout {
    EventKind Kind;
    bool OnLu;  // names its LU when it is not 0
    std::size_t Count;
    // Member pointers that the Count numbers are read into and written from, in line order; unused
    // slots stay null.
    Field Fields[4];
};

// One row per EventKind; Failed has Count 0 because its step and code are handled apart, in Encode
// and DecodeFailure.
constexpr Layout kLayouts[] = {
    {EventKind::Opened, false, 0, {}},
    {EventKind::Write, true, 3, {&JournalEvent::Lba, &JournalEvent::Blocks, &JournalEvent::Generation}},
    {EventKind::WriteSame, true, 4,
     {&JournalEvent::Lba, &JournalEvent::Blocks, &JournalEvent::From, &JournalEvent::Generation}},
    {EventKind::Copy, true, 3, {&JournalEvent::From, &JournalEvent::Lba, &JournalEvent::Blocks}},
    {EventKind::Unmap, true, 2, {&JournalEvent::Lba, &JournalEvent::Blocks}},
    {EventKind::Flushed, true, 0, {}},
    {EventKind::CreateBegun, true, 1, {&JournalEvent::Blocks}},
    {EventKind::Created, true, 1, {&JournalEvent::Blocks}},
    {EventKind::GrowBegun, true, 1, {&JournalEvent::Blocks}},
    {EventKind::Grown, true, 1, {&JournalEvent::Blocks}},
    {EventKind::SnapshotBegun, true, 1, {&JournalEvent::Snapshot}},
    {EventKind::SnapshotCreated, true, 2, {&JournalEvent::Snapshot, &JournalEvent::Uid}},
    {EventKind::RemovalBegun, true, 1, {&JournalEvent::Snapshot}},
    {EventKind::SnapshotRemoved, true, 1, {&JournalEvent::Snapshot}},
    {EventKind::RevertBegun, true, 1, {&JournalEvent::Snapshot}},
    {EventKind::Reverted, true, 1, {&JournalEvent::Snapshot}},
    {EventKind::Refused, true, 2, {&JournalEvent::Lba, &JournalEvent::Blocks}},
    {EventKind::Paused, false, 0, {}},
    {EventKind::Closing, false, 0, {}},
    {EventKind::Closed, false, 0, {}},
    {EventKind::Failed, false, 0, {}},
};

// A linear search over the table; nullptr for a letter no kind uses, which Decode treats as
// malformed.
const Layout* LayoutOf(char letter) {
    for (const Layout& layout : kLayouts) {
        if (static_cast<char>(layout.Kind) == letter) {
            return &layout;
        }
    }
    return nullptr;
}

// Takes ":<lun>" off the front of `*rest`, if there: a LUN other than 0
// (LU 0 is written without it).
bool TakeLun(std::string_view* rest, std::uint32_t* lun) {
    if (rest->empty() || rest->front() != ':') {
        return true;
    }
    // The LUN runs to the next space or the end of the line. Example: ":12 5" reads 12 and leaves
    // " 5"; ":0" is refused so LU 0 has only the bare form, and ":" alone fails as an empty
    // number.
    const std::size_t end = std::min(rest->find(' '), rest->size());
    if (!Number(rest->substr(1, end - 1), lun) || *lun == 0) {
        return false;
    }
    rest->remove_prefix(end);
    return true;
}

std::optional<JournalEvent> DecodeFailure(JournalEvent event, const std::vector<std::string_view>& words) {
    // Exactly two words: a step containing a space splits into more and fails, and Encode's
    // "unknown" for an empty step keeps the first word non-empty.
    if (words.size() == 2 && !words[0].empty() && Number(words[1], &event.Code)) {
        event.Step = std::string(words[0]);
        return event;
    }
    return std::nullopt;
}

}  // namespace

bool IsReturn(EventKind kind) {
    // The kinds Replay holds back past the durable count; every other kind is applied wherever it
    // was recorded.
    return kind == EventKind::Flushed || kind == EventKind::Created || kind == EventKind::Grown ||
           kind == EventKind::SnapshotCreated || kind == EventKind::SnapshotRemoved || kind == EventKind::Reverted ||
           kind == EventKind::Refused || kind == EventKind::Closed;
}

std::string Encode(const JournalEvent& event) {
    std::string line(1, static_cast<char>(event.Kind));
    const Layout* layout = LayoutOf(line[0]);
    // The LUN goes only on OnLu kinds and only when not 0, matching TakeLun's refusal of ":0".
    // Example: OfWrite(10, 4, 3, 2) encodes as "W:2 10 4 3\n".
    if (layout != nullptr && layout->OnLu && event.Lun != 0) {
        line.append(":").append(std::to_string(event.Lun));
    }
    for (std::size_t i = 0; layout != nullptr && i < layout->Count; ++i) {
        line.append(" ").append(std::to_string(event.*(layout->Fields[i])));
    }
    if (event.Kind == EventKind::Failed) {
        line.append(" ").append(event.Step.empty() ? "unknown" : event.Step);
        line.append(" ").append(std::to_string(event.Code));
    }
    return line.append("\n");
}

std::optional<JournalEvent> Decode(std::string_view line) {
    const Layout* layout = line.empty() ? nullptr : LayoutOf(line[0]);
    if (layout == nullptr) {
        return std::nullopt;
    }
    JournalEvent event = JournalEvent::Of(layout->Kind);
    std::string_view rest = line.substr(1);
    if (layout->OnLu && !TakeLun(&rest, &event.Lun)) {
        return std::nullopt;
    }
    // Kinds with no numbers must end right after the letter and LUN: "F:2" decodes, "F " does not.
    // Failed goes on because its words are not all numbers.
    if (layout->Count == 0 && layout->Kind != EventKind::Failed) {
        return rest.empty() ? std::optional<JournalEvent>(event) : std::nullopt;
    }
    // One space must separate the letter or LUN from the first word, so "W5 1 1" fails here.
    if (rest.empty() || rest[0] != ' ') {
        return std::nullopt;
    }
    const std::vector<std::string_view> words = Words(rest.substr(1));
    if (layout->Kind == EventKind::Failed) {
        return DecodeFailure(std::move(event), words);
    }
    if (words.size() != layout->Count) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < layout->Count; ++i) {
        // Word i goes straight into the member Fields[i] points to.
        if (!Number(words[i], &(event.*(layout->Fields[i])))) {
            return std::nullopt;
        }
    }
    return event;
}

bool LineSplitter::Next(std::string* line) {
    // The search starts at m_Start, past lines already handed out, so the buffer is not shifted
    // for each line.
    const std::size_t end = m_Pending.find('\n', m_Start);
    if (end == std::string::npos) {
        // Keep only the unfinished line.
        m_Pending.erase(0, m_Start);
        m_Start = 0;
        return false;
    }
    // An empty line comes back as an empty string, which Decode rejects.
    line->assign(m_Pending, m_Start, end - m_Start);
    m_Start = end + 1;
    return true;
}

bool Apply(const JournalEvent& event, DeviceOracle* oracle) {
    const std::uint32_t lun = event.Lun;
    switch (event.Kind) {
    case EventKind::Write: return oracle->Written(lun, event.Lba, event.Blocks, event.Generation);
    case EventKind::WriteSame:
        return oracle->WrittenSame(lun, event.Lba, event.Blocks, {event.From, event.Generation});
    case EventKind::Copy: return oracle->Copied(lun, event.From, event.Lba, event.Blocks);
    case EventKind::Unmap: return oracle->Unmapped(lun, event.Lba, event.Blocks);
    case EventKind::Flushed: return oracle->Flushed(lun);
    case EventKind::CreateBegun: return oracle->CreateBegun(lun, event.Blocks);
    case EventKind::Created: return oracle->Created(lun, event.Blocks);
    case EventKind::GrowBegun: return oracle->GrowBegun(lun, event.Blocks);
    case EventKind::Grown: return oracle->Grown(lun, event.Blocks);
    case EventKind::SnapshotBegun: return oracle->SnapshotBegun(lun, event.Snapshot);
    case EventKind::SnapshotCreated:
        // A UID wider than 32 bits is refused here without reaching the oracle.
        return event.Uid <= 0xFFFFFFFFu && oracle->SnapshotCreated(lun, event.Snapshot, static_cast<std::uint32_t>(event.Uid));
    case EventKind::RemovalBegun: return oracle->RemovalBegun(lun, event.Snapshot);
    case EventKind::SnapshotRemoved: return oracle->SnapshotRemoved(lun, event.Snapshot);
    case EventKind::RevertBegun: return oracle->RevertBegun(lun, event.Snapshot);
    case EventKind::Reverted: return oracle->Reverted(lun, event.Snapshot);
    case EventKind::Refused: return oracle->Refused(lun, event.Lba, event.Blocks);
    // A clean close makes every LU durable; the kinds below change nothing and count as accepted.
    case EventKind::Closed: oracle->Durable(); return true;
    case EventKind::Opened:
    case EventKind::Paused:
    case EventKind::Closing:
    case EventKind::Failed: break;
    }
    return true;
}

bool Replay(const std::vector<JournalEvent>& events, std::size_t durableEvents, DeviceOracle* oracle) {
    bool ok = true;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // A step is recorded before it is submitted, so non-return events apply at any position
        // while a return past durableEvents is dropped. Example: with durableEvents 3, an F at
        // index 4 is skipped but a W at index 4 is applied.
        if (!IsReturn(events[i].Kind) || i < durableEvents) {
            // Apply sits before && so it still runs for every event after an earlier refusal.
            ok = Apply(events[i], oracle) && ok;
        }
    }
    return ok;
}

bool DescriptorJournal::Record(const JournalEvent& event) {
    const std::string line = Encode(event);
    std::size_t done = 0;
    while (done < line.size()) {
        // A partial write advances done and the rest is written next; EINTR retries, while 0 or
        // any other error gives false.
        const ssize_t written = ::write(m_Fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool MemoryJournal::Record(const JournalEvent& event) {
    // The lock lets Record, Size and Prefix be called from different threads.
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Events.push_back(event);
    return true;
}

std::size_t MemoryJournal::Size() const {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Events.size();
}

std::vector<JournalEvent> MemoryJournal::Prefix(std::size_t count) const {
    std::lock_guard<std::mutex> hold(m_Lock);
    // count is clamped to the number held, so a larger count returns them all.
    return {m_Events.begin(), m_Events.begin() + static_cast<std::ptrdiff_t>(std::min(count, m_Events.size()))};
}

}  // namespace StorageHost::Crash
