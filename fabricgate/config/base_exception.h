// The plug-in's failure object: a code (Win32, HRESULT or NTSTATUS, as the
// raising site chose), the raising function, its line and optional info,
// formatted on demand into one multi-line message.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

// NTSTATUS codes the configuration model raises.
constexpr std::uint32_t kStatusObjectNameExists = 0x40000000u;  // duplicate entry
constexpr std::uint32_t kStatusInternalError = 0xC00000E5u;     // NUMA query failed
constexpr std::uint32_t kStatusNotFound = 0xC0000225u;          // section or key missing

class BaseException : public std::exception {
public:
    // `source` must outlive the object (a literal); null becomes "".
    BaseException(std::uint32_t code, const char* source, std::int32_t line,
                  const char* info = nullptr);
    BaseException(std::uint32_t code, const char* source, std::int32_t line,
                  const std::string& info);
    BaseException(const BaseException&) = default;
    BaseException(BaseException&&) noexcept = default;
    // Takes code, source, line and info, plus the other object's finished
    // message and text, so a subclass's texts survive the copy.
    BaseException& operator=(const BaseException& other);
    BaseException& operator=(BaseException&&) noexcept = default;
    ~BaseException() override;

    // "Code:\t0x%08x", then "Text:\t" when GetText() is not empty,
    // "Source:\t<source>@<line>" and "Info:\t" when info is not empty; each
    // line ends in LF. Built on first use; if memory runs out meanwhile a
    // fixed text is returned and the next call tries again.
    const char* what() const noexcept override;

    // The description of the code: empty here, filled by subclasses.
    virtual const char* GetText() const;

    std::uint32_t Code() const noexcept { return m_code; }
    const char* Source() const noexcept { return m_source; }
    std::int32_t Line() const noexcept { return m_line; }
    const std::string& Info() const noexcept { return m_info; }

protected:
    mutable std::string m_text;

private:
    void BuildMessage() const;

    mutable std::string m_message;
    std::uint32_t m_code;
    const char* m_source;
    std::int32_t m_line;
    std::string m_info;
};

// The system's text for `status` mapped to a Win32 code, without line
// breaks, into `out`; returns 0, or the thread's last error (and leaves
// `out` alone) when the system has no text.
std::uint32_t NtStatusToText(std::uint32_t status, std::string& out);
