// The engine's statistics and memory figures against a model of the writes,
// the host's space monitor as the engine carries it to the page space, and
// host events through the event catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/core_test_support.h"
#include "engine/core/format/device_geometry.h"
#include "engine/core/event_catalogue.h"
#include "engine/core/host_space_monitor.h"
#include "engine/include/tarnix_core.h"
#include "engine/platform/trace_test_support.h"
#include "engine/space/space_monitor.h"

using namespace CTarnixCoreOld;

namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint64_t kBlocks = 2000;
constexpr std::uint32_t kSegmentPages = 4;  // PagesPerSuperpage of the test devices

bool HasLine(TraceCapture& capture, const std::string& text) {
    const auto texts = capture.Texts();
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// One block whose content is a function of (key, generation).
std::vector<std::uint8_t> Content(std::uint64_t key, std::uint32_t generation) {
    std::vector<std::uint8_t> data(kBlock);
    for (std::uint32_t i = 0; i < kBlock; i += 8) {
        const std::uint64_t word = (key << 24) ^ (std::uint64_t{generation} << 12) ^ i ^ 0x5A5A;
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

// An engine object opened fully on a new device of its own.
class OpenDevice {
public:
    explicit OpenDevice(bool dedup) : m_Engine(m_Device.FullNew(dedup, kBlock, kBlocks)) {}
    CTarnixCoreBase* operator->() const { return m_Engine.operator->(); }
    std::uint32_t Status() const { return m_Engine.Status(); }
    void Close() { m_Engine.Close(); }

private:
    CoreTestDevice m_Device;  // built before the engine, gone after it
    CoreTestEngine m_Engine;
};

struct Statistics {
    std::uint64_t VirtualBlocks = 0;
    std::uint64_t LUBlocks = 0;
    std::uint64_t Pages = 0;
    std::uint64_t SpaceKB = 0;
    std::uint64_t MetadataKB = 0;
};

Statistics Query(CTarnixCoreBase* core) {
    Statistics s;
    EXPECT_EQ(ERROR_SUCCESS, core->QueryStatistics(&s.VirtualBlocks, &s.LUBlocks, &s.Pages, &s.SpaceKB, &s.MetadataKB));
    return s;
}

// Pages whose reference counter is not 0, read counter by counter up to
// the first page the space does not know.
std::uint64_t PagesWithReferences(CTarnixCoreBase* core) {
    std::uint64_t used = 0;
    std::uint16_t counter = 0;
    std::uint32_t next = 0;
    for (std::uint32_t page = 0; page < (1u << 20); ++page) {
        if (core->GetNextPageMapBuffer(&counter, 1, page, &next) != ERROR_SUCCESS) {
            break;
        }
        used += counter != 0 ? 1 : 0;
    }
    return used;
}

// The fragmentation the page space reports for these statistics.
std::uint32_t ExpectedFragmentation(const Statistics& s) {
    const std::uint64_t segmentKB = std::uint64_t{kSegmentPages} * kCoreTestPage / 1024;
    const std::uint64_t live = s.VirtualBlocks * kBlock / 1024 + s.MetadataKB;
    if (live == 0 || s.SpaceKB <= 4 * segmentKB || s.SpaceKB - 2 * segmentKB <= live) {
        return 0;
    }
    const double ratio = static_cast<double>(s.SpaceKB - 2 * segmentKB) / static_cast<double>(live);
    return static_cast<std::uint32_t>((ratio - 1.0) * 100.0);
}

class CoreStatisticsTest : public ::testing::TestWithParam<bool> {};

// Unique contents, repeats of them, overwrites and a zero block, then a
// flush: the virtual blocks are the live contents (each mapped LBA's own
// with deduplication off) and the one LU-map chunk, which holds a VLBA like
// a block; the LU blocks are the mapped LBAs; the metadata is the page
// headers of every used page, the virtual map's one chunk and the two map
// dumps the flush wrote (one page each on a device this small).
TEST_P(CoreStatisticsTest, FiguresFollowTheWrites) {
    const bool dedup = GetParam();
    OpenDevice core(dedup);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    std::set<std::uint64_t> mapped;
    const auto write = [&](std::uint64_t lba, const std::vector<std::uint8_t>& data) {
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, lba, data.data(), 1)) << lba;
        const bool zero = std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
        if (zero) {
            mapped.erase(lba);
        } else {
            mapped.insert(lba);
        }
    };
    for (std::uint64_t lba = 0; lba < 40; ++lba) {
        write(lba, Content(lba, 1));
    }
    for (std::uint64_t lba = 100; lba < 110; ++lba) {
        write(lba, Content(lba - 100, 1));  // repeats LBAs 0..9
    }
    for (std::uint64_t lba = 20; lba < 30; ++lba) {
        write(lba, Content(lba, 2));  // the first contents of 20..29 are gone
    }
    write(200, Content(200, 1));
    write(200, std::vector<std::uint8_t>(kBlock, 0));  // maps to nothing
    std::uint32_t page = 0;
    std::uint64_t timestamp = 0;
    ASSERT_EQ(ERROR_SUCCESS, core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));

    const Statistics s = Query(core.operator->());
    const std::uint64_t luMapChunks = 1;  // LBAs 0..109 lie in its first chunk
    EXPECT_EQ((dedup ? 40u : mapped.size()) + luMapChunks, s.VirtualBlocks);
    EXPECT_EQ(mapped.size(), s.LUBlocks);
    std::uint64_t queried = 0;
    ASSERT_EQ(ERROR_SUCCESS, core->Query(0, nullptr, nullptr, &queried, nullptr));
    EXPECT_EQ(queried, s.LUBlocks);
    EXPECT_EQ(PagesWithReferences(core.operator->()), s.Pages);
    EXPECT_GT(s.Pages, 0u);
    // Whole segments, enough for every used page.
    const std::uint64_t segmentKB = std::uint64_t{kSegmentPages} * kCoreTestPage / 1024;
    EXPECT_EQ(0u, s.SpaceKB % segmentKB);
    EXPECT_GE(s.SpaceKB, s.Pages * kCoreTestPage / 1024);
    TN_CORE_GEOMETRY geometry;
    ASSERT_EQ(ERROR_SUCCESS, TnDeriveGeometry(kBlock, kCoreTestPage, kBlock, &geometry));
    const std::uint64_t headersKB = s.Pages * kBlock * geometry.FirstDataBlock / 1024;
    const std::uint64_t chunkKB = kBlock / 1024;  // all VLBAs handed out lie in chunk 0
    const std::uint64_t dumpsKB = 2 * std::uint64_t{kCoreTestPage} / 1024;
    EXPECT_EQ(headersKB + chunkKB + dumpsKB, s.MetadataKB);

    std::uint32_t fragmentation = 1234;
    ASSERT_EQ(ERROR_SUCCESS, core->QueryStatisticsEx(&fragmentation));
    EXPECT_EQ(ExpectedFragmentation(Query(core.operator->())), fragmentation);
}

INSTANTIATE_TEST_SUITE_P(Dedup, CoreStatisticsTest, ::testing::Values(false, true));

bool operator==(const Statistics& a, const Statistics& b) {
    return a.VirtualBlocks == b.VirtualBlocks && a.LUBlocks == b.LUBlocks && a.Pages == b.Pages &&
           a.SpaceKB == b.SpaceKB && a.MetadataKB == b.MetadataKB;
}

// Half of every page's blocks dropped: the pages stay, the live data halves,
// and the space reports what it holds beyond the live data and metadata.
TEST(CoreStatistics, FragmentationComparesTheSpaceWithTheLiveData) {
    OpenDevice core(false);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    constexpr std::uint32_t kRun = 100;
    for (std::uint64_t first = 0; first < 1200; first += kRun) {
        std::vector<std::uint8_t> run;
        for (std::uint64_t lba = first; lba < first + kRun; ++lba) {
            const auto block = Content(lba, 4);
            run.insert(run.end(), block.begin(), block.end());
        }
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, first, run.data(), kRun));
        for (std::uint64_t lba = first; lba < first + kRun; lba += 2) {
            std::memset(&run[(lba - first) * kBlock], 0, kBlock);
        }
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, first, run.data(), kRun));
    }
    std::uint32_t page = 0;
    std::uint64_t timestamp = 0;
    ASSERT_EQ(ERROR_SUCCESS, core->FlushLUSync(0, &page, 0, 0, nullptr, &timestamp));
    // The engine's threads may still release pages: compare while the figures hold still.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const Statistics before = Query(core.operator->());
        std::uint32_t fragmentation = 0;
        ASSERT_EQ(ERROR_SUCCESS, core->QueryStatisticsEx(&fragmentation));
        if (!(Query(core.operator->()) == before)) {
            continue;
        }
        // LBAs 0..1199 take two LU-map chunks of 682 entries.
        EXPECT_EQ(600u + 2u, before.VirtualBlocks);
        EXPECT_GT(fragmentation, 0u);
        EXPECT_EQ(ExpectedFragmentation(before), fragmentation);
        return;
    }
    FAIL() << "the statistics never held still";
}

// A freshly formatted device: nothing mapped, and the figures agree.
TEST(CoreStatistics, AnEmptyDeviceHasNoBlocks) {
    OpenDevice core(true);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    const Statistics s = Query(core.operator->());
    EXPECT_EQ(0u, s.VirtualBlocks);
    EXPECT_EQ(0u, s.LUBlocks);
    EXPECT_EQ(PagesWithReferences(core.operator->()), s.Pages);
    std::uint32_t fragmentation = 1234;
    ASSERT_EQ(ERROR_SUCCESS, core->QueryStatisticsEx(&fragmentation));
    EXPECT_EQ(0u, fragmentation);  // no live data to compare the space with
}

// Without a device the figures cannot be had; null outputs are refused
// only where the result has nowhere else to go.
TEST(CoreStatistics, ArgumentsAndState) {
    UnopenedEngine unopened;
    std::uint32_t fragmentation = 0;
    EXPECT_EQ(ERROR_INVALID_STATE, unopened->QueryStatistics(nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_STATE, unopened->QueryStatisticsEx(&fragmentation));
    {
        // A version check opens the device's page space and nothing more.
        const CoreTestDevice device;
        {
            CoreTestEngine formatted(device.FullNew(false, kBlock, kBlocks));
            ASSERT_EQ(ERROR_SUCCESS, formatted.Status());
        }
        UnopenedEngine checked;
        TN_CORE_CREATE_PARAMETERS p = device.Existing();
        std::uint8_t compatible = 0;
        ASSERT_EQ(ERROR_SUCCESS, checked->CheckCoreVersion(&p, &compatible));
        EXPECT_EQ(ERROR_INVALID_STATE, checked->QueryStatistics(nullptr, nullptr, nullptr, nullptr, nullptr));
        std::uint64_t luBytes = 1;
        checked->GetMemoryUsage(nullptr, &luBytes, nullptr);
        EXPECT_EQ(0u, luBytes);
    }
    OpenDevice core(false);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    EXPECT_EQ(ERROR_INVALID_ADDRESS, core->QueryStatisticsEx(nullptr));
    std::uint64_t pages = 0;
    EXPECT_EQ(ERROR_SUCCESS, core->QueryStatistics(nullptr, nullptr, &pages, nullptr, nullptr));
    EXPECT_EQ(PagesWithReferences(core.operator->()), pages);
}

// The flush buffers are the 16 flush contexts' pages; the map figures grow
// as the maps take more chunks.
TEST(CoreStatistics, MemoryUsageGrowsWithTheMaps) {
    OpenDevice core(false);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    const auto usage = [&] {
        std::array<std::uint64_t, 3> bytes{};
        core->GetMemoryUsage(&bytes[0], &bytes[1], &bytes[2]);
        return bytes;
    };
    const auto before = usage();
    EXPECT_EQ(16ull * kCoreTestPage, before[2]);
    EXPECT_GT(before[0], 0u);
    EXPECT_GT(before[1], 0u);
    // 400 VLBAs span two virtual-map chunks; LBA 1999 lies in another LU-map chunk than 0..399.
    for (std::uint64_t lba = 0; lba < 400; ++lba) {
        ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, lba, Content(lba, 3).data(), 1));
    }
    ASSERT_EQ(ERROR_SUCCESS, core->MultiWrite(0, kBlocks - 1, Content(kBlocks, 3).data(), 1));
    const auto after = usage();
    EXPECT_GT(after[0], before[0]);
    EXPECT_GT(after[1], before[1]);
    EXPECT_EQ(before[2], after[2]);
}

// --- space monitor ---------------------------------------------------------

// Records the calls of host monitors, each known by its context.
class MonitorCalls {
public:
    struct Call {
        int Monitor;
        std::uint32_t Code;
        std::u16string Volume;
        std::uint64_t Reserved;
    };
    static std::uint32_t First(void* context, std::uint32_t code, const ::TN_SPACE_MONITOR_NOTIFICATION* info) {
        return static_cast<MonitorCalls*>(context)->Record(1, code, info);
    }
    static std::uint32_t Second(void* context, std::uint32_t code, const ::TN_SPACE_MONITOR_NOTIFICATION* info) {
        return static_cast<MonitorCalls*>(context)->Record(2, code, info);
    }
    std::vector<Call> Take() {
        std::lock_guard hold(m_Lock);
        return std::exchange(m_Calls, {});
    }
    std::uint32_t Answer = ERROR_SUCCESS;

private:
    std::uint32_t Record(int monitor, std::uint32_t code, const ::TN_SPACE_MONITOR_NOTIFICATION* info) {
        std::lock_guard hold(m_Lock);
        m_Calls.push_back({monitor, code, info->Volume, info->Reserved});
        return Answer;
    }
    std::mutex m_Lock;
    std::vector<Call> m_Calls;
};

std::vector<std::pair<int, std::uint32_t>> Codes(const std::vector<MonitorCalls::Call>& calls) {
    std::vector<std::pair<int, std::uint32_t>> codes;
    for (const auto& call : calls) {
        codes.emplace_back(call.Monitor, call.Code);
    }
    return codes;
}

using CodeList = std::vector<std::pair<int, std::uint32_t>>;

// Through the engine: a monitor hears code 3 once when another replaces it,
// when it is detached and when the engine goes; detaching a monitor that is
// not the attached one fails in the space, is traced and answers 0.
TEST(CoreSpaceMonitor, AttachReplaceDetachAndClose) {
    MonitorCalls calls;
    OpenDevice core(false);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    EXPECT_EQ(ERROR_INVALID_ADDRESS, core->AttachSpaceMonitor(nullptr, &calls));
    EXPECT_EQ(ERROR_INVALID_ADDRESS, core->DetachSpaceMonitor(nullptr));
    EXPECT_EQ(ERROR_SUCCESS, core->DetachSpaceMonitor(&MonitorCalls::First));  // none attached
    ASSERT_EQ(ERROR_SUCCESS, core->AttachSpaceMonitor(&MonitorCalls::First, &calls));
    EXPECT_TRUE(calls.Take().empty());
    ASSERT_EQ(ERROR_SUCCESS, core->AttachSpaceMonitor(&MonitorCalls::Second, &calls));
    const auto replaced = calls.Take();
    EXPECT_EQ((CodeList{{1, TN_SPACE_MONITOR_DETACHED}}), Codes(replaced));
    ASSERT_EQ(1u, replaced.size());
    EXPECT_EQ(std::u16string(), replaced[0].Volume);
    {
        TraceCapture capture;
        EXPECT_EQ(ERROR_SUCCESS, core->DetachSpaceMonitor(&MonitorCalls::First));
        EXPECT_TRUE(HasLine(capture, "DetachSpaceMonitor")) << "the failed detach is traced";
        EXPECT_TRUE(HasLine(capture, "Failed to detach the space monitor! Status (87)."));
    }
    EXPECT_TRUE(calls.Take().empty()) << "the second monitor stays attached";
    EXPECT_EQ(ERROR_SUCCESS, core->DetachSpaceMonitor(&MonitorCalls::Second));
    EXPECT_EQ((CodeList{{2, TN_SPACE_MONITOR_DETACHED}}), Codes(calls.Take()));
    EXPECT_EQ(ERROR_SUCCESS, core->DetachSpaceMonitor(&MonitorCalls::Second));
    EXPECT_TRUE(calls.Take().empty());
    ASSERT_EQ(ERROR_SUCCESS, core->AttachSpaceMonitor(&MonitorCalls::First, &calls));
    core.Close();
    EXPECT_EQ((CodeList{{1, TN_SPACE_MONITOR_DETACHED}}), Codes(calls.Take()));
}

TEST(CoreSpaceMonitor, NeedsAnOpenDevice) {
    MonitorCalls calls;
    UnopenedEngine unopened;
    EXPECT_EQ(ERROR_INVALID_STATE, unopened->AttachSpaceMonitor(&MonitorCalls::First, &calls));
    EXPECT_EQ(ERROR_INVALID_STATE, unopened->DetachSpaceMonitor(&MonitorCalls::First));
    EXPECT_TRUE(calls.Take().empty());
}

// The page space's own monitor notifies the host's monitor through the
// engine's link: each code with the volume in the host's notification type.
TEST(HostSpaceMonitor, TheSpaceNotificationsReachTheHost) {
    MonitorCalls calls;
    CTarnixHostSpaceMonitor link;
    CTarnixSpaceMonitorDescriptor space;  // goes first, as a space does before the engine
    space.SetVolumePath(L"/scratch/volume");
    ASSERT_EQ(ERROR_SUCCESS, link.Attach(&space, &MonitorCalls::First, &calls));
    space.NotifyLowFreeSpace();
    space.NotifyNoFreeSpace();
    space.NotifyFreeSpaceRecovered();
    const auto heard = calls.Take();
    EXPECT_EQ((CodeList{{1, TN_SPACE_MONITOR_LOW_FREE_SPACE},
                        {1, TN_SPACE_MONITOR_NO_FREE_SPACE},
                        {1, TN_SPACE_MONITOR_FREE_SPACE_RECOVERED}}),
              Codes(heard));
    for (const auto& call : heard) {
        EXPECT_EQ(u"/scratc", call.Volume);
        EXPECT_EQ(0u, call.Reserved);
    }
    // A new monitor replaces the first; its failing answer to code 3 is only traced.
    calls.Answer = 31;
    {
        TraceCapture capture;
        ASSERT_EQ(ERROR_SUCCESS, link.Attach(&space, &MonitorCalls::Second, &calls));
        EXPECT_TRUE(HasLine(capture, "Detaching the monitor instance failed! Status (31)"));
    }
    calls.Answer = ERROR_SUCCESS;
    space.NotifyLowFreeSpace();
    EXPECT_EQ((CodeList{{1, TN_SPACE_MONITOR_DETACHED}, {2, TN_SPACE_MONITOR_LOW_FREE_SPACE}}),
              Codes(calls.Take()));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, link.Detach(&space, &MonitorCalls::First));
    space.NotifyFreeSpaceRecovered();
    EXPECT_EQ((CodeList{{2, TN_SPACE_MONITOR_FREE_SPACE_RECOVERED}}), Codes(calls.Take()));
    EXPECT_EQ(ERROR_SUCCESS, link.Detach(&space, &MonitorCalls::Second));
    space.NotifyLowFreeSpace();  // nobody listens now
    EXPECT_EQ((CodeList{{2, TN_SPACE_MONITOR_DETACHED}}), Codes(calls.Take()));
}

// A monitor that hears code 3 may have another one attached at once: the
// engine holds none of its locks while the host hears it. The attach runs
// on another thread so that a held lock shows as a time-out, not a hang.
TEST(HostSpaceMonitor, AnotherMonitorCanBeAttachedWhileTheOldOneHearsItsDetach) {
    struct Reattach {
        CTarnixHostSpaceMonitor* Link;
        CTarnixSpaceMonitorDescriptor* Space;
        MonitorCalls* Calls;
        std::thread Attacher;
        std::promise<DWORD> Attached;
        bool AttachedInTime = false;
        static std::uint32_t Callback(void* context, std::uint32_t code, const ::TN_SPACE_MONITOR_NOTIFICATION* info) {
            auto* self = static_cast<Reattach*>(context);
            if (code == TN_SPACE_MONITOR_DETACHED) {
                std::future<DWORD> done = self->Attached.get_future();
                self->Attacher = std::thread([self] {
                    self->Attached.set_value(self->Link->Attach(self->Space, &MonitorCalls::Second, self->Calls));
                });
                self->AttachedInTime = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                                       done.get() == ERROR_SUCCESS;
            }
            return MonitorCalls::First(self->Calls, code, info);
        }
    };
    MonitorCalls calls;  // outlives the space, which tells the second monitor when it goes
    CTarnixHostSpaceMonitor link;
    CTarnixSpaceMonitorDescriptor space;
    Reattach reattach{&link, &space, &calls, {}, {}};
    ASSERT_EQ(ERROR_SUCCESS, link.Attach(&space, &Reattach::Callback, &reattach));
    EXPECT_EQ(ERROR_SUCCESS, link.Detach(&space, &Reattach::Callback));
    ASSERT_TRUE(reattach.Attacher.joinable());
    reattach.Attacher.join();
    EXPECT_TRUE(reattach.AttachedInTime);
    space.NotifyNoFreeSpace();
    EXPECT_EQ((CodeList{{1, TN_SPACE_MONITOR_DETACHED}, {2, TN_SPACE_MONITOR_NO_FREE_SPACE}}), Codes(calls.Take()));
}

// --- events ----------------------------------------------------------------

TEST(EventCatalogue, RowsAreWellFormedAndFoundByCode) {
    const auto rows = TnEventCatalogue();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(0u, rows[0].Code);
    EXPECT_EQ(0u, rows[0].Severity);
    EXPECT_EQ(0u, rows[0].ArgumentCount);
    std::set<std::uint16_t> codes;
    for (const TN_CORE_EVENT_CATALOGUE_ROW& row : rows) {
        EXPECT_TRUE(codes.insert(row.Code).second) << "code " << row.Code << " twice";
        EXPECT_LE(row.Severity, TN_EVENT_SEVERITY_ERROR) << row.Code;
        EXPECT_LE(row.ArgumentCount, TN_EVENT_MAX_ARGUMENTS) << row.Code;
        ASSERT_NE(nullptr, row.Name);
        EXPECT_EQ(&row, TnFindEvent(row.Code));
    }
    EXPECT_EQ(nullptr, TnFindEvent(0xFFFF));
}

// The host's event callback takes no context of its own: the engine object
// it is called with leads to the test's recorder.
class EventRecorder {
public:
    struct Event {
        CTarnixCoreBase* Core;
        std::uint32_t Kind;
        std::uint32_t Bytes;
        std::uintptr_t Reserved[3];
        std::vector<std::uint8_t> Record;
        bool ArgumentsFollow;  // the argument pointer names offset 24 of the record
    };
    explicit EventRecorder(std::uint32_t answer = ERROR_SUCCESS) : m_Answer(answer) { s_Current = this; }
    ~EventRecorder() { s_Current = nullptr; }
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    static std::uint32_t Callback(CTarnixCoreBase* core, std::uint32_t kind, const TN_CORE_EVENT_RECORD* record,
                                  std::uint32_t bytes, std::uintptr_t r1, std::uintptr_t r2, std::uintptr_t r3) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(record);
        const std::uint64_t* arguments = nullptr;
        std::memcpy(&arguments, raw + 8, sizeof(arguments));
        s_Current->m_Events.push_back({core, kind, bytes, {r1, r2, r3}, std::vector<std::uint8_t>(raw, raw + bytes),
                                       reinterpret_cast<const std::uint8_t*>(arguments) == raw + 24});
        return s_Current->m_Answer;
    }
    std::vector<Event> Take() { return std::exchange(m_Events, {}); }

private:
    static EventRecorder* s_Current;
    std::uint32_t m_Answer;
    std::vector<Event> m_Events;
};
EventRecorder* EventRecorder::s_Current = nullptr;

// A device opened only to hold the host's event callback.
class EventDevice {
public:
    explicit EventDevice(bool withCallback) : m_Engine(Record(withCallback)) {}
    CTarnixCoreBase* operator->() const { return m_Engine.operator->(); }
    std::uint32_t Status() const { return m_Engine.Status(); }

private:
    TN_CORE_CREATE_PARAMETERS Record(bool withCallback) const {
        TN_CORE_CREATE_PARAMETERS p = m_Device.NewDevice(kBlock, kBlocks);
        p.EventCallback = withCallback ? &EventRecorder::Callback : nullptr;
        return p;
    }
    CoreTestDevice m_Device;
    CoreTestEngine m_Engine;
};

std::uint16_t Load16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, &bytes[at], sizeof(value));
    return value;
}
std::uint32_t Load32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, &bytes[at], sizeof(value));
    return value;
}
std::uint64_t Load64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint64_t value = 0;
    std::memcpy(&value, &bytes[at], sizeof(value));
    return value;
}

// Every catalogued code reaches the callback once, as (core, 3, record,
// size, 0, 0, 0), with the row's severity and exactly as many arguments as
// the row names, in call order.
TEST(CoreEvents, ACataloguedEventReachesTheCallbackOnce) {
    EventRecorder recorder;
    EventDevice core(true);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    const std::uint64_t given[4] = {0x1111222233334444ull, 7, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000001ull};
    for (const TN_CORE_EVENT_CATALOGUE_ROW& row : TnEventCatalogue()) {
        core->ReportEventA(row.Code, given[0], given[1], given[2], given[3]);
        const auto events = recorder.Take();
        ASSERT_EQ(1u, events.size()) << row.Code;
        const EventRecorder::Event& e = events[0];
        EXPECT_EQ(core.operator->(), e.Core);
        EXPECT_EQ(3u, e.Kind);
        EXPECT_EQ(0u, e.Reserved[0] | e.Reserved[1] | e.Reserved[2]);
        ASSERT_EQ(24u + 8u * row.ArgumentCount, e.Bytes) << row.Code;
        EXPECT_EQ(row.Code, Load16(e.Record, 0));
        EXPECT_EQ(row.Severity, e.Record[2]);
        EXPECT_TRUE(e.ArgumentsFollow) << row.Code;
        EXPECT_EQ(row.ArgumentCount, Load32(e.Record, 16));
        for (std::uint32_t i = 0; i < row.ArgumentCount; ++i) {
            EXPECT_EQ(given[i], Load64(e.Record, 24 + 8 * i)) << row.Code << " argument " << i;
        }
    }
}

TEST(CoreEvents, AnUnknownCodeCallsNothing) {
    EventRecorder recorder;
    EventDevice core(true);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    TraceCapture capture;
    core->ReportEventA(0xFFFF, std::uint64_t{1});
    EXPECT_TRUE(recorder.Take().empty());
    EXPECT_TRUE(HasLine(capture, "Unknown event code 65535!"));
}

// A failing callback is traced and not called again; without a callback
// an event goes nowhere.
TEST(CoreEvents, ACallbackFailureIsOnlyTraced) {
    {
        EventRecorder recorder(5);
        EventDevice core(true);
        ASSERT_EQ(ERROR_SUCCESS, core.Status());
        TraceCapture capture;
        core->ReportEventA(TN_EVENT_SPACE_FULL, std::uint64_t{42});
        EXPECT_EQ(1u, recorder.Take().size());
        EXPECT_TRUE(HasLine(capture, "Error reporting event to Vantle Plguin! Error code 5."));
    }
    EventRecorder recorder;
    EventDevice core(false);
    ASSERT_EQ(ERROR_SUCCESS, core.Status());
    core->ReportEventA(TN_EVENT_SPACE_FULL, std::uint64_t{42});
    EXPECT_TRUE(recorder.Take().empty());
}

}  // namespace
