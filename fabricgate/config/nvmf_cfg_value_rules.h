// Checks for values that reach "nvmf.conf" from control requests. The file
// is line- and section-based and read back by substring search, so a value
// must stay one value on one line: no control characters (a CR or LF
// would add lines), no "#" (hides the line), no "[" or "]" (would end the
// section), and no key word that a later search would take for its key.
// A refused value raises HresultException(E_INVALIDARG) with the reason
// as info. A file is held to the same rules when it is read (CheckStored),
// so that whatever it parses into is written back as text that parses into
// the same model again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nvmf_cfg {

// The fixed part in front of every NQN in the file (33 characters).
inline constexpr std::wstring_view kNqnPrefix = L"nqn.2008-08.com.quillmar.storage:";
static_assert(kNqnPrefix.size() == 33);

// At most this many listen addresses, as the comment the file carries says.
inline constexpr std::size_t kMaxListens = 255;
// `count` addresses: HresultException(E_INVALIDARG) above kMaxListens.
void CheckListenCount(std::size_t count, const char* source, std::int32_t line);

// NQNs are at most 223 bytes, prefix included.
inline constexpr std::size_t kMaxNqnLength = 223;

// At most this many images, as for LUNs: the [Subsystem] section lists one
// namespace per LUN and per image, so at most 512 namespaces in all.
inline constexpr std::size_t kMaxImages = 256;

// The extension as the Windows shell finds it: from the last "." of the
// last path component; a blank after that dot means there is none.
std::wstring_view PathExtension(std::wstring_view path);

// An image path is spelt one way only, the way the console path carries it
// ("My Computer\C\images\disk.img" <-> "C:/images/disk.img"): a drive
// letter, ":" and "/", then pieces separated by "/", none of them empty,
// "." or "..", no backslash anywhere; and it ends in ".img" in any case (the
// reader keeps no other file).
void CheckImagePath(std::wstring_view path, const char* source, std::int32_t line);
// `count` images: HresultException(E_INVALIDARG) above kMaxImages.
void CheckImageCount(std::size_t count, const char* source, std::int32_t line);

// The path without empty or "." pieces (backslash and "/" both separate,
// "/" joins), its drive letter as given.
std::wstring PlainImagePath(std::wstring_view path);
// PlainImagePath with an upper-case drive letter: two paths that differ
// only in spelling name the same file.
std::wstring NormalizedImagePath(std::wstring_view path);

// The mode as the [Subsystem] section holds it: nothing that breaks its
// line, and neither "Listen" nor "SN", which the readers of those keys
// would take from the Mode line.
void CheckMode(std::wstring_view mode, const char* source, std::int32_t line);

// An NVMe serial number: at most 20 printable ASCII characters (no CR, LF
// or other control character), none of "#", "[" and "]"; may be empty.
inline constexpr std::size_t kMaxSnLength = 20;
void CheckSn(std::wstring_view sn, const char* source, std::int32_t line);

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
// The [Init] status a request may set (a failed service operation sets 2).
inline constexpr SettingLimit kStatusLimit{"Status", 0x7FFFFFFFu};

// A value a setter is given: HresultException(E_INVALIDARG) above the limit.
void CheckSetting(std::uint32_t value, const SettingLimit& limit, const char* source, std::int32_t line);

// The value of a key line: what follows the key, without the blanks around
// it and the line end.
std::wstring_view SettingText(std::wstring_view afterKey);
// A value the file holds (SettingText of its line): exactly what the
// writer writes for it, a decimal number without sign, blanks or leading
// zero, within the limit; anything else ("1 2", "-1", "0x3", "010") raises
// HresultException(HRESULT of ERROR_INVALID_DATA) with the rule as info.
std::uint32_t ReadSetting(std::wstring_view text, const SettingLimit& limit, const char* source, std::int32_t line);

// A number a control request carries: decimal digits only, without sign,
// blanks, or a leading zero (readers differ on "010" and "0x10"), at most
// `max`. std::invalid_argument for other text, std::out_of_range above max.
std::uint32_t ParseRequestNumber(std::wstring_view text, std::uint32_t max = 0xFFFFFFFFu);

// An IPv4 address in dotted decimal, optionally followed by ":" and a port
// from 1 to 65535, every number in decimal without a leading zero (some
// readers take "010" for octal 8).
bool IsListenAddress(std::wstring_view address);
// The same, raising HresultException(E_INVALIDARG) for other text.
void CheckListenAddress(std::wstring_view address, const char* source, std::int32_t line);

// Runs check() on a value read from the file: its refusal becomes
// HresultException(HRESULT of ERROR_INVALID_DATA, source, line, the
// reason and " in the file").
void CheckStored(const char* source, std::int32_t line, void (*check)(std::wstring_view, const char*, std::int32_t),
                 std::wstring_view value);
// The same for any check(): a BaseException it raises becomes
// HresultException(HRESULT of ERROR_INVALID_DATA, source, line, its info
// and " in the file").
void CheckStoredWith(const char* source, std::int32_t line, const std::function<void()>& check);

}  // namespace nvmf_cfg
