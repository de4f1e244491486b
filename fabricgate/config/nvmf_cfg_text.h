// Line scanning rules of "nvmf.conf" that the parser and every section
// manager share. A line runs up to and including its LF (a CR before it
// belongs to the line); text after the last LF is not a line and no rule
// sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nvmf_cfg {

// Calls fn(line, offset of the line in text) for each complete line that
// starts at or after `from`, until fn returns false.
template <typename Fn>
void ForEachLine(std::wstring_view text, std::size_t from, Fn&& fn) {
    while (from < text.size()) {
        const std::size_t lf = text.find(L'\n', from);
        if (lf == std::wstring_view::npos) {
            return;
        }
        if (!fn(text.substr(from, lf + 1 - from), from)) {
            return;
        }
        from = lf + 1;
    }
}

// The section whose header line holds no "#" and holds "[", `name` (as a
// substring) and "]": from that "[" to the "[" of the next line that holds
// one and no "#". The last section ends at its first comment line, if any.
// Empty when no header matches.
std::wstring LocateSection(std::wstring_view text, std::wstring_view name);

// The first line of `section` that holds no "#" and holds `key`.
struct KeyLine {
    std::wstring_view line;
    std::size_t keyPos;  // index of the key in `line`

    std::size_t ValuePos(std::wstring_view key) const { return keyPos + key.size(); }
    std::wstring_view AfterKey(std::wstring_view key) const { return line.substr(ValuePos(key)); }
};
std::optional<KeyLine> FindKeyLine(std::wstring_view section, std::wstring_view key);

// The characters of `text` for which keep(ch) holds, in order.
template <typename Pred>
std::wstring KeepChars(std::wstring_view text, Pred&& keep) {
    std::wstring out;
    for (wchar_t ch : text) {
        if (keep(ch)) {
            out.push_back(ch);
        }
    }
    return out;
}

std::wstring RemoveCrLf(std::wstring_view text);

// The rest of `line` from the first character at or after `from` for which
// start(ch) holds, without CR and LF (empty when none holds); nothing when
// the line lacks its CR or its LF.
template <typename Pred>
std::optional<std::wstring> LineValueFrom(std::wstring_view line, std::size_t from, Pred&& start) {
    if (line.find(L'\r') == std::wstring_view::npos ||
        line.find(L'\n') == std::wstring_view::npos) {
        return std::nullopt;
    }
    std::size_t pos = from;
    while (pos < line.size() && !start(line[pos])) {
        ++pos;
    }
    return RemoveCrLf(line.substr(pos < line.size() ? pos : line.size()));
}

}  // namespace nvmf_cfg
