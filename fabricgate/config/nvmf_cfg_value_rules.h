// Checks for values that reach "nvmf.conf" from control requests. The file
// is line- and section-based and read back by substring search, so a value
// must stay one value on one line: no control characters (a CR or LF
// would add lines), no "#" (hides the line), no "[" or "]" (would end the
// section), and no key word that a later search would take for its key.
// A refused value raises HresultException(E_INVALIDARG) with the reason
// as info.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nvmf_cfg {

// The fixed part in front of every NQN in the file (33 characters).
inline constexpr std::wstring_view kNqnPrefix = L"nqn.2008-08.com.quillmar.storage:";
static_assert(kNqnPrefix.size() == 33);

// NQNs are at most 223 bytes, prefix included.
inline constexpr std::size_t kMaxNqnLength = 223;

// An image path must begin with a letter (the reader starts at the first
// letter after "File", as in "C:/images/disk.img").
void CheckImagePath(std::wstring_view path, const char* source, std::int32_t line);

// The NQN without the prefix: letters, digits, ".", "-", ":" and "_",
// not empty, the full NQN within kMaxNqnLength, without the prefix itself
// and without the words "Core", "Mode", "Listen" and "SN".
void CheckNqn(std::wstring_view nqn, const char* source, std::int32_t line);

// The numbers of the [Malloc] and [Subsystem] sections. A reader converts
// its value to a signed 32-bit number, so a setter takes nothing above
// that; the number of LUNs is bounded by the engine's LU table, since the
// [Subsystem] section gets one namespace line per LUN.
struct SettingLimit {
    const char* name;
    std::uint32_t max;
};
inline constexpr SettingLimit kNumberOfLunsLimit{"NumberOfLuns", 256};
inline constexpr SettingLimit kLunSizeInMBLimit{"LunSizeInMB", 0x7FFFFFFFu};
inline constexpr SettingLimit kCoreLimit{"Core", 0x7FFFFFFFu};

// A value a setter is given: HresultException(E_INVALIDARG) above the limit.
void CheckSetting(std::uint32_t value, const SettingLimit& limit, const char* source, std::int32_t line);

// A value the file holds: the kept characters converted as ParseLong32 does
// (std::invalid_argument without a leading digit); a value above the limit,
// even one beyond 32 bits, raises HresultException(HRESULT of
// ERROR_INVALID_DATA) with the limit as info.
std::uint32_t ReadSetting(std::wstring_view kept, const SettingLimit& limit, const char* source, std::int32_t line);

// An [Init] status of 0 or more: the reader keeps only the digits of the
// Status line, so "-1" would read back as 1.
void CheckInitStatus(std::int32_t status, const char* source, std::int32_t line);

// An IPv4 address in dotted decimal, optionally followed by ":" and a port
// from 1 to 65535, in canonical form: every number in decimal without
// leading zeros ("010.000.000.009:04420" is "10.0.0.9:4420"; some readers
// take a leading zero for octal). Nothing for any other text.
std::optional<std::wstring> CanonicalListenAddress(std::wstring_view address);
// The same, raising HresultException(E_INVALIDARG) for other text.
std::wstring RequireListenAddress(std::wstring_view address, const char* source, std::int32_t line);

}  // namespace nvmf_cfg
