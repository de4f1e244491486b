/*
 * Turns an exception's code into readable text on first request and keeps it in m_text, so later
 * calls return the cached string without asking the system again. Codes in the internet range are
 * looked up in the internet library's message table as well.
 */
#include "fabricgate/config/hresult_exception.h"

#include <optional>

#include "compat/win32/atl_compat.h"
#include "compat/win32/messages.h"

namespace {

constexpr std::size_t kMessageBufferChars = 512;

bool IsInternetCode(std::uint32_t code) {
    const auto value = static_cast<std::int32_t>(code);
    // The code is compared as signed, so an HRESULT with its top bit set, such as 0x80070002, is
    // negative and never matches; only plain codes such as 12002 fall in range.
    return value >= 12000 && value <= 12200;
}

}  // namespace

const char* HresultException::GetText() const {
    if (!m_text.empty()) {
        return m_text.c_str();
    }
    const compat::MessageTable module =
        IsInternetCode(Code()) ? compat::LoadedInternetMessageModule() : nullptr;
    std::optional<std::string> text =
        compat::FormatMessageText(Code(), module, kMessageBufferChars);
    if (text && !text->empty()) {
        // For example "Access is denied.\r\n" loses its LF, CR and full stop and then gets exactly
        // one full stop back.
        while (!text->empty() &&
               (text->back() == '\n' || text->back() == '\r' || text->back() == '.')) {
            text->pop_back();
        }
        text->push_back('.');
        m_text = std::move(*text);
    } else {
        // Reached when the system gives no text or an empty one; the code is printed as eight hex
        // digits.
        m_text = compat::Format("Unknown error 0x%08x.", Code());
    }
    return m_text.c_str();
}
