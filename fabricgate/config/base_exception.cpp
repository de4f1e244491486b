/*
 * Implements the exception's constructors, its copy assignment, the message built on first use and
 * the NTSTATUS-to-text helper. what() calls BuildMessage once, which reads the virtual GetText so
 * that a subclass's text becomes the Text line, and caches the result in the mutable m_message.
 * Assignment takes the finished message and text from the other object instead of rebuilding them.
 */
#include "fabricgate/config/base_exception.h"

#include <new>
#include <optional>

#include "compat/win32/atl_compat.h"
#include "compat/win32/last_error.h"
#include "compat/win32/messages.h"

// A null source or info becomes an empty string, so BuildMessage can format and test both without
// null checks.
BaseException::BaseException(std::uint32_t code, const char* source, std::int32_t line,
                             const char* info)
    : m_code(code),
      m_source(source != nullptr ? source : ""),
      m_line(line),
      m_info(info != nullptr ? info : "") {}

BaseException::BaseException(std::uint32_t code, const char* source, std::int32_t line,
                             const std::string& info)
    : BaseException(code, source, line, info.c_str()) {}

BaseException::~BaseException() = default;

BaseException& BaseException::operator=(const BaseException& other) {
    m_code = other.m_code;
    m_source = other.m_source;
    m_line = other.m_line;
    if (this != &other) {
        m_info = other.m_info;
    }
    // Virtual calls on `other`: an HresultException hands over its own texts.
    std::string message = other.what();
    std::string text = other.GetText();
    m_message = std::move(message);
    m_text = std::move(text);
    return *this;
}

const char* BaseException::GetText() const { return m_text.c_str(); }

void BaseException::BuildMessage() const {
    std::string message = compat::Format("Code:\t0x%08x\n", m_code);
    const char* text = GetText();
    if (*text != '\0') {
        message.append("Text:\t").append(text).append("\n");
    }
    message.append(compat::Format("Source:\t%s@%d\n", m_source, m_line));
    if (!m_info.empty()) {
        message.append("Info:\t").append(m_info).append("\n");
    }
    m_message = std::move(message);
}

const char* BaseException::what() const noexcept {
    // An empty message means it is not built yet; on bad_alloc m_message stays empty, so a later
    // call tries again.
    if (m_message.empty()) {
        try {
            BuildMessage();
        } catch (const std::bad_alloc&) {
            return "BaseException: out of memory while formatting the message\n";
        }
    }
    return m_message.c_str();
}

std::uint32_t NtStatusToText(std::uint32_t status, std::string& out) {
    constexpr std::size_t kSystemAllocated = 64 * 1024;
    const std::optional<std::string> text =
        compat::FormatMessageText(compat::NtStatusToWin32(status), nullptr, kSystemAllocated);
    if (!text) {
        return compat::GetLastError();
    }
    std::string flat;
    // Drops every CR and LF, which joins a multi-line system text into one line.
    for (char ch : *text) {
        if (ch != '\r' && ch != '\n') {
            flat.push_back(ch);
        }
    }
    out = std::move(flat);
    return 0;
}
