/*
 * Turns engine progress codes into stage names and shows them through ProgressLine. On a terminal,
 * Draw rewrites one line in place with a carriage return and limits redraws within a stage;
 * elsewhere, Stage writes whole lines only when the stage changes, ends, or kLogInterval has
 * passed. Both paths share m_LastStage to tell a new stage from a repeat, and End clears it
 * together with the drawn line. EngineCallback is what the engine calls, with the ProgressLine as
 * its context.
 */
#include "progress_line.h"

#include "tarnix_core.h"

namespace StorageHost {

namespace {

constexpr std::chrono::milliseconds kRedrawInterval{100};
constexpr std::chrono::seconds kLogInterval{10};  // between a stage's lines in a log

}  // namespace

std::string EngineStageName(std::uint8_t code) {
    switch (code) {
    case TN_CORE_PROGRESS_OPEN_STARTED: return "engine: open started";
    case TN_CORE_PROGRESS_OPEN_AT_PAGE: return "engine: opening at page";
    case TN_CORE_PROGRESS_VMAP_HARD_RESTORE: return "engine: restoring the virtual map";
    case TN_CORE_PROGRESS_VMAP_FULL_FILE: return "engine: reading the virtual map file";
    case TN_CORE_PROGRESS_CHUNK_RESTORE: return "engine: restoring map chunks";
    case TN_CORE_PROGRESS_MAPS_OPENED: return "engine: maps opened";
    case TN_CORE_PROGRESS_PAGE_REFERENCES: return "engine: counting page references (map chunks)";
    case TN_CORE_PROGRESS_HASH_DB_REBUILD: return "engine: rebuilding the hash database";
    case TN_CORE_PROGRESS_OPEN_FINISHED: return "engine: open finished";
    case TN_CORE_PROGRESS_HASH_DB_DUMP: return "engine: writing the hash database's dump (pages)";
    case TN_CORE_PROGRESS_DATA_BLOCKS: return "engine: reading data blocks against their content hashes (map chunks)";
    // Codes outside this list still show, by their number.
    default: return "engine: stage " + std::to_string(code);
    }
}

void ProgressLine::Stage(const std::string& what, std::uint64_t done, std::uint64_t total) {
    if (m_Terminal) {
        Draw(what, done, total);
    } else {
        const auto now = Clock::now();
        // A total of 0 means no count, so such a stage never ends here: 50/50 ends, 0/0 does not.
        const bool ended = total != 0 && done == total;
        if (what != m_LastStage || ended || now - m_LastWritten >= kLogInterval) {
            m_Out << Text(what, done, total) << "\n" << std::flush;
            m_LastWritten = now;
        }
    }
    // Recorded even when nothing was written, so the next report of the same stage counts as a
    // repeat.
    m_LastStage = what;
}

void ProgressLine::Tick(const std::string& what, std::uint64_t done, std::uint64_t total) {
    if (m_Terminal) {
        Draw(what, done, total);
        // Off a terminal nothing is drawn or recorded, so the command's own passes never reach a
        // log.
        m_LastStage = what;
    }
}

void ProgressLine::End() {
    // m_Shown is nonzero only after Draw wrote; the newline keeps the last text visible, and
    // clearing m_Drawn lets the same text be drawn again later.
    if (m_Shown != 0) {
        m_Out << "\n" << std::flush;
        m_Shown = 0;
        m_Drawn.clear();
    }
    m_LastStage.clear();
}

std::int32_t ProgressLine::EngineCallback(void* context, std::uint8_t code, std::uint64_t done, std::uint64_t total) {
    // The context must be a ProgressLine; the callback always returns 0.
    static_cast<ProgressLine*>(context)->Stage(EngineStageName(code), done, total);
    return 0;
}

std::string ProgressLine::Text(const std::string& what, std::uint64_t done, std::uint64_t total) {
    if (total == 0) {
        return "  " + what;
    }
    // The percentage truncates: done 3 of total 8 gives 300/8 = 37, shown as "3/8 (37%)".
    return "  " + what + " " + std::to_string(done) + "/" + std::to_string(total) + " (" +
           std::to_string(done * 100 / total) + "%)";
}

// Redrawn at a new stage, at the end of one, and otherwise at most every
// kRedrawInterval: an engine may report progress many thousand times.
void ProgressLine::Draw(const std::string& what, std::uint64_t done, std::uint64_t total) {
    const auto now = Clock::now();
    // A finished stage (done == total) and a new stage always pass this throttle.
    if (what == m_LastStage && done != total && now - m_LastDraw < kRedrawInterval) {
        return;
    }
    m_LastDraw = now;
    const std::string text = Text(what, done, total);
    if (text == m_Drawn) {
        return;
    }
    // Blank out what a longer earlier text left behind.
    const std::size_t pad = m_Shown > text.size() ? m_Shown - text.size() : 0;
    // If the earlier text was 20 characters and this one is 15, pad is 5 spaces.
    m_Out << "\r" << text << std::string(pad, ' ') << std::flush;
    m_Shown = text.size();
    m_Drawn = text;
}

}  // namespace StorageHost
