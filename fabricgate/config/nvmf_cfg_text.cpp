/*
 * Finds a section by its header line, and a key line within a section. Both walk complete LF-ended
 * lines with ForEachLine and match by plain substring search, and any line that holds a '#' counts
 * as a comment. LocateSection copies its section out as its own string. FindKeyLine returns views
 * into the section it was given, so that text must outlive the KeyLine.
 */
#include "fabricgate/config/nvmf_cfg_text.h"

namespace nvmf_cfg {

namespace {

bool Holds(std::wstring_view line, wchar_t ch) { return line.find(ch) != std::wstring_view::npos; }

bool Holds(std::wstring_view line, std::wstring_view part) {
    return line.find(part) != std::wstring_view::npos;
}

}  // namespace

std::wstring LocateSection(std::wstring_view text, std::wstring_view name) {
    std::size_t start = std::wstring_view::npos;
    ForEachLine(text, 0, [&](std::wstring_view line, std::size_t offset) {
        if (!Holds(line, L'#') && Holds(line, L'[') && Holds(line, name) && Holds(line, L']')) {
            // The section starts at the '[' itself, so any blanks before it on the header line are
            // left out.
            start = offset + line.find(L'[');
            return false;
        }
        return true;
    });
    if (start == std::wstring_view::npos) {
        return {};
    }
    std::size_t end = std::wstring_view::npos;
    std::size_t comment = std::wstring_view::npos;
    const std::size_t headerEnd = text.find(L'\n', start);
    // The first comment line after the header is remembered but does not end the section; the next
    // non-comment line holding '[' does, at that bracket.
    ForEachLine(text, headerEnd + 1, [&](std::wstring_view line, std::size_t offset) {
        if (const std::size_t hash = line.find(L'#'); hash != std::wstring_view::npos) {
            if (comment == std::wstring_view::npos) {
                comment = offset + hash;
            }
            return true;
        }
        if (const std::size_t bracket = line.find(L'['); bracket != std::wstring_view::npos) {
            end = offset + bracket;
            return false;
        }
        return true;
    });
    if (end == std::wstring_view::npos) {
        // Without a later bracket line, the section stops at that first comment. Without a comment
        // too, it runs to the end of the text and then keeps any text after the last LF.
        end = comment != std::wstring_view::npos ? comment : text.size();
    }
    return std::wstring(text.substr(start, end - start));
}

std::optional<KeyLine> FindKeyLine(std::wstring_view section, std::wstring_view key) {
    std::optional<KeyLine> found;
    ForEachLine(section, 0, [&](std::wstring_view line, std::size_t) {
        if (Holds(line, L'#')) {
            return true;
        }
        if (const std::size_t pos = line.find(key); pos != std::wstring_view::npos) {
            found = KeyLine{line, pos};
            return false;
        }
        return true;
    });
    return found;
}

std::wstring RemoveCrLf(std::wstring_view text) {
    return KeepChars(text, [](wchar_t ch) { return ch != L'\r' && ch != L'\n'; });
}

}  // namespace nvmf_cfg
