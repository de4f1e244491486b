// Checks for values that reach "nvmf.conf" from control requests. The file
// is line- and section-based and read back by substring search, so a value
// must stay one value on one line: no control characters (a CR or LF
// would add lines), no "#" (hides the line), no "[" or "]" (would end the
// section), and no key word that a later search would take for its key.
// A refused value raises HresultException(E_INVALIDARG) with the reason
// as info.
#pragma once

#include <cstdint>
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

// An [Init] status of 0 or more: the reader keeps only the digits of the
// Status line, so "-1" would read back as 1.
void CheckInitStatus(std::int32_t status, const char* source, std::int32_t line);

// An IPv4 address in dotted decimal, optionally followed by ":" and a port
// from 1 to 65535.
void CheckListenAddress(std::wstring_view address, const char* source, std::int32_t line);

}  // namespace nvmf_cfg
