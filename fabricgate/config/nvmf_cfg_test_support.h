// GoogleTest helpers for the configuration model's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/nvmf_cfg_test_platform.h"

// Expects fn() to raise a BaseException (or subclass) with this code,
// source and line.
template <typename Fn>
void ExpectRaises(Fn&& fn, std::uint32_t code, const char* source, std::int32_t line) {
    try {
        fn();
        ADD_FAILURE() << "nothing raised, expected " << source << "@" << line;
    } catch (const BaseException& e) {
        EXPECT_EQ(e.Code(), code);
        EXPECT_STREQ(e.Source(), source);
        EXPECT_EQ(e.Line(), line);
    }
}
