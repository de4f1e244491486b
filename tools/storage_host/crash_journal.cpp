/*
 * Turns journal events into text lines and back, cuts a piped byte stream into those lines and
 * feeds decoded events into a CrashOracle. A writer records each event through a JournalSink as it
 * acts. The checker splits the received bytes with LineSplitter, decodes each whole line and
 * replays the events, applying only the flushes and closes it knows had returned. Decode refuses
 * lines with a wrong word count, stray spaces or bad numbers, so a mangled line is dropped, not
 * guessed at.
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
    // Splitting at each single space makes "W 1  2 3" yield an empty word, which Number then
    // refuses.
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

// The whole text must parse. A sign, a trailing character or a value too large for T fails, so
// "-1" and "99999999999999999999" are refused for the unsigned fields.
template <typename T>
bool Number(std::string_view text, T* out) {
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, *out);
    return parsed.ec == std::errc() && parsed.ptr == end;
}

bool IsBare(EventKind kind) {
    switch (kind) {
    case EventKind::Opened:
    case EventKind::Flushed:
    case EventKind::Paused:
    case EventKind::Closing:
    case EventKind::Closed: return true;
    case EventKind::Write:
    case EventKind::Failed: break;
    }
    return false;
}

}  // namespace

std::string Encode(const JournalEvent& event) {
    std::string line(1, static_cast<char>(event.Kind));
    if (event.Kind == EventKind::Write) {
        line += " " + std::to_string(event.Lba) + " " + std::to_string(event.Blocks) + " " +
                std::to_string(event.Generation);
    } else if (event.Kind == EventKind::Failed) {
        // An empty step is written as "unknown" because Decode refuses an empty step word.
        line += " " + (event.Step.empty() ? std::string("unknown") : event.Step) + " " + std::to_string(event.Code);
    }
    return line + "\n";
}

std::optional<JournalEvent> Decode(std::string_view line) {
    if (line.empty()) {
        return std::nullopt;
    }
    // A letter that matches no kind is neither bare nor Write nor Failed, so it ends in nullopt
    // below.
    const auto kind = static_cast<EventKind>(line[0]);
    const std::string_view rest = line.substr(1);
    if (IsBare(kind)) {
        return rest.empty() ? std::optional<JournalEvent>(JournalEvent::Of(kind)) : std::nullopt;
    }
    if (rest.empty() || rest[0] != ' ') {
        return std::nullopt;
    }
    const std::vector<std::string_view> words = Words(rest.substr(1));
    JournalEvent event = JournalEvent::Of(kind);
    if (kind == EventKind::Write && words.size() == 3 && Number(words[0], &event.Lba) &&
        Number(words[1], &event.Blocks) && Number(words[2], &event.Generation)) {
        return event;
    }
    if (kind == EventKind::Failed && words.size() == 2 && !words[0].empty() && Number(words[1], &event.Code)) {
        event.Step = std::string(words[0]);
        return event;
    }
    return std::nullopt;
}

bool LineSplitter::Next(std::string* line) {
    // Returned lines stay in m_Pending until no whole line is left. With "O\nW 1" pending, the
    // first call returns "O" and sets m_Start to 2; the second erases "O\n" and keeps "W 1" for
    // the next Append.
    const std::size_t end = m_Pending.find('\n', m_Start);
    if (end == std::string::npos) {
        // Keep only the unfinished line.
        m_Pending.erase(0, m_Start);
        m_Start = 0;
        return false;
    }
    line->assign(m_Pending, m_Start, end - m_Start);
    m_Start = end + 1;
    return true;
}

bool Apply(const JournalEvent& event, CrashOracle* oracle) {
    switch (event.Kind) {
    case EventKind::Write: return oracle->Written(event.Lba, event.Blocks, event.Generation);
    case EventKind::Flushed:
    case EventKind::Closed: oracle->Durable(); return true;
    case EventKind::Opened:
    case EventKind::Paused:
    case EventKind::Closing:
    case EventKind::Failed: break;
    }
    return true;
}

bool Replay(const std::vector<JournalEvent>& events, std::size_t durableEvents, CrashOracle* oracle) {
    bool ok = true;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const bool durablePoint = events[i].Kind == EventKind::Flushed || events[i].Kind == EventKind::Closed;
        if (!durablePoint || i < durableEvents) {
            // Apply runs before the && so a refused write does not stop later events. With
            // durableEvents 3 on W1 F W2 F W3, only the first F applies: 1 is durable, and 2 and 3
            // stay possible.
            ok = Apply(events[i], oracle) && ok;
        }
    }
    return ok;
}

bool DescriptorJournal::Record(const JournalEvent& event) {
    const std::string line = Encode(event);
    std::size_t done = 0;
    while (done < line.size()) {
        // A short write loops for the rest of the line. EINTR retries, while an error or a zero
        // return gives up.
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
    // A count beyond the events recorded is clamped to all of them.
    return {m_Events.begin(), m_Events.begin() + static_cast<std::ptrdiff_t>(std::min(count, m_Events.size()))};
}

}  // namespace StorageHost::Crash
