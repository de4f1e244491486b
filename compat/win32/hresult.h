// HRESULT values and their mapping from Win32 codes, at their Windows
// numbers.
#pragma once

#include "compat/win32/win32_types.h"

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

constexpr bool SUCCEEDED(HRESULT hr) noexcept { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) noexcept { return hr < 0; }

// A Win32 code as an HRESULT of facility 7 (0x8007xxxx); 0 and values that
// already look like HRESULTs pass unchanged.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) noexcept {
    return static_cast<HRESULT>(code) <= 0 ? static_cast<HRESULT>(code)
                                           : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}

static_assert(HRESULT_FROM_WIN32(2) == static_cast<HRESULT>(0x80070002u));
static_assert(HRESULT_FROM_WIN32(0) == S_OK);
