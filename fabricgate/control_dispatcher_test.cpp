#include <gtest/gtest.h>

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
    for (const auto& c : cases) {
        const RequestOutput output = Request(c.items);
        EXPECT_EQ(output.result, 0u) << c.name;
        EXPECT_EQ(output.pairs, c.pairs) << c.name;
        EXPECT_EQ(output.used, c.used) << c.name;
        EXPECT_EQ(output.firstString, c.firstString) << c.name;
        EXPECT_TRUE(output.pointersInside) << c.name;
    }
    EXPECT_EQ(m_Manager->Target()->GetNqn(), L"NvmfCreateTarget");
}

TEST_F(ManagerTest, AFailingCommandEndsTheRequestWithOneFailurePairAndStartsNoTask) {
    Init(1, SERVICE_STOPPED);  // queues a start for the first successful request
    ASSERT_EQ(m_Manager->PendingServiceOperations(), std::vector<std::int32_t>{1});

    const RequestOutput failed = Request({{"NvmfSubsystemSectionSetNqn", "first"},
                                          {"NvmfSubsystemSectionSetNumberOfCores", "abc"},
                                          {"NvmfSubsystemSectionSetNqn", "second"}});
    EXPECT_EQ(failed.result, 0u);
    ASSERT_EQ(failed.pairs.size(), 1u);
    EXPECT_EQ(failed.pairs[0].first, "Status");
    EXPECT_TRUE(failed.pairs[0].second.starts_with("Failed: ")) << failed.pairs[0].second;
    EXPECT_EQ(m_Manager->Target()->GetNqn(), L"first") << "the loop stops at the failing command";
    EXPECT_TRUE(m_Manager->WaitForServiceTask(std::chrono::seconds(1)));
    EXPECT_EQ(m_Manager->PendingServiceOperations(), std::vector<std::int32_t>{1});
    EXPECT_TRUE(ServiceCalls().empty());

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
        // 0x80004005 is no status the system maps: its text says so, as on Windows.
        {{{"NvmfSubsystemSectionSetNumberOfCores", "abc"}},
         "Failed: the system cannot find message text for message number 0x%1 in the message file for %2."},
        {{{"NvmfCreateTarget", nullptr}, {"NvmfInitSectionSetStatus", "x"}},
         "Failed: the system cannot find message text for message number 0x%1 in the message file for %2."},
        {{{"NvmfMallocSectionSetNumberOfLuns", "99999999999"}},
         "Failed: the system cannot find message text for message number 0x%1 in the message file for %2."},
        {{{"NvmfSubsystemSectionAddListen", "10.0.0.1:4420"}},
         "Failed: cannot create a file when that file already exists."},  // 0x40000000, a listed address
        {{{"NvmfImageSectionAddPath", "Images\\..\\..\\etc\\x.img"}}, "Failed: the system cannot find the path specified."},
        {{{"NvmfSubsystemSectionSetNqn", nullptr}}, "Failed: the parameter is incorrect."},
    };
    for (const auto& c : cases) {
        const RequestOutput output = Request(c.items);
        EXPECT_EQ(output.pairs, (Pairs{{"Status", c.status}}));
    }
}

TEST_F(ManagerTest, NumberOfCoresMustBeADecimalTheFileCanHold) {
    Init(0);
    const struct {
        const char* value;
        bool accepted;
        const char* stored;
    } cases[] = {
        {"abc", false, nullptr}, {"4294967296", false, nullptr}, {"-1", false, nullptr}, {"", false, nullptr},
        {"4294967295", false, nullptr}, {"2147483648", false, nullptr},
        {"2147483647", true, "2147483647"}, {"7", true, "7"}, {" 12x", true, "12"},
    };
    for (const auto& c : cases) {
        const RequestOutput set = Request({{"NvmfSubsystemSectionSetNumberOfCores", c.value}});
        const bool accepted = set.pairs == kSucceeded;
        EXPECT_EQ(accepted, c.accepted) << c.value;
        if (c.accepted) {
            EXPECT_EQ(Request({{"NvmfSubsystemSectionGetNumberOfCores", nullptr}}).pairs,
                      (Pairs{{"Status", "Succeeded"}, {"Core", c.stored}}));
        }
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
    for (const auto& c : cases) {
        const Pairs pairs = Request({{c.setter, c.value}}).pairs;
        ASSERT_FALSE(pairs.empty()) << c.setter << " " << c.value;
        EXPECT_EQ(pairs[0].second == "Succeeded", c.accepted) << c.setter << " " << c.value << ": " << pairs[0].second;
    }
    EXPECT_EQ(Request({{"NvmfChangeConfig", nullptr}}).pairs, kSucceeded);
    m_Manager->InitTarget(m_Dir.Path());
    for (const auto& c : cases) {
        if (c.getter != nullptr) {
            EXPECT_EQ(Request({{c.getter, nullptr}}).pairs, (Pairs{{"Status", "Succeeded"}, {c.key, c.value}}))
                << c.setter;
        }
    }
    EXPECT_EQ(InitStatus(), 2147483647);
}

// A request answered with 122 (not even its failure report fits) changes
// nothing: not the model, not "nvmf.conf", not the service queue.
TEST_F(ManagerTest, ARequestAnswered122ChangesNothing) {
    const struct {
        const char* name;
        std::vector<KEL_PORT_PARAMETER> items;
        std::uint32_t size;
    } cases[] = {
        // The NQN is set before its success output (49 bytes) fails to fit.
        {"setter", {{"NvmfSubsystemSectionSetNqn", "new"}, {"NvmfChangeConfig", nullptr}}, 40},
        // 49 + 49 + 58 + 49 bytes fit; the failure report (99) then does not.
        {"later failure",
         {{"NvmfSubsystemSectionAddListen", "10.9.9.9"},
          {"NvmfSubsystemSectionSetNqn", "new"},
          {"NvmfChangeConfig", nullptr},
          {"NvmfSubsystemSectionSetNumberOfCores", "abc"}},
         250},
        // The stop pair (58) fits, the file is replaced and reloaded, then the
        // success output does not fit.
        {"reset", {{"NvmfResetTarget", nullptr}}, 100},
    };
    for (const auto& c : cases) {
        Init(0, SERVICE_RUNNING);  // a stop is queued
        const std::string file = ReadText(ConfigPath());
        const std::vector<std::int32_t> pending = m_Manager->PendingServiceOperations();
        std::vector<unsigned char> out(c.size);
        std::uint32_t size = c.size;
        std::uint32_t code = 0;
        try {
            m_Manager->PerformControlRequest(c.items.data(), static_cast<std::uint32_t>(c.items.size()), out.data(),
                                             &size);
        } catch (const BaseException& error) {
            code = error.Code();
        }
        EXPECT_EQ(code, ERROR_INSUFFICIENT_BUFFER) << c.name;
        EXPECT_EQ(m_Manager->Target()->GetNqn(), L"cnode1") << c.name;
        EXPECT_EQ(m_Manager->Target()->GetListenSet().count(L"10.9.9.9"), 0u) << c.name;
        EXPECT_EQ(ReadText(ConfigPath()), file) << c.name;
        EXPECT_EQ(m_Manager->PendingServiceOperations(), pending) << c.name;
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
        std::vector<unsigned char> out(c.size + 16, 0xCC);  // 16 guard bytes past the size
        std::uint32_t outSize = c.size;
        const KEL_PORT_PARAMETER item{"NvmfCreateTarget", nullptr};
        std::uint32_t result = 0;
        try {
            result = m_Manager->PerformControlRequest(&item, 1, out.data(), &outSize);
        } catch (const BaseException& error) {
            result = error.Code();
        }
        EXPECT_EQ(result, c.size == 49 ? ERROR_INSUFFICIENT_BUFFER : 0u) << c.size;
        EXPECT_TRUE(std::all_of(out.begin() + c.size, out.end(), [](unsigned char b) { return b == 0xCC; }));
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
    EXPECT_EQ(codeOf([&] { m_Manager->PerformControlRequest(&item, 1, nullptr, &size); }), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(codeOf([&] { m_Manager->PerformControlRequest(&item, 1, small, nullptr); }), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(codeOf([&] { m_Manager->PerformControlRequest(&item, 1, small, &smallSize); }),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(codeOf([&] { m_Manager->PerformControlRequest(nullptr, 1, small, &size); }), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_Manager->Target()->GetNqn(), L"cnode1");
}

TEST(ControlCommands, NamesMatchWithoutCase) {
    EXPECT_STREQ(FindControlCommand("nvmfsubsystemsectiongetserialnumber")->name,
                 "NvmfSubsystemSectionGetSerialNumber");
    EXPECT_EQ(FindControlCommand("NvmfSubsystemSectionGetSerialNumberX"), nullptr);
    EXPECT_EQ(FindControlCommand(nullptr), nullptr);
}

}  // namespace
