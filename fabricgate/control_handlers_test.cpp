#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>

#include "compat/win32/win32_errors.h"
#include "fabricgate/control_dispatcher.h"
#include "fabricgate/control_handlers.h"
#include "fabricgate/fabric_gate_mgr_test_support.h"
#include "fabricgate/request_journal.h"

namespace {

using Items = std::vector<KEL_PORT_PARAMETER>;

Pairs With(std::initializer_list<std::pair<std::string, std::string>> data) {
    Pairs pairs = kSucceeded;
    pairs.insert(pairs.end(), data);
    return pairs;
}

// Rows run in order on one manager, so a getter sees what a setter before it
// changed. The service runs and [Init] asks for it.
TEST_F(ManagerTest, EveryHandlerWritesItsPairs) {
    Init(1, SERVICE_RUNNING);
    const struct {
        Items items;
        Pairs pairs;
    } rows[] = {
        {{{"NvmfCreateTarget", nullptr}}, kSucceeded},
        {{{"NvmfInitSectionGetStatus", nullptr}}, With({{"State", "Running"}})},
        {{{"NvmfInitSectionSetStatus", "2"}}, With({{"State", "Failed"}})},
        {{{"NvmfInitSectionGetStatus", nullptr}}, With({{"State", "Stopped"}})},  // 2 while running
        {{{"NvmfInitSectionSetStatus", "7"}}, kSucceeded},
        {{{"NvmfInitSectionSetStatus", "1"}}, With({{"State", "Running"}})},
        {{{"NvmfMallocSectionSetNumberOfLuns", "4"}}, kSucceeded},
        {{{"NvmfMallocSectionGetNumberOfLuns", nullptr}}, With({{"NumberOfLuns", "4"}})},
        {{{"NvmfMallocSectionSetLunSizeInMB", "2147483647"}}, kSucceeded},
        {{{"NvmfMallocSectionGetLunSizeInMB", nullptr}}, With({{"LunSizeInMB", "2147483647"}})},
        {{{"NvmfImageSectionAddPath", "Images\\new.img"}}, kSucceeded},
        {{{"NvmfImageSectionRemovePath", "C:\\images\\disk1.img"}}, kSucceeded},
        {{{"NvmfImageSectionGetPathList", nullptr}},
         With({{"Image", "My Computer\\C\\images\\new.img"}, {"Size", "0"},
               {"Image", "My Computer\\D\\vm\\Disk2.IMG"}, {"Size", "0"}})},
        {{{"NvmfSubsystemSectionAddListen", "10.0.0.9:4421"}}, kSucceeded},
        {{{"NvmfSubsystemSectionRemoveListen", "192.168.10.5:4420"}}, kSucceeded},
        {{{"NvmfSubsystemSectionGetListenConnectionList", nullptr}},
         With({{"Listen", "10.0.0.1:4420"}, {"Listen", "10.0.0.9:4421"}})},
        {{{"NvmfSubsystemSectionSetNqn", "cnode7"}}, kSucceeded},
        {{{"NvmfSubsystemSectionGetNqn", nullptr}}, With({{"NQN", "cnode7"}})},
        {{{"NvmfSubsystemSectionSetNumberOfCores", "5"}}, kSucceeded},
        {{{"NvmfSubsystemSectionGetNumberOfCores", nullptr}}, With({{"Core", "5"}})},
        {{{"NvmfSubsystemSectionSetSerialNumber", "SN42"}}, kSucceeded},
        {{{"NvmfSubsystemSectionGetSerialNumber", nullptr}}, With({{"SN", "SN42"}})},
        {{{"NvmfSubsystemSectionGetMode", nullptr}}, With({{"Mode", "Direct"}})},
        {{{"NvmfChangeConfig", nullptr}}, kSucceeded},
        {{{"NvmfResetTarget", nullptr}}, kSucceeded},
        {{{"NvmfRemoveTarget", nullptr}}, kSucceeded},
    };
    for (const auto& row : rows) {
        const RequestOutput output = Request(row.items);
        EXPECT_EQ(output.pairs, row.pairs) << row.items[0].name;
        EXPECT_TRUE(output.pointersInside) << row.items[0].name;
        EXPECT_TRUE(m_Manager->WaitForServiceTask(std::chrono::seconds(5)));
    }
}

// The [Init] reader keeps only the digits of the Status line: a negative
// status written as "Status -1" would come back as 1 and start the service.
TEST_F(ManagerTest, ANegativeInitStatusIsRefused) {
    Init(0);
    const RequestOutput output = Request({{"NvmfInitSectionSetStatus", "-1"}});
    ASSERT_EQ(output.pairs.size(), 1u);
    EXPECT_EQ(output.pairs[0].first, "Status");
    EXPECT_TRUE(output.pairs[0].second.starts_with("Failed: ")) << output.pairs[0].second;
    EXPECT_EQ(m_Manager->Target()->GetInitSection()->GetStatus(), 0);
}

// What the host sends for an image is judged by the file it names: a second
// spelling of a listed image, a link to it, something that is not a regular
// file, or an extension the file does not keep is refused, and the image
// list stays as it was.
class ImageDirManagerTest : public ManagerTest {
protected:
    // A manager whose only image directories are `descriptors` (the
    // fixture's entries would take other paths), loaded from `config`.
    void UseImageDirectories(std::initializer_list<std::string> descriptors, const std::string& config) {
        for (const std::string& descriptor : descriptors) {
            const KEL_PORT_PARAMETER entry[] = {{"imagedir", descriptor.c_str()}};
            m_OwnPaths.Init(entry, 1);
        }
        FabricGateMgr::Options options;
        options.platform = &m_Platform;
        options.consolePaths = &m_OwnPaths;
        options.sleep = [](std::chrono::milliseconds) {};
        EXPECT_TRUE(m_Manager->WaitForServiceTask(std::chrono::seconds(5)));
        m_Manager = std::make_unique<FabricGateMgr>(std::move(options));
        WriteText(DefaultPath(), ConfigTextWithImageLines(0, "", "default"));
        WriteText(ConfigPath(), config);
        m_Manager->InitTarget(m_Dir.Path());
    }

    // "C:" and the path with '\\' separators, as a host names a directory.
    static std::string Windows(const std::filesystem::path& path) {
        std::string text = "C:" + path.string();
        std::replace(text.begin(), text.end(), '/', '\\');
        return text;
    }
    // The path as "nvmf.conf" holds it.
    static std::string Stored(const std::filesystem::path& path) { return "C:" + path.string(); }

    std::filesystem::path Images() const { return m_Dir.File("imgs"); }
    std::filesystem::path Outside() const { return m_Dir.File("outside"); }

    // "imgs" (the image directory "Disk") with a.img and a.vhd, and
    // "outside" with secret.img and its folder "dir" holding x.img.
    void UseDisk(const std::string& config) {
        WriteText(Images() / "a.img", "image");
        WriteText(Images() / "b.vhd", "image");
        WriteText(Outside() / "secret.img", "secret!");
        WriteText(Outside() / "dir" / "x.img", "x");
        UseImageDirectories({Windows(Images()) + "|cdv|Disk|img,vhd"}, config);
    }

    ConsolePath m_OwnPaths;  // outlives the manager, which TearDown ends
};

TEST_F(ImageDirManagerTest, AnImageIsAddedOnceAndOnlyAsARegularImgFile) {
    UseDisk(ConfigTextWithImageLines(0, ""));
    const std::filesystem::path images = Images();
    std::filesystem::create_symlink(images / "a.img", images / "alias.img");
    ASSERT_EQ(::mkfifo((images / "pipe.img").c_str(), 0600), 0);
    const std::string windows = Windows(images);

    ASSERT_EQ(Request({{"NvmfImageSectionAddPath", "Disk\\a.img"}}).pairs, kSucceeded);
    const std::set<std::wstring> listed = m_Manager->Target()->GetImageSection()->GetImagePaths();
    std::string lower = "c" + windows.substr(1) + "\\a.img";
    const struct {
        std::string value;
        const char* status;
    } cases[] = {
        {"Disk\\.\\a.img", "Failed: cannot create a file when that file already exists."},
        {"Disk\\\\a.img", "Failed: cannot create a file when that file already exists."},
        {lower, "Failed: cannot create a file when that file already exists."},
        {"Disk\\alias.img", "Failed: cannot create a file when that file already exists."},
        {"Disk\\pipe.img", "Failed: the parameter is incorrect."},
        {"Disk\\b.vhd", "Failed: the parameter is incorrect."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Request({{"NvmfImageSectionAddPath", c.value.c_str()}}).pairs, (Pairs{{"Status", c.status}}))
            << c.value;
        EXPECT_EQ(m_Manager->Target()->GetImageSection()->GetImagePaths(), listed) << c.value;
    }
}

// An image is judged whenever the target would open it, not only when it is
// added: a path added while nothing was there may later be made a link out
// of the directory (the list would show the outside file's size, the
// target would export it), to another listed image (one file behind two
// namespaces), or lead through a folder link out. Listing, writing back
// and reloading then refuse, and change nothing.
TEST_F(ImageDirManagerTest, ImagesAreJudgedWhereTheyLeadWhenUsedNotOnlyWhenAdded) {
    UseDisk(ConfigTextWithImageLines(0, ""));
    for (const char* image : {"Disk\\a.img", "Disk\\later.img", "Disk\\later2.img", "Disk\\later_dir\\x.img"}) {
        ASSERT_EQ(Request({{"NvmfImageSectionAddPath", image}}).pairs, kSucceeded) << image;
    }
    ASSERT_EQ(Request({{"NvmfChangeConfig", nullptr}}).pairs, kSucceeded);
    const std::string written = ReadText(ConfigPath());
    const std::wstring model = m_Manager->Target()->GetCfgText();
    const struct {
        const char* name;
        std::filesystem::path link;
        std::filesystem::path to;
        const char* status;  // of the list and the change
    } tricks[] = {
        {"a link out", Images() / "later.img", Outside() / "secret.img", "Failed: the parameter is incorrect."},
        {"a link to a listed image", Images() / "later2.img", Images() / "a.img",
         "Failed: cannot create a file when that file already exists."},
        {"a folder link out", Images() / "later_dir", Outside() / "dir", "Failed: the parameter is incorrect."},
    };
    for (const auto& t : tricks) {
        std::filesystem::create_symlink(t.to, t.link);
        EXPECT_EQ(Request({{"NvmfImageSectionGetPathList", nullptr}}).pairs, (Pairs{{"Status", t.status}})) << t.name;
        EXPECT_EQ(Request({{"NvmfChangeConfig", nullptr}}).pairs, (Pairs{{"Status", t.status}})) << t.name;
        EXPECT_EQ(ReadText(ConfigPath()), written) << t.name;
        EXPECT_EQ(Request({{"NvmfCreateTarget", nullptr}}).pairs, (Pairs{{"Status", "Failed: the data is invalid."}}))
            << t.name;
        EXPECT_EQ(m_Manager->Target()->GetCfgText(), model) << t.name;
        std::filesystem::remove(t.link);
        EXPECT_EQ(Request({{"NvmfImageSectionGetPathList", nullptr}}).pairs[0], kSucceeded[0]) << t.name;
    }
}

// A hand-written "nvmf.conf" is loaded only when the plug-in would write it
// back byte for byte as far as its values go: numbers as plain decimals,
// image paths in UTF-8 and in their one spelling, each a regular file in an
// image directory and listed once. Anything else is refused with
// 0x8007000D and the model stays as it was.
TEST_F(ImageDirManagerTest, AFileIsLoadedOnlyWhenItHoldsWhatWouldBeWrittenBack) {
    UseDisk(ConfigTextWithImageLines(0, ""));
    const std::filesystem::path images = Images();
    const std::string a = Stored(images / "a.img");
    std::filesystem::create_symlink(images / "a.img", images / "alias.img");
    ASSERT_EQ(::mkfifo((images / "pipe.img").c_str(), 0600), 0);
    std::filesystem::create_directory(images / "dir.img");
    std::filesystem::create_symlink("/etc/passwd", images / "passwd.img");
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const auto file = [](const std::string& path) { return "  File " + path + "\r\n"; };
    const std::string good = ConfigTextWithImageLines(0, file(a));
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"a number in two pieces", replaced(good, "NumberOfLuns  2", "NumberOfLuns  1 2")},
        {"a negative status", replaced(good, "Status 0", "Status -1")},
        {"a hexadecimal core", replaced(good, "Core 3", "Core 0x3")},
        {"a hexadecimal size", replaced(good, "LunSizeInMB  64", "LunSizeInMB  0x10")},
        {"a path that is not UTF-8", ConfigTextWithImageLines(0, file(Stored(images) + "/\xE9.img"))},
        {"a path with backslashes", ConfigTextWithImageLines(0, file(Windows(images / "a.img")))},
        {"a drive letter in lower case as well",
         ConfigTextWithImageLines(0, file(a) + file("c" + a.substr(1)))},
        {"an empty piece", ConfigTextWithImageLines(0, file(a) + file(Stored(images) + "//a.img"))},
        {"a '.' piece", ConfigTextWithImageLines(0, file(a) + file(Stored(images) + "/./a.img"))},
        {"a link to a listed image", ConfigTextWithImageLines(0, file(a) + file(Stored(images / "alias.img")))},
        {"a FIFO", ConfigTextWithImageLines(0, file(Stored(images / "pipe.img")))},
        {"a folder", ConfigTextWithImageLines(0, file(Stored(images / "dir.img")))},
        {"a link to /etc/passwd", ConfigTextWithImageLines(0, file(Stored(images / "passwd.img")))},
        {"a climb out", ConfigTextWithImageLines(0, file(Stored(images) + "/../outside/secret.img"))},
        {"outside every image directory", ConfigTextWithImageLines(0, file(Stored(Outside() / "secret.img")))},
    };
    const std::wstring model = m_Manager->Target()->GetCfgText();
    for (const auto& c : cases) {
        WriteText(ConfigPath(), c.text);
        EXPECT_EQ(Request({{"NvmfCreateTarget", nullptr}}).pairs, (Pairs{{"Status", "Failed: the data is invalid."}}))
            << c.name;
        EXPECT_EQ(m_Manager->Target()->GetCfgText(), model) << c.name;
    }
    WriteText(ConfigPath(), good);
    EXPECT_EQ(Request({{"NvmfCreateTarget", nullptr}}).pairs, kSucceeded);
    EXPECT_EQ(Request({{"NvmfImageSectionGetPathList", nullptr}}).pairs,
              With({{"Image", "My Computer\\" + Windows(images / "a.img").erase(1, 1)}, {"Size", "5"}}));
}

// Every listed name names one file, and removing by it removes that file:
// a ":" in a name is carried (only the drive's ":" goes), and a path the
// console form cannot carry back is refused when it is added.
TEST_F(ImageDirManagerTest, AListedNameRemovesExactlyTheImageItNames) {
    UseImageDirectories({"*|cdfv|My Computer|img"}, ConfigTextWithImageLines(0, ""));
    const std::string colon = "My Computer\\C\\fg_none\\imgs\\a:b.img";
    const std::string plain = "My Computer\\C\\fg_none\\imgs\\ab.img";
    ASSERT_EQ(Request({{"NvmfImageSectionAddPath", colon.c_str()}, {"NvmfImageSectionAddPath", plain.c_str()}}).pairs,
              kSucceeded);
    EXPECT_EQ(Request({{"NvmfImageSectionGetPathList", nullptr}}).pairs,
              With({{"Image", colon}, {"Size", "0"}, {"Image", plain}, {"Size", "0"}}));
    EXPECT_EQ(Request({{"NvmfImageSectionRemovePath", colon.c_str()}}).pairs, kSucceeded);
    EXPECT_EQ(Request({{"NvmfImageSectionGetPathList", nullptr}}).pairs, With({{"Image", plain}, {"Size", "0"}}));
    EXPECT_EQ(Request({{"NvmfImageSectionRemovePath", plain.c_str()}}).pairs, kSucceeded);
    EXPECT_EQ(Request({{"NvmfImageSectionGetPathList", nullptr}}).pairs, kSucceeded);
    for (const char* uncarried : {"*\\fg:none\\x.img", "My Computer\\fg:none\\x.img"}) {
        EXPECT_EQ(Request({{"NvmfImageSectionAddPath", uncarried}}).pairs[0].second.substr(0, 7), "Failed:")
            << uncarried;
    }
    EXPECT_TRUE(m_Manager->Target()->GetImageSection()->GetImagePaths().empty());
}

TEST_F(ManagerTest, EmptyValuesLeaveOnlyTheStatusPair) {
    Init(0);
    EXPECT_EQ(Request({{"NvmfSubsystemSectionSetSerialNumber", ""}}).pairs, kSucceeded);
    const RequestOutput sn = Request({{"NvmfSubsystemSectionGetSerialNumber", nullptr}});
    EXPECT_EQ(sn.pairs, kSucceeded);
    EXPECT_EQ(sn.firstString, 48u) << "the data slot stays reserved";
}

// Handlers called one by one, so that what they queue stays queued.
class HandlerQueueTest : public ManagerTest {
protected:
    std::vector<std::int32_t> QueuedBy(ControlHandlers::Handler handler) {
        std::vector<unsigned char> out(kBufferSize);
        std::uint32_t size = kBufferSize;
        ResultWriter writer(out.data(), &size);
        RequestJournal journal;
        ControlHandlers handlers(*m_Manager, m_Manager->Target(), writer, journal);
        (handlers.*handler)(L"");
        journal.Commit();  // as a request that succeeded
        m_Manager->CommitServiceOperations();
        EXPECT_EQ(ReadOutput(out, kBufferSize, size, 0).pairs, kSucceeded);
        return m_Manager->PendingServiceOperations();
    }
};

TEST_F(HandlerQueueTest, ChangeConfigQueuesAStopAndAStartWhenInitAsksForIt) {
    Init(1, SERVICE_RUNNING);
    EXPECT_EQ(QueuedBy(&ControlHandlers::Control_ChangeConfig), (std::vector<std::int32_t>{0, 1}));
    EXPECT_NE(ReadText(ConfigPath()).find("Status 1"), std::string::npos);
}

TEST_F(HandlerQueueTest, ChangeConfigOnlyStopsWhenInitDoesNotAskForTheService) {
    Init(1, SERVICE_RUNNING);
    m_Manager->Target()->GetInitSection()->SetStatus(0);
    m_Manager->Target()->SetNqn(L"written");
    EXPECT_EQ(QueuedBy(&ControlHandlers::Control_ChangeConfig), (std::vector<std::int32_t>{0}));
    const std::string text = ReadText(ConfigPath());
    EXPECT_NE(text.find("Status 0"), std::string::npos);
    EXPECT_NE(text.find("storage:written"), std::string::npos);
}

TEST_F(HandlerQueueTest, ChangeConfigTrimsTheTargetLogs) {
    Init(0);
    for (int i = 0; i < 7; ++i) {
        WriteText(m_Dir.File("logs/nvmf" + std::to_string(i) + ".log"), "x");
    }
    QueuedBy(&ControlHandlers::Control_ChangeConfig);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_Dir.File("logs")),
                            std::filesystem::directory_iterator()),
              4);
}

TEST_F(HandlerQueueTest, ResetAndRemoveRestoreTheDefaultCopy) {
    for (ControlHandlers::Handler handler : {&ControlHandlers::Control_ResetTarget, &ControlHandlers::Control_RemoveTarget}) {
        Init(1, SERVICE_RUNNING);
        m_Manager->Target()->SetNqn(L"changed");
        const std::size_t queuedBefore = m_Manager->PendingServiceOperations().size();
        // The running service with default Init status 0: stop queued by the
        // handler and again by the reload's apply step.
        const std::vector<std::int32_t> queued = QueuedBy(handler);
        EXPECT_EQ(std::vector<std::int32_t>(queued.begin() + queuedBefore, queued.end()),
                  (std::vector<std::int32_t>{0, 0}));
        EXPECT_EQ(ReadText(ConfigPath()), ReadText(DefaultPath()));
        EXPECT_EQ(m_Manager->Target()->GetNqn(), L"default");
        EXPECT_EQ(InitStatus(), 0);
    }
}

// The reset is the way back from a lost "nvmf.conf".
TEST_F(ManagerTest, ResetRestoresAMissingFile) {
    Init(0);
    std::filesystem::remove(ConfigPath());
    EXPECT_EQ(Request({{"NvmfResetTarget", nullptr}}).pairs, kSucceeded);
    EXPECT_EQ(ReadText(ConfigPath()), ReadText(DefaultPath()));
    EXPECT_EQ(m_Manager->Target()->GetNqn(), L"default");
}

// A reset that fails leaves the file, the model and the service queue as
// they were, and the next initialisation still loads the file: a default
// copy that does not parse never replaces "nvmf.conf".
TEST_F(ManagerTest, AFailedResetLeavesTheFileTheModelAndTheQueue) {
    const struct {
        const char* name;
        const char* defaultCopy;  // null: none
        const char* status;
    } cases[] = {
        {"no default copy", nullptr, "Failed: the system cannot find the file specified."},
        {"default copy without [Subsystem]", "[Init]\r\n  Status 0\r\n", "Failed: element not found."},
        {"default copy without a Mode line", "[Init]\r\n  Status 0\r\n[Subsystem]\r\n  NQN x\r\n",
         "Failed: element not found."},
    };
    for (const auto& c : cases) {
        Init(0, SERVICE_RUNNING);  // the apply step queues a stop
        if (c.defaultCopy == nullptr) {
            std::filesystem::remove(DefaultPath());
        } else {
            WriteText(DefaultPath(), c.defaultCopy);
        }
        const std::string before = ReadText(ConfigPath());
        const std::vector<std::int32_t> pending = m_Manager->PendingServiceOperations();
        for (const char* command : {"NvmfResetTarget", "NvmfRemoveTarget"}) {
            EXPECT_EQ(Request({{command, nullptr}}).pairs, (Pairs{{"Status", c.status}})) << c.name << " " << command;
            EXPECT_EQ(ReadText(ConfigPath()), before) << c.name << " " << command;
            EXPECT_EQ(m_Manager->Target()->GetNqn(), L"cnode1") << c.name << " " << command;
            EXPECT_EQ(m_Manager->PendingServiceOperations(), pending) << c.name << " " << command;
        }
        EXPECT_NO_THROW(m_Manager->InitTarget(m_Dir.Path())) << c.name;
    }
}

// A default copy or "nvmf.conf" that is not a regular file is refused at
// once: a FIFO would keep the reset waiting for a writer, a link to
// /dev/zero reading without end. Each reset runs aside and is given 10 s.
TEST_F(ManagerTest, AResetReadsOnlyRegularFiles) {
    Init(0);
    const std::string before = ReadText(ConfigPath());
    const auto makeFifo = [](const std::filesystem::path& path) {
        std::filesystem::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    };
    const auto linkToZero = [](const std::filesystem::path& path) {
        std::filesystem::remove(path);
        std::filesystem::create_symlink("/dev/zero", path);
    };
    const auto makeFolder = [](const std::filesystem::path& path) {
        std::filesystem::remove(path);
        std::filesystem::create_directory(path);
    };
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        bool defaultCopy;  // else "nvmf.conf"
        const char* status;
    } cases[] = {
        // The FIFO first: without the bound an open of it can still be
        // released (below), a read of /dev/zero could not.
        {"default copy a FIFO", makeFifo, true, "Failed: the data is invalid."},
        {"default copy a link to /dev/zero", linkToZero, true, "Failed: the data is invalid."},
        {"default copy a folder", makeFolder, true, "Failed: the data is invalid."},
        {"nvmf.conf a FIFO", makeFifo, false, "Failed: the data is invalid."},
        {"nvmf.conf a link to /dev/zero", linkToZero, false, "Failed: the data is invalid."},
    };
    for (const auto& c : cases) {
        const std::filesystem::path path = c.defaultCopy ? DefaultPath() : ConfigPath();
        c.make(path);
        std::future<RequestOutput> reset =
            std::async(std::launch::async, [this] { return Request({{"NvmfResetTarget", nullptr}}); });
        if (reset.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Lets a reader that waits in the FIFO's open go, then stops here.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
            ASSERT_EQ(reset.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
            FAIL() << c.name << ": the reset waited on what is not a regular file";
        }
        EXPECT_EQ(reset.get().pairs, (Pairs{{"Status", c.status}})) << c.name;
        EXPECT_EQ(m_Manager->Target()->GetNqn(), L"cnode1") << c.name;
        std::filesystem::remove(path);
        WriteText(ConfigPath(), before);
        WriteText(DefaultPath(), ConfigText(0, "default"));
    }
}

// Without a file, or with one that does not parse, there is nothing to
// change or report: every command answers the failure (a setter must not
// answer "Succeeded" and change nothing, nor a status of 1 "Running").
TEST_F(ManagerTest, WithoutASuccessfulInitEveryCommandFailsWith4317) {
    for (const char* file : {"", "no sections\n"}) {
        if (*file != '\0') {
            WriteText(ConfigPath(), file);
        }
        EXPECT_THROW(m_Manager->InitTarget(m_Dir.Path()), BaseException) << file;
        for (const ControlCommand& command : ControlCommands()) {
            const RequestOutput output = Request({{command.name, "1"}});
            EXPECT_EQ(output.pairs, (Pairs{{"Status", "Failed: the operation identifier is not valid."}}))
                << command.name << " " << file;
        }
        EXPECT_EQ(m_Manager->Target(), nullptr);
        EXPECT_TRUE(m_Manager->PendingServiceOperations().empty());
    }
}

// A handler given a target whose model never loaded fails like one given
// no target.
TEST_F(HandlerQueueTest, ATargetWithoutAModelIsNoTarget) {
    FabricGate unloaded(m_Platform);
    std::vector<unsigned char> out(kBufferSize);
    std::uint32_t size = kBufferSize;
    ResultWriter writer(out.data(), &size);
    RequestJournal journal;
    ControlHandlers handlers(*m_Manager, &unloaded, writer, journal);
    for (const ControlCommand& command : ControlCommands()) {
        const std::string name = command.name;
        if (name == "NvmfCreateTarget" || name == "NvmfResetTarget" || name == "NvmfRemoveTarget") {
            continue;  // these load the target; without a service they fail anyway
        }
        try {
            (handlers.*command.handler)(L"1");
            ADD_FAILURE() << name << " ran";
        } catch (const BaseException& error) {
            EXPECT_EQ(error.Code(), ERROR_INVALID_OPERATION) << name;
        }
    }
}

}  // namespace
