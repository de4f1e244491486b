/*
 * Drives ManagerTest's manager through PerformControlRequest and its Request helper to pin what a
 * control request does from outside. It covers the byte layout of the answer, the lone "Status"
 * pair of a failure with its lower-case system text, and the refusal of values that are not UTF-8
 * or not plain decimals. It also checks limits that a reload of "nvmf.conf" can read back, and the
 * all-or-nothing rule tried at many buffer sizes. After each refused request the tests read the
 * model, the file, the log directory and the service queue to see them unchanged.
 */
#include <gtest/gtest.h>

#include <set>

#include "compat/win32/win32_errors.h"
#include "fabricgate/control_dispatcher.h"
#include "fabricgate/fabric_gate_mgr_test_support.h"

namespace {

using Items = std::vector<KEL_PORT_PARAMETER>;

TEST_F(ManagerTest, OutputLayoutFollowsTheCommands) {
    Init(1, SERVICE_RUNNING);
    const struct {
        const char* name;
        Items items;
        Pairs pairs;
        // used is the count of answer bytes. A lone Status pair takes 32 + 7 ("Status" and its
        // terminator) + 10 ("Succeeded" and its terminator) = 49 bytes.
        std::uint32_t used;
        std::size_t firstString;  // 0: no string
    } cases[] = {
        {"no items", {}, {}, 0, 0},
        {"unknown names only", {{"NvmfNothing", "x"}, {nullptr, "y"}, {"", nullptr}}, {}, 0, 0},
        {"one status-only command", {{"NvmfCreateTarget", nullptr}}, kSucceeded, 32 + 7 + 10, 32},
        {"any case", {{"nVMFcREATEtARGET", "ignored"}}, kSucceeded, 49, 32},
        {"two status-only commands", {{"NvmfCreateTarget", nullptr}, {"NvmfSubsystemSectionAddListen", "10.1.1.1"}},
         kSucceeded, 98, 32},
        {"one value", {{"NvmfMallocSectionGetNumberOfLuns", nullptr}},
         {{"Status", "Succeeded"}, {"NumberOfLuns", "2"}}, 48 + 7 + 10 + 13 + 2, 48},
        {"a value named like a command", {{"NvmfSubsystemSectionSetNqn", "NvmfCreateTarget"}}, kSucceeded, 49, 32},
    };
    // Unknown, null or empty names produce no output at all (used 0), and a value given to a
    // command that takes none is ignored. Two commands use 98 bytes, twice one command's 49. With
    // two pairs the strings start at 48 and add 13 ("NumberOfLuns" and terminator) and 2 ("2" and
    // terminator), 80 bytes in all.
    for (const auto& c : cases) {
        const RequestOutput output = Request(c.items);
        EXPECT_EQ(output.result, 0u) << c.name;
        EXPECT_EQ(output.pairs, c.pairs) << c.name;
        EXPECT_EQ(output.used, c.used) << c.name;
        EXPECT_EQ(output.firstString, c.firstString) << c.name;
        EXPECT_TRUE(output.pointersInside) << c.name;
    }
    // The last case's value reached SetNqn as plain text: a value spelt like a command is never
    // run as one.
    EXPECT_EQ(m_Manager->Target()->GetNqn(), L"NvmfCreateTarget");
}

TEST_F(ManagerTest, AFailingCommandEndsTheRequestWithOneFailurePairAndStartsNoTask) {
    Init(1, SERVICE_STOPPED);  // queues a start for the first successful request
    ASSERT_EQ(m_Manager->PendingServiceOperations(), std::vector<std::int32_t>{1});

    // The middle command fails on "abc", so the first SetNqn is taken back and the third never
    // runs.
    const RequestOutput failed = Request({{"NvmfSubsystemSectionSetNqn", "first"},
                                          {"NvmfSubsystemSectionSetNumberOfCores", "abc"},
                                          {"NvmfSubsystemSectionSetNqn", "second"}});
    EXPECT_EQ(failed.result, 0u);
    ASSERT_EQ(failed.pairs.size(), 1u);
    EXPECT_EQ(failed.pairs[0].first, "Status");
    EXPECT_TRUE(failed.pairs[0].second.starts_with("Failed: ")) << failed.pairs[0].second;
    EXPECT_EQ(m_Manager->Target()->GetNqn(), L"cnode1") << "a failed request applies nothing";
    // No task was started, so the wait succeeds, and the queued start stays pending with no call
    // made to the service.
    EXPECT_TRUE(m_Manager->WaitForServiceTask(std::chrono::seconds(1)));
    EXPECT_EQ(m_Manager->PendingServiceOperations(), std::vector<std::int32_t>{1});
    EXPECT_TRUE(ServiceCalls().empty());

    // The next request that succeeds is the one that hands the queued start to the service.
    EXPECT_EQ(Settled({{"NvmfCreateTarget", nullptr}}), kSucceeded);
    EXPECT_TRUE(m_Manager->PendingServiceOperations().empty());
    EXPECT_EQ(ServiceCalls(), std::vector<Call>{Call::Start});
}

TEST_F(ManagerTest, FailureTextIsTheLowerCaseSystemText) {
    Init(0);
    const struct {
        Items items;
        std::string status;
    } cases[] = {
        // A number that is no number is a bad parameter, and says so.
        {{{"NvmfSubsystemSectionSetNumberOfCores", "abc"}}, "Failed: the parameter is incorrect."},
        {{{"NvmfCreateTarget", nullptr}, {"NvmfInitSectionSetStatus", "x"}}, "Failed: the parameter is incorrect."},
        {{{"NvmfMallocSectionSetNumberOfLuns", "99999999999"}}, "Failed: the parameter is incorrect."},
        {{{"NvmfSubsystemSectionAddListen", "10.0.0.1:4420"}},
         "Failed: cannot create a file when that file already exists."},  // 0x40000000, a listed address
        {{{"NvmfImageSectionAddPath", "Images\\..\\..\\etc\\x.img"}}, "Failed: the system cannot find the path specified."},
        {{{"NvmfSubsystemSectionSetNqn", nullptr}}, "Failed: the parameter is incorrect."},
    };
    // Each failing request answers one Status pair whatever ran before the failure. In the second
    // case CreateTarget succeeded, yet its answer is gone. A null value for SetNqn is refused with
    // 87 by the dispatcher, because that command takes a value.
    for (const auto& c : cases) {
        const RequestOutput output = Request(c.items);
        EXPECT_EQ(output.pairs, (Pairs{{"Status", c.status}}));
    }
}

// A value that is not UTF-8 is refused: the replacement character would
// store another name than the host sent.
TEST_F(ManagerTest, ValuesThatAreNotUtf8AreRefused) {
    Init(0);
    // The image list is kept from before, to show that refused values add nothing.
    const std::set<std::wstring> images = m_Manager->Target()->GetImageSection()->GetImagePaths();
    for (const char* value : {"Images\\a\xff.img", "Images\\a\xC3(.img", "Images\\\xED\xA0\x80.img",
                              "Images\\\xC0\xAF.img", "Images\\a\xE2\x82.img"}) {
        // Each value is refused with 1113 before any handler runs, so every answer carries that
        // code's text.
        EXPECT_EQ(Request({{"NvmfImageSectionAddPath", value}}).pairs,
                  (Pairs{{"Status", "Failed: no mapping for the unicode character exists in the target multi-byte "
                                    "code page."}}));
    }
    EXPECT_EQ(m_Manager->Target()->GetImageSection()->GetImagePaths(), images);
    // A valid UTF-8 name is accepted and stored under the Images entry's directory as the wide
    // name checked below.
    EXPECT_EQ(Request({{"NvmfImageSectionAddPath", "Images\\caf\xC3\xA9.img"}}).pairs, kSucceeded);
    EXPECT_EQ(m_Manager->Target()->GetImageSection()->GetImagePaths().count(L"C:/images/caf\u00e9.img"), 1u);
}

// A number is taken only as plain decimal digits: the standard conversion
// would read "0x10" and "-0" as 0, "12abc" as 12, and a status "0x1" as 0,
// which stops the service.
TEST_F(ManagerTest, NumbersMustBePlainDecimalsTheFileCanHold) {
    Init(0);
    // LUNs are set to 2 first, so a refused set that changed anything would show in the getter.
    ASSERT_EQ(Request({{"NvmfMallocSectionSetNumberOfLuns", "2"}}).pairs, kSucceeded);
    const struct {
        const char* setter;
        const char* getter;
        const char* key;
    } numbers[] = {
        {"NvmfSubsystemSectionSetNumberOfCores", "NvmfSubsystemSectionGetNumberOfCores", "Core"},
        {"NvmfMallocSectionSetNumberOfLuns", "NvmfMallocSectionGetNumberOfLuns", "NumberOfLuns"},
        {"NvmfMallocSectionSetLunSizeInMB", "NvmfMallocSectionGetLunSizeInMB", "LunSizeInMB"},
    };
    for (const auto& number : numbers) {
        // 4294967296 needs more than 32 bits, and 4294967295 is refused by all three setters as
        // well. Signs, hex, leading zeros, spaces and trailing text are all refused.
        for (const char* value : {"abc", "4294967296", "-1", "-0", "", "0x10", "12abc", " 12x", "12 ", "+7", "010",
                                  "4294967295"}) {
            const Pairs before = Request({{number.getter, nullptr}}).pairs;
            const Pairs set = Request({{number.setter, value}}).pairs;
            ASSERT_EQ(set.size(), 1u) << number.setter << " '" << value << "'";
            EXPECT_TRUE(set[0].second.starts_with("Failed: ")) << number.setter << " '" << value << "'";
            // The getter's whole answer must match what it gave before the refused set.
            EXPECT_EQ(Request({{number.getter, nullptr}}).pairs, before) << number.setter << " '" << value << "'";
        }
        // "7" is accepted by each setter and read back under that getter's own key.
        EXPECT_EQ(Request({{number.setter, "7"}}).pairs, kSucceeded) << number.setter;
        EXPECT_EQ(Request({{number.getter, nullptr}}).pairs, (Pairs{{"Status", "Succeeded"}, {number.key, "7"}}));
    }
    // The status setter refuses the same shapes, and InitStatus stays 0 after each try.
    for (const char* value : {"0x1", "1x", "01", " 1", "-0"}) {
        const Pairs set = Request({{"NvmfInitSectionSetStatus", value}}).pairs;
        ASSERT_EQ(set.size(), 1u) << value;
        EXPECT_TRUE(set[0].second.starts_with("Failed: ")) << value;
        EXPECT_EQ(InitStatus(), 0) << value;
    }
}

// A setter takes exactly what the reader of "nvmf.conf" reads back: every
// value is refused, or written and read back after a reload. (Values the
// reader refused made the next initialisation fail until a reset.)
TEST_F(ManagerTest, SettersTakeOnlyValuesThatReadBackAfterAReload) {
    Init(0);
    const struct {
        const char* setter;
        const char* value;
        bool accepted;
        const char* getter;  // null: read back below
        const char* key;
    } cases[] = {
        {"NvmfMallocSectionSetNumberOfLuns", "2147483647", false, nullptr, nullptr},
        {"NvmfMallocSectionSetNumberOfLuns", "257", false, nullptr, nullptr},
        {"NvmfMallocSectionSetNumberOfLuns", "256", true, "NvmfMallocSectionGetNumberOfLuns", "NumberOfLuns"},
        {"NvmfMallocSectionSetLunSizeInMB", "4294967295", false, nullptr, nullptr},
        {"NvmfMallocSectionSetLunSizeInMB", "2147483648", false, nullptr, nullptr},
        {"NvmfMallocSectionSetLunSizeInMB", "2147483647", true, "NvmfMallocSectionGetLunSizeInMB", "LunSizeInMB"},
        {"NvmfSubsystemSectionSetNumberOfCores", "4294967295", false, nullptr, nullptr},
        {"NvmfSubsystemSectionSetNumberOfCores", "2147483647", true, "NvmfSubsystemSectionGetNumberOfCores", "Core"},
        {"NvmfInitSectionSetStatus", "2147483648", false, nullptr, nullptr},
        {"NvmfInitSectionSetStatus", "2147483647", true, nullptr, nullptr},
    };
    // NumberOfLuns takes 256 but not 257. LunSizeInMB, Core and the status take 2147483647, the
    // largest signed 32-bit value, and LunSizeInMB and the status refuse one more.
    for (const auto& c : cases) {
        const Pairs pairs = Request({{c.setter, c.value}}).pairs;
        ASSERT_FALSE(pairs.empty()) << c.setter << " " << c.value;
        EXPECT_EQ(pairs[0].second == "Succeeded", c.accepted) << c.setter << " " << c.value << ": " << pairs[0].second;
    }
    // ChangeConfig writes the accepted values to the file, and InitTarget then reloads the target
    // from that directory. So the getters below read what the file held.
    EXPECT_EQ(Request({{"NvmfChangeConfig", nullptr}}).pairs, kSucceeded);
    m_Manager->InitTarget(m_Dir.Path());
    for (const auto& c : cases) {
        if (c.getter != nullptr) {
            EXPECT_EQ(Request({{c.getter, nullptr}}).pairs, (Pairs{{"Status", "Succeeded"}, {c.key, c.value}}))
                << c.setter;
        }
    }
    // The status kept through the reload is the last one accepted.
    EXPECT_EQ(InitStatus(), 2147483647);
}

// A request applies whole or not at all, whatever the size of the host's
// buffer: it succeeds with every change made, or it answers a failure (or
// 122, when not even that fits) with the model, "nvmf.conf", the target's
// logs, the service queue and *outSize as they were, but for the bytes of
// the failure report.
TEST_F(ManagerTest, ARequestAppliesWholeOrNotAtAllForEveryBufferSize) {
    const struct {
        const char* name;
        std::vector<KEL_PORT_PARAMETER> items;
    } cases[] = {
        {"set, write, list",
         {{"NvmfSubsystemSectionSetNqn", "repro"},
          {"NvmfChangeConfig", nullptr},
          {"NvmfSubsystemSectionGetListenConnectionList", nullptr}}},
        {"set, write", {{"NvmfSubsystemSectionSetNqn", "repro"}, {"NvmfChangeConfig", nullptr}}},
        {"set, write, failing setter",
         {{"NvmfSubsystemSectionAddListen", "10.9.9.9"},
          {"NvmfSubsystemSectionSetNqn", "repro"},
          {"NvmfChangeConfig", nullptr},
          {"NvmfSubsystemSectionSetNumberOfCores", "abc"}}},
        {"set, failing setter", {{"NvmfSubsystemSectionSetNqn", "repro"}, {"NvmfSubsystemSectionAddListen", "bad"}}},
        {"reset", {{"NvmfResetTarget", nullptr}}},
    };
    const auto logCount = [this] {
        return std::distance(std::filesystem::directory_iterator(m_Dir.File("logs")),
                             std::filesystem::directory_iterator());
    };
    for (const auto& c : cases) {
        // Sizes at which earlier answers fit and a later one does not (those
        // of the reports that found the fault among them), and the first
        // that is large enough.
        Init(0, SERVICE_RUNNING);
        // whole is the size a full answer needs, the bytes used with an ample buffer plus one, so
        // whole - 1 is just too small.
        const std::uint32_t whole = Request(c.items).used + 1;
        for (std::uint32_t size : {16u, 40u, 64u, 100u, 108u, 130u, 156u, 200u, 256u, 270u, 285u, whole - 1, whole}) {
            ASSERT_TRUE(m_Manager->WaitForServiceTask(std::chrono::seconds(5)));  // the last success's task
            Init(0, SERVICE_RUNNING);  // a stop is queued
            // Eight log files are made, so a change that trims them shows as 4 left.
            for (int i = 0; i < 8; ++i) {
                WriteText(m_Dir.File("logs/nvmf" + std::to_string(i) + ".log"), "x");
            }
            // The file and the pending queue are snapshotted first, so a failure can be compared
            // with them.
            const std::string file = ReadText(ConfigPath());
            const std::vector<std::int32_t> pending = m_Manager->PendingServiceOperations();
            std::vector<unsigned char> out(size);
            std::uint32_t outSize = size;
            std::uint32_t code = 0;
            try {
                m_Manager->PerformControlRequest(c.items.data(), static_cast<std::uint32_t>(c.items.size()),
                                                 out.data(), &outSize);
            } catch (const BaseException& error) {
                code = error.Code();
            }
            const RequestOutput output = ReadOutput(out, size, outSize, code);
            const std::string where = std::string(c.name) + ", size " + std::to_string(size);
            if (code == 0 && output.pairs.size() >= 1 && output.pairs[0].second == "Succeeded") {
                EXPECT_NE(ReadText(ConfigPath()), file) << where;
                EXPECT_EQ(logCount(), c.items.size() > 1 ? 4 : 8) << where << ": only a configuration change trims";
                continue;
            }
            if (code == 0) {
                ASSERT_EQ(output.pairs.size(), 1u) << where;
                EXPECT_TRUE(output.pairs[0].second.starts_with("Failed: ")) << where;
                // Only the failure is written: 32 + 7 as for a lone Status pair, plus the failure
                // text and its terminator.
                EXPECT_EQ(output.used, 32 + 7 + output.pairs[0].second.size() + 1) << where;
            } else {
                // When not even the failure fits, the request raises 122, outSize keeps the host's
                // size, and no pair can be read.
                EXPECT_EQ(code, ERROR_INSUFFICIENT_BUFFER) << where;
                EXPECT_EQ(outSize, size) << where;
                EXPECT_TRUE(output.pairs.empty()) << where;
            }
            // However it failed, the model, the listen set, the file, the logs and the queue are
            // as before the request.
            EXPECT_EQ(m_Manager->Target()->GetNqn(), L"cnode1") << where;
            EXPECT_EQ(m_Manager->Target()->GetListenSet().count(L"10.9.9.9"), 0u) << where;
            EXPECT_EQ(ReadText(ConfigPath()), file) << where;
            EXPECT_EQ(logCount(), 8) << where;
            EXPECT_EQ(m_Manager->PendingServiceOperations(), pending) << where;
        }
    }
}

TEST_F(ManagerTest, OutputThatDoesNotFitIsNeverWrittenPastTheSize) {
    Init(0);
    const struct {
        std::uint32_t size;
        std::uint32_t result;
        Pairs pairs;
    } cases[] = {
        {50, 0, kSucceeded},        // 49 bytes and the last byte spare
        {49, 0, {}},                // the success does not fit; the failure ("Failed: the data area ...") neither
    };
    for (const auto& c : cases) {
        // The 0xCC guard bytes show whether anything was written past the given size.
        std::vector<unsigned char> out(c.size + 16, 0xCC);  // 16 guard bytes past the size
        std::uint32_t outSize = c.size;
        const KEL_PORT_PARAMETER item{"NvmfCreateTarget", nullptr};
        std::uint32_t result = 0;
        try {
            result = m_Manager->PerformControlRequest(&item, 1, out.data(), &outSize);
        } catch (const BaseException& error) {
            result = error.Code();
        }
        // A size equal to the 49 bytes used raises 122, so the answer needs one byte beyond the
        // bytes it counts.
        EXPECT_EQ(result, c.size == 49 ? ERROR_INSUFFICIENT_BUFFER : 0u) << c.size;
        EXPECT_TRUE(std::all_of(out.begin() + c.size, out.end(), [](unsigned char b) { return b == 0xCC; }));
        // Only the first size bytes go to ReadOutput, as the host would see them.
        out.resize(c.size);
        EXPECT_EQ(ReadOutput(out, c.size, outSize, result).pairs, c.pairs) << c.size;
    }
}

TEST_F(ManagerTest, AnUnusableBufferIsRefusedBeforeAnyCommandRuns) {
    Init(0);
    const KEL_PORT_PARAMETER item{"NvmfSubsystemSectionSetNqn", "changed"};
    unsigned char small[15];
    std::uint32_t smallSize = sizeof(small);
    std::uint32_t size = 64;
    const auto codeOf = [&](auto call) -> std::uint32_t {
        try {
            call();
        } catch (const BaseException& error) {
            return error.Code();
        }
        return 0;
    };
    // A null buffer or a null size pointer is refused with 87, a 15-byte buffer with 122, and a
    // null item list with 87. Each is refused before any command runs, so the NQN is unchanged.
    EXPECT_EQ(codeOf([&] { m_Manager->PerformControlRequest(&item, 1, nullptr, &size); }), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(codeOf([&] { m_Manager->PerformControlRequest(&item, 1, small, nullptr); }), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(codeOf([&] { m_Manager->PerformControlRequest(&item, 1, small, &smallSize); }),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(codeOf([&] { m_Manager->PerformControlRequest(nullptr, 1, small, &size); }), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_Manager->Target()->GetNqn(), L"cnode1");
}

TEST(ControlCommands, NamesMatchWithoutCase) {
    // The lower-case name finds the entry, which keeps its table spelling. A longer name does not
    // match, so names are compared whole, and a null name gives null.
    EXPECT_STREQ(FindControlCommand("nvmfsubsystemsectiongetserialnumber")->name,
                 "NvmfSubsystemSectionGetSerialNumber");
    EXPECT_EQ(FindControlCommand("NvmfSubsystemSectionGetSerialNumberX"), nullptr);
    EXPECT_EQ(FindControlCommand(nullptr), nullptr);
}

}  // namespace
