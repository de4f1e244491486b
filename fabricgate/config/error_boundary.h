// The boundary that turns whatever a guarded body throws into one
// BaseException (code 0 when nothing was thrown). Used at the exports, in
// handlers and workers, and by the test driver, each with its own source
// name and line.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "compat/win32/atl_compat.h"
#include "compat/win32/hresult.h"
#include "fabricgate/config/base_exception.h"

namespace fabricgate_detail {

// Copies a caught BaseException with its finished texts; if that runs out
// of memory the result is the out-of-memory code instead.
inline void TakeCaught(BaseException& error, const BaseException& caught, const char* source,
                       std::int32_t line) noexcept {
    try {
        error = caught;
    } catch (const std::bad_alloc&) {
        error = BaseException(static_cast<std::uint32_t>(E_OUTOFMEMORY), source, line);
    }
}

}  // namespace fabricgate_detail

// Runs body(); exceptions of other kinds than those listed pass through.
template <typename Body>
BaseException RunGuarded(const char* source, std::int32_t line, Body&& body) {
    BaseException error(0, "", 0);
    try {
        body();
    } catch (const BaseException& caught) {
        fabricgate_detail::TakeCaught(error, caught, source, line);
    } catch (const std::bad_alloc&) {
        error = BaseException(static_cast<std::uint32_t>(E_OUTOFMEMORY), source, line);
    } catch (const std::exception&) {
        error = BaseException(static_cast<std::uint32_t>(E_FAIL), source, line);
    } catch (const CAtlException& caught) {
        error = BaseException(static_cast<std::uint32_t>(caught.m_hr), source, line);
    }
    return error;
}
