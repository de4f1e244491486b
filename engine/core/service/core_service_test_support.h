// Test support for check mode and service mode: engine objects opened in
// the service state, devices written in generations (one flushed page
// each), the file contents of a device directory, and page edits.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/core/core_test_support.h"
#include "engine/core/format/page_header.h"
#include "engine/include/tarnix_core.h"
#include "engine/platform/byte_order.h"

namespace CTarnixCoreOld {

constexpr std::uint32_t kServiceBlock = 4096;

// A field of a packed host record, by value: gtest's checks bind
// references, which a packed field cannot give.
template <typename T>
constexpr T Field(T value) noexcept {
    return value;
}

// An engine object opened in the service state by CreateCheck or
// CreateServiceMode; destroyed with the wrapper.
class ServiceTestEngine : public CoreTestEngine {
public:
    enum class Mode { Check, CheckAtLastPage, Service };

    ServiceTestEngine(TN_CORE_CREATE_PARAMETERS p, Mode mode) : CoreTestEngine(Unopened{}) {
        CTarnixCoreBase* core = operator->();
        if (core != nullptr) {
            SetStatus(mode == Mode::Service ? core->CreateServiceMode(&p)
                                            : core->CreateCheck(&p, mode == Mode::CheckAtLastPage));
        }
    }

    TN_CORE_SERVICE_PARAMETERS Parameters() const {
        TN_CORE_SERVICE_PARAMETERS out{};
        EXPECT_EQ(ERROR_SUCCESS, operator->()->GetServiceParameters(&out));
        return out;
    }
};

// The content of block `lba` in generation `generation` (0: never written).
inline std::vector<std::uint8_t> GenerationBlock(std::uint64_t lba, std::uint32_t generation) {
    std::vector<std::uint8_t> block(kServiceBlock, 0);
    if (generation == 0) {
        return block;
    }
    for (std::uint32_t i = 0; i < kServiceBlock; i += 8) {
        const std::uint64_t word = (lba << 32) ^ (std::uint64_t{generation} << 16) ^ i ^ 0x5A5A;
        std::memcpy(&block[i], &word, 8);
    }
    return block;
}

// LBA 0 and LBA 10 x generation .. + 3 get the generation's blocks; then
// FlushLUSync puts them into one recorded page, whose index is returned.
inline std::uint32_t WriteGeneration(CoreTestEngine& engine, std::uint32_t generation) {
    const std::uint64_t lbas[] = {0, 10u * generation, 10u * generation + 1, 10u * generation + 2};
    for (const std::uint64_t lba : lbas) {
        const auto block = GenerationBlock(lba, generation);
        EXPECT_EQ(ERROR_SUCCESS, engine->MultiWrite(0, lba, block.data(), 1));
    }
    std::uint32_t page = 0;
    std::uint64_t timestamp = 0;
    EXPECT_EQ(ERROR_SUCCESS, engine->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
    return page;
}

// Which generation LBA `lba` holds (0: zeros), -1 for content of none.
inline int GenerationAt(CoreTestEngine& engine, std::uint64_t lba, std::uint32_t generations) {
    std::vector<std::uint8_t> block(kServiceBlock);
    if (engine->MultiRead(0, lba, block.data(), 1) != ERROR_SUCCESS) {
        return -1;
    }
    for (std::uint32_t g = 0; g <= generations; ++g) {
        if (block == GenerationBlock(lba, g)) {
            return static_cast<int>(g);
        }
    }
    return -1;
}

// Every file of a directory with its content.
inline std::map<std::string, std::vector<char>> DirectoryContents(const std::string& directory) {
    std::map<std::string, std::vector<char>> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] =
            std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

// Makes the page header's CRC disagree with the bytes it covers.
inline void BreakHeaderCrc(std::uint8_t* page) {
    page[TnPageHeader::kDeviceId] ^= 0x01;
}

// A device with three generations written and flushed, closed cleanly.
struct WrittenDevice {
    void Write(bool dedup) {
        CoreTestEngine engine(device.FullNew(dedup));
        ASSERT_EQ(ERROR_SUCCESS, engine.Status());
        for (std::uint32_t g = 1; g <= 3; ++g) {
            pages.push_back(WriteGeneration(engine, g));
        }
    }

    CoreTestDevice device;
    std::vector<std::uint32_t> pages;  // the generations' flushed pages
};

// What the host learns from a whole check, step by step.
struct CheckOutcome {
    std::uint32_t Open = ~0u;   // CreateCheck at the last page written
    std::uint32_t Space = ~0u;  // ServiceCheckSpace
    std::uint32_t Maps = ~0u;   // OpenROAtPageIndex at the same page
    bool Consistent = false;    // InternalCheck on those maps

    bool Sound() const { return Open == 0 && Space == 0 && Maps == 0 && Consistent; }
};

inline CheckOutcome RunCheck(const CoreTestDevice& device) {
    CheckOutcome out;
    ServiceTestEngine engine(device.FullExisting(), ServiceTestEngine::Mode::CheckAtLastPage);
    out.Open = engine.Status();
    if (out.Open != ERROR_SUCCESS) {
        return out;
    }
    out.Space = engine->ServiceCheckSpace();
    out.Maps = engine->OpenROAtPageIndex(engine.Parameters().LastPageIndex);
    if (out.Maps == ERROR_SUCCESS) {
        out.Consistent = engine->InternalCheck();
    }
    return out;
}

inline std::string Describe(const CheckOutcome& o) {
    return "open " + std::to_string(o.Open) + ", space " + std::to_string(o.Space) + ", maps " +
           std::to_string(o.Maps) + ", consistent " + std::to_string(o.Consistent);
}

}  // namespace CTarnixCoreOld
