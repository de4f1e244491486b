// Win32 scalar types and the few records the system shares with Windows
// callers, laid out as on Windows (LLP64: DWORD and LONG are 32-bit).
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using DWORD64 = std::uint64_t;
using KAFFINITY = std::uint64_t;
using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Processor-group affinity: CPU number = 64 * Group + bit index of Mask.
struct GROUP_AFFINITY {
    KAFFINITY Mask;
    WORD Group;
    WORD Reserved[3];
};
static_assert(sizeof(GROUP_AFFINITY) == 16);

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

constexpr DWORD INFINITE = 0xFFFFFFFFu;
