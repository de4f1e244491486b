#include "engine/maps/dereference_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace CTarnixCoreOld {
namespace {

// The list's entries as (page, count) in list order.
std::vector<std::pair<std::uint32_t, std::int32_t>> Listed(const CTarnixDereferenceList& list) {
    std::vector<std::pair<std::uint32_t, std::int32_t>> out;
    for (std::int32_t i = 0; i < list.Count(); ++i) {
        out.emplace_back(list.Entries()[i].PageIndex, list.Entries()[i].Count);
    }
    return out;
}

// Against a model, over pages after pages: each round adds to pages drawn
// from a range (so most pages are named several times and many share hash
// slots), growing the list past its first capacity, then clears it. Every
// round must list each page once, in the order first named, with its sum.
TEST(CTarnixDereferenceList, KeepsOneEntryPerPageAcrossGrowthAndClears) {
    struct Case {
        std::uint32_t pages;  // drawn from 1..pages
        std::uint32_t adds;
    };
    const Case cases[] = {{3, 50}, {40, 400}, {700, 3000}, {5000, 6000}, {64, 64}};
    CTarnixDereferenceList list;
    ASSERT_EQ(ERROR_SUCCESS, list.Create(4));
    std::mt19937 random(34);
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            std::uniform_int_distribution<std::uint32_t> page(1, c.pages);
            std::vector<std::pair<std::uint32_t, std::int32_t>> expected;
            std::map<std::uint32_t, std::size_t> position;
            for (std::uint32_t i = 0; i < c.adds; ++i) {
                const std::uint32_t p = page(random) * 1024;  // strided, as a poor hash would pile up
                const std::int32_t count = static_cast<std::int32_t>(i % 3) - 1;
                ASSERT_EQ(ERROR_SUCCESS, list.Add(p, count));
                const auto [at, fresh] = position.emplace(p, expected.size());
                if (fresh) {
                    expected.emplace_back(p, count);
                } else {
                    expected[at->second].second += count;
                }
            }
            ASSERT_EQ(expected, Listed(list)) << "round " << round << ", pages " << c.pages;
            list.Clear();
            ASSERT_EQ(0, list.Count());
        }
    }
}

}  // namespace
}  // namespace CTarnixCoreOld
