// GoogleTest helpers for the configuration model's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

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

// A fresh folder for the running test, removed with the object.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag)
        : m_path(std::filesystem::temp_directory_path() /
                 ("fgcfg_" + tag + "_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    const std::filesystem::path& path() const noexcept { return m_path; }

private:
    std::filesystem::path m_path;
};
