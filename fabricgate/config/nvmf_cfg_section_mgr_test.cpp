// The [Init], [Malloc] and [Image] section managers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "compat/testing/scratch_dir.h"
#include "compat/win32/hresult.h"
#include "compat/win32/text.h"
#include "compat/win32/win32_errors.h"
#include "fabricgate/config/base_exception.h"
#include "fabricgate/config/hresult_exception.h"
#include "fabricgate/config/nvmf_cfg_image_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_init_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_malloc_section_mgr.h"
#include "fabricgate/config/nvmf_cfg_test_support.h"

namespace {

// A line holding "#" is skipped whole rather than cut at the mark. In the second case "Status = 2
// # x" is passed over and the later "Status 0" is read, and a lone "Status 1 # on" leaves no
// Status at all. Tabs and trailing blanks around the value are accepted, and 2147483647 is the
// largest Status taken.
TEST(InitSection, ReadsTheStatusKey) {
    EXPECT_EQ(NvmfCfgInitSectionMgr(L"[Init]\r\n  Status 1\r\n").GetStatus(), 1);
    EXPECT_EQ(NvmfCfgInitSectionMgr(L"[Init]\n  Status = 2 # x\n  Status 0\n").GetStatus(), 0);
    EXPECT_EQ(NvmfCfgInitSectionMgr(L"[Init]\n  Status\t2147483647 \n").GetStatus(), 2147483647);

    constexpr const char* kSource = "NvmfCfgInitSectionMgr::ParseStatus";
    ExpectRaises([] { NvmfCfgInitSectionMgr(L"[Init]\r\n\r\n"); }, kStatusNotFound, kSource, 58);
    ExpectRaises([] { NvmfCfgInitSectionMgr(L"[Init]\n  Status 1 # on\n"); }, kStatusNotFound,
                 kSource, 58);
    // A Status key followed only by blanks also counts as not found, but it is reported under the
    // same tag the invalid-data cases below use, not under the key-search tag.
    ExpectRaises([] { NvmfCfgInitSectionMgr(L"[Init]\n  Status  \r\n"); }, kStatusNotFound, kSource, 62);
}

// A number is read only as the writer writes it: any other spelling would
// be read as one value and written back as another ("1 2" as 12, "-1" as
// 1, "0x3" as 0, "010" as 10).
TEST(NumberKeys, TakeOnlyPlainDecimalsWithinTheirLimits) {
    // Each spelling is tried on all three number keys, with the other Malloc key held at a valid
    // 1. 2147483648 is one past the largest Status.
    constexpr std::uint32_t kInvalidData = 0x8007000Du;
    for (const wchar_t* value : {L"1 2", L"-1", L"+1", L"0x3", L"0x10", L"010", L"1a", L"x8", L"2147483648", L"on"}) {
        ExpectRaises([&] { NvmfCfgInitSectionMgr(std::wstring(L"[Init]\r\n  Status ") + value + L"\r\n"); },
                     kInvalidData, "NvmfCfgInitSectionMgr::ParseStatus", 62);
        ExpectRaises(
            [&] {
                NvmfCfgMallocSectionMgr(std::wstring(L"[Malloc]\r\n  NumberOfLuns ") + value +
                                        L"\r\n  LunSizeInMB 1\r\n");
            },
            kInvalidData, "NvmfCfgMallocSectionMgr::ParseNumberOfLuns", 107);
        ExpectRaises(
            [&] {
                NvmfCfgMallocSectionMgr(std::wstring(L"[Malloc]\r\n  NumberOfLuns 1\r\n  LunSizeInMB ") + value +
                                        L"\r\n");
            },
            kInvalidData, "NvmfCfgMallocSectionMgr::ParseLunSizeInMB", 122);
    }
}

// The text is rebuilt from the model, not copied: LF endings in the input come back as CRLF, the
// value follows a single space, and a blank line closes the section.
TEST(InitSection, WritesHeaderStatusAndAnEmptyLine) {
    NvmfCfgInitSectionMgr init(L"[Init]\n  Status 0\n");
    init.SetStatus(-3);
    EXPECT_EQ(init.GetSectionText(), L"[Init]\r\n  Status -3\r\n\r\n");
}

// Two spaces before a value are read as well as one. A missing key and a key with nothing after it
// both raise not-found, each under its own tag, for each of the two keys.
TEST(MallocSection, ReadsBothKeys) {
    const NvmfCfgMallocSectionMgr malloc(L"[Malloc]\r\n  NumberOfLuns  8\r\n  LunSizeInMB  1\r\n");
    EXPECT_EQ(malloc.GetNumberOfLuns(), 8u);
    EXPECT_EQ(malloc.GetLunSizeInMB(), 1u);

    ExpectRaises([] { NvmfCfgMallocSectionMgr(L"[Malloc]\n  LunSizeInMB 1\n"); }, kStatusNotFound,
                 "NvmfCfgMallocSectionMgr::ParseNumberOfLuns", 101);
    ExpectRaises([] { NvmfCfgMallocSectionMgr(L"[Malloc]\n  NumberOfLuns \n"); },
                 kStatusNotFound, "NvmfCfgMallocSectionMgr::ParseNumberOfLuns", 105);
    ExpectRaises([] { NvmfCfgMallocSectionMgr(L"[Malloc]\n  NumberOfLuns 2\n"); }, kStatusNotFound,
                 "NvmfCfgMallocSectionMgr::ParseLunSizeInMB", 116);
    ExpectRaises([] { NvmfCfgMallocSectionMgr(L"[Malloc]\n  NumberOfLuns 2\n  LunSizeInMB\n"); },
                 kStatusNotFound, "NvmfCfgMallocSectionMgr::ParseLunSizeInMB", 120);
}

// Whatever a setter refuses the reader refuses too, with the limit as info,
// and whatever a setter takes the reader reads back.
TEST(MallocSection, NumbersInTheFileMustLieWithinTheirLimits) {
    // A null source marks an accepted case, checked by turning the read numbers back into text;
    // 256 LUNs and a size of 2147483647 are the largest taken. 1147483650 fits in 32 bits and
    // 99999999999 does not, yet both get the same range error as 257. 2147483648 and 4294967295
    // both exceed the size limit.
    constexpr std::uint32_t kInvalidData = 0x8007000Du;
    const struct {
        const wchar_t* luns;
        const wchar_t* size;
        const char* source;  // null: read back
        std::int32_t line;
        const char* info;
    } cases[] = {
        {L"256", L"2147483647", nullptr, 0, nullptr},
        {L"0", L"0", nullptr, 0, nullptr},
        {L"257", L"1", "NvmfCfgMallocSectionMgr::ParseNumberOfLuns", 107, "NumberOfLuns must be 0 to 256 in the file"},
        {L"1147483650", L"1", "NvmfCfgMallocSectionMgr::ParseNumberOfLuns", 107,
         "NumberOfLuns must be 0 to 256 in the file"},
        {L"99999999999", L"1", "NvmfCfgMallocSectionMgr::ParseNumberOfLuns", 107,
         "NumberOfLuns must be 0 to 256 in the file"},
        {L"8", L"2147483648", "NvmfCfgMallocSectionMgr::ParseLunSizeInMB", 122,
         "LunSizeInMB must be 0 to 2147483647 in the file"},
        {L"8", L"4294967295", "NvmfCfgMallocSectionMgr::ParseLunSizeInMB", 122,
         "LunSizeInMB must be 0 to 2147483647 in the file"},
    };
    for (const auto& c : cases) {
        const std::wstring text = std::wstring(L"[Malloc]\r\n  NumberOfLuns  ") + c.luns + L"\r\n  LunSizeInMB  " +
                                  c.size + L"\r\n";
        if (c.source == nullptr) {
            const NvmfCfgMallocSectionMgr malloc(text);
            EXPECT_EQ(std::to_wstring(malloc.GetNumberOfLuns()), c.luns);
            EXPECT_EQ(std::to_wstring(malloc.GetLunSizeInMB()), c.size);
            continue;
        }
        // Construction must throw, and the catch checks the code, the source, the tag and the info
        // text that names the limit.
        try {
            NvmfCfgMallocSectionMgr malloc(text);
            ADD_FAILURE() << "accepted " << c.info;
        } catch (const BaseException& e) {
            EXPECT_EQ(e.Code(), kInvalidData) << c.info;
            EXPECT_STREQ(e.Source(), c.source);
            EXPECT_EQ(e.Line(), c.line);
            EXPECT_EQ(e.Info(), c.info);
        }
    }
}

// The refused values are the ones the reader would reject: more than 256 LUNs, and sizes from
// 0x80000000 up. After the refusals the old 2 and 64 remain. The written text may carry lines
// before [Malloc], so it is cut at the header before being read again, and the limits 256 and
// 0x7FFFFFFF survive that round trip.
TEST(MallocSection, SettersRefuseWhatTheReaderCouldNotReadBack) {
    NvmfCfgMallocSectionMgr malloc(L"[Malloc]\r\n  NumberOfLuns  2\r\n  LunSizeInMB  64\r\n");
    for (std::uint32_t luns : {257u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_THROW(malloc.SetNumberOfLuns(luns), HresultException) << luns;
    }
    for (std::uint32_t size : {0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_THROW(malloc.SetLunSizeInMB(size), HresultException) << size;
    }
    EXPECT_EQ(malloc.GetNumberOfLuns(), 2u) << "a refused value changes nothing";
    EXPECT_EQ(malloc.GetLunSizeInMB(), 64u);
    malloc.SetNumberOfLuns(256);
    malloc.SetLunSizeInMB(0x7FFFFFFF);
    const NvmfCfgMallocSectionMgr reread(malloc.GetSectionText().substr(malloc.GetSectionText().find(L"[Malloc]")));
    EXPECT_EQ(reread.GetNumberOfLuns(), 256u);
    EXPECT_EQ(reread.GetLunSizeInMB(), 0x7FFFFFFFu);
}

// A section without LUNs is left out of the file, and its size with it: the
// model holds no size without LUNs, read or set.
TEST(MallocSection, AnEmptySectionHasNoLunsAndIsLeftOut) {
    // Empty text gives a model with no LUNs and size 0, which writes nothing. A nonzero size is
    // refused while there are no LUNs, but 0 is taken. Once 3 LUNs are set, 64 is accepted and
    // both keys are written after a preceding line. Dropping back to 0 LUNs also clears the size
    // and the section text. Reading enforces the same pairing: 0 LUNs load with size 0 and fail
    // with 777.
    NvmfCfgMallocSectionMgr malloc(L"");
    EXPECT_EQ(malloc.GetNumberOfLuns(), 0u);
    EXPECT_EQ(malloc.GetLunSizeInMB(), 0u);
    EXPECT_EQ(malloc.GetSectionText(), L"");
    ExpectRaises([&] { malloc.SetLunSizeInMB(64); }, static_cast<std::uint32_t>(E_INVALIDARG),
                 "NvmfCfgMallocSectionMgr::SetLunSizeInMB", 67);
    malloc.SetLunSizeInMB(0);
    EXPECT_EQ(malloc.GetLunSizeInMB(), 0u);
    malloc.SetNumberOfLuns(3);
    malloc.SetLunSizeInMB(64);
    const std::wstring text = malloc.GetSectionText();
    EXPECT_EQ(text.substr(text.find(L"\r\n[Malloc]")),
              L"\r\n[Malloc]\r\n  NumberOfLuns  3\r\n  LunSizeInMB  64\r\n\r\n");
    malloc.SetNumberOfLuns(0);
    EXPECT_EQ(malloc.GetLunSizeInMB(), 0u);
    EXPECT_EQ(malloc.GetSectionText(), L"");

    EXPECT_EQ(NvmfCfgMallocSectionMgr(L"[Malloc]\r\n  NumberOfLuns 0\r\n  LunSizeInMB 0\r\n").GetLunSizeInMB(), 0u);
    ExpectRaises([] { NvmfCfgMallocSectionMgr(L"[Malloc]\r\n  NumberOfLuns 0\r\n  LunSizeInMB 777\r\n"); },
                 0x8007000Du, "NvmfCfgMallocSectionMgr::ParseLunSizeInMB", 122);
}

// No bits or a single bit give 0, and more than eight bits are capped at eight. The highest bit
// counts like any other, so pairing it with bit 0 gives 2.
TEST(WorkerCores, CountsUpToEightProcessorsBelowTheMask) {
    struct Case {
        std::uint64_t mask;
        std::uint32_t cores;
    };
    const Case cases[] = {
        {0x0, 0},
        {0x1, 0},  // a single processor counts none
        {0x8000000000000000ull, 0},
        {0x3, 2},
        {0xF0, 4},
        {0xFF, 8},
        {0xFFFFFFFFFFFFFFFFull, 8},
        {0xF000000000000000ull, 4},  // bit 63 with few bits set: no endless doubling
        {0x8000000000000001ull, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NvmfCfgImageSectionMgr::CountWorkerCores(c.mask), c.cores) << std::hex << c.mask;
    }
}

// Each test gets its own scratch directory and a test platform whose processor mask and node flags
// the tests change before building a manager.
class ImageSection : public ::testing::Test {
protected:
    // The drive-letter form the configuration keeps for a file in m_dir.
    std::wstring ImagePath(const std::string& name, std::size_t bytes) const {
        const std::filesystem::path file = m_dir.File(name);
        // The file is filled with the given number of bytes so that a listing can report that
        // size.
        std::ofstream(file) << std::string(bytes, 'x');
        return L"C:" + compat::Utf8ToWide(file.string());
    }

    tn_test::ScratchDir m_dir{"fgcfg_image-"};
    TestNvmfCfgPlatform m_platform;
};

// The set holds each path as written, with drive and extension case kept and the trailing blank
// dropped; the commented line adds nothing.
TEST_F(ImageSection, KeepsFileLinesWithAnImgExtensionInAnyCase) {
    const NvmfCfgImageSectionMgr image(
        L"[Image]\r\n"
        L"  File C:/a.img\r\n"
        L"  File\tD:/b.IMG \r\n"
        L"  # File H:/h.img\r\n",  // a comment, as for every other key
        m_platform);
    EXPECT_EQ(image.GetImagePaths(), (std::set<std::wstring>{L"C:/a.img", L"D:/b.IMG"}));
}

// The reader takes an image line only when the model would write it so:
// a line it cannot keep would be dropped when the file is written back, a
// second spelling would be merged or listed twice.
TEST_F(ImageSection, RefusesImageLinesItWouldNotWriteBackAsTheyStand) {
    // The last two cases list one path twice, once spelt identically and once with a lower-case
    // drive letter. Both count as a repeat and fail as invalid data, not as a name clash.
    for (const wchar_t* lines : {L"  File C:/c.vhd\r\n", L"  File C:/d.img.bak\r\n", L"  File C:/e.img/f\r\n",
                                 L"  File   9 E:/g.img\r\n", L"  File C:\\images\\x.img\r\n",
                                 L"  File C:/a//b.img\r\n", L"  File C:/./b.img\r\n", L"  File C:/a/../b.img\r\n",
                                 L"  File images/b.img\r\n", L"  File a:b/c.img\r\n",
                                 L"  File C:/a.img\r\n  File C:/a.img\r\n", L"  File C:/a.img\r\n  File c:/a.img\r\n"}) {
        try {
            NvmfCfgImageSectionMgr(std::wstring(L"[Image]\r\n") + lines, m_platform);
            ADD_FAILURE() << compat::WideToUtf8(lines);
        } catch (const BaseException& e) {
            EXPECT_EQ(e.Code(), 0x8007000Du) << compat::WideToUtf8(lines);
            EXPECT_STREQ(e.Source(), "NvmfCfgImageSectionMgr::ParseImagePaths");
        }
    }
}

// A path whose file does not exist is still accepted. GetImagePathList appends to the caller's
// list rather than replacing it, adding entries in path order with their byte size, and 0 for the
// missing file.
TEST_F(ImageSection, AddsRemovesAndListsPathsWithTheirSizes) {
    NvmfCfgImageSectionMgr image(L"", m_platform);
    const std::wstring small = ImagePath("small.img", 4096);
    const std::wstring missing =
        L"C:" + compat::Utf8ToWide(m_dir.File("missing.img"));
    image.AddImagePath(small);
    image.AddImagePath(missing);
    // The reader keeps only ".img": another extension would be lost on reload.
    ExpectRaises([&] { image.AddImagePath(L"C:/x.vhd"); }, static_cast<std::uint32_t>(E_INVALIDARG),
                 "NvmfCfgImageSectionMgr::AddImagePath", 48);
    ExpectRaises([&] { image.AddImagePath(small); }, kStatusObjectNameExists,
                 "NvmfCfgImageSectionMgr::AddImagePath", 51);
    // Removing a path that was never added must not throw.
    image.RemoveImagePath(L"C:/never-added.img");

    NvmfImagePathList list{{L"kept", L"1"}};
    image.GetImagePathList(list);
    EXPECT_EQ(list, (NvmfImagePathList{{L"kept", L"1"}, {missing, L"0"}, {small, L"4096"}}));
}

// Only a regular file is an image, when it is added, read, listed or
// written back. A listed path may have become something else since it was
// added (a FIFO, a folder): CheckFiles refuses it, and a listing must not
// wait for it (a FIFO's open waits for a writer) but shows size 0.
TEST_F(ImageSection, OnlyRegularFilesAreImages) {
    // Both carry the .img extension, so only their file type gets them refused, whether they are
    // added or read from text.
    const std::filesystem::path fifo = m_dir.File("pipe.img");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(m_dir.File("folder.img"));
    const std::wstring fifoPath = L"C:" + compat::Utf8ToWide(fifo.string());
    const std::wstring folderPath = L"C:" + compat::Utf8ToWide(m_dir.File("folder.img"));
    NvmfCfgImageSectionMgr image(L"", m_platform);
    for (const std::wstring& path : {fifoPath, folderPath}) {
        ExpectRaises([&] { image.AddImagePath(path); }, static_cast<std::uint32_t>(E_INVALIDARG),
                     "NvmfCfgImageSectionMgr::AddImagePath", 48);
        EXPECT_THROW(NvmfCfgImageSectionMgr(L"[Image]\r\n  File " + path + L"\r\n", m_platform), HresultException);
    }
    EXPECT_TRUE(image.GetImagePaths().empty());
    const std::wstring later = L"C:" + compat::Utf8ToWide(m_dir.File("later.img"));
    image.AddImagePath(later);  // not made yet
    // An absent file passes CheckFiles. Once the same path is a FIFO, CheckFiles fails with the
    // source and tag the caller passed in.
    image.CheckFiles(AnyImageDirectory(), "check", 1);
    ASSERT_EQ(::mkfifo(m_dir.File("later.img").c_str(), 0600), 0);
    ExpectRaises([&] { image.CheckFiles(AnyImageDirectory(), "check", 1); }, static_cast<std::uint32_t>(E_INVALIDARG),
                 "check", 1);
    // The listing runs on another thread so that a hang can be detected. After five seconds the
    // test opens the FIFO for writing without blocking, which lets the listing's waiting open go
    // on and the thread finish, and then the test fails.
    auto listing = std::async(std::launch::async, [&] {
        NvmfImagePathList list;
        image.GetImagePathList(list);
        EXPECT_EQ(list, (NvmfImagePathList{{later, L"0"}}));
    });
    if (listing.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        const int writer = ::open(m_dir.File("later.img").c_str(), O_WRONLY | O_NONBLOCK);  // lets the open go on
        listing.wait();
        ::close(writer);
        FAIL() << "listing waited for a writer on the FIFO";
    }
}

// One file backs at most one namespace: a second spelling of a listed path,
// or a link to a listed file, is the same file; a spelling other than the
// one the console path carries is refused.
TEST_F(ImageSection, AFileIsListedOnceUnderAnySpellingOrLink) {
    // alias.img is a symlink to a.img, and new.img is listed before it exists. A lower-case drive
    // letter or the link name is the same file and raises a name clash, even for the
    // not-yet-existing new.img. Spellings with "./" or doubled slashes are refused as invalid
    // arguments instead.
    const std::wstring file = ImagePath("a.img", 512);
    std::filesystem::create_symlink(m_dir.File("a.img"), m_dir.File("alias.img"));
    const std::wstring dir = L"C:" + compat::Utf8ToWide(m_dir.Path());
    NvmfCfgImageSectionMgr image(L"", m_platform);
    image.AddImagePath(file);
    image.AddImagePath(dir + L"/new.img");  // does not exist yet
    for (const std::wstring& same : {L"c" + file.substr(1), dir + L"/alias.img", L"c" + dir.substr(1) + L"/new.img"}) {
        ExpectRaises([&] { image.AddImagePath(same); }, kStatusObjectNameExists,
                     "NvmfCfgImageSectionMgr::AddImagePath", 51);
    }
    for (const std::wstring& spelt : {dir + L"/./a.img", dir + L"//a.img", dir + L"/./new.img", dir + L"///new.img"}) {
        ExpectRaises([&] { image.AddImagePath(spelt); }, static_cast<std::uint32_t>(E_INVALIDARG),
                     "NvmfCfgImageSectionMgr::AddImagePath", 48);
    }
    EXPECT_EQ(image.GetImagePaths(), (std::set<std::wstring>{file, dir + L"/new.img"}));
    // A listed path that became a link to another listed image.
    std::filesystem::create_symlink(m_dir.File("a.img"), m_dir.File("new.img"));
    // Once new.img becomes a link to a.img after both were listed, CheckFiles reports the clash
    // under the caller's source and tag.
    ExpectRaises([&] { image.CheckFiles(AnyImageDirectory(), "check", 1); }, kStatusObjectNameExists, "check", 1);
}

// As many images as LUNs at most, added or read.
TEST_F(ImageSection, HoldsAtMost256Images) {
    // The 257th path is refused whether it is added or read: the same 256 lines load, and one more
    // line makes the constructor throw. The paths under C:/none need not exist.
    NvmfCfgImageSectionMgr image(L"", m_platform);
    std::wstring text = L"[Image]\r\n";
    for (int i = 0; i < 256; ++i) {
        const std::wstring path = L"C:/none/i" + std::to_wstring(i) + L".img";
        image.AddImagePath(path);
        text += L"  File " + path + L"\r\n";
    }
    ExpectRaises([&] { image.AddImagePath(L"C:/none/more.img"); }, static_cast<std::uint32_t>(E_INVALIDARG),
                 "NvmfCfgImageSectionMgr::AddImagePath", 48);
    EXPECT_EQ(NvmfCfgImageSectionMgr(text, m_platform).GetImagePaths().size(), 256u);
    text += L"  File C:/none/more.img\r\n";
    EXPECT_THROW(NvmfCfgImageSectionMgr(text, m_platform), HresultException);
}

// Mask 0xF, four processors, writes no WorkerCores line. 0x1F gives "2 4", 0x3F gives "2 4 6", and
// 0xFFFF, capped at eight, gives "2 4 6 8". With no images the section is empty, and paths are
// written in sorted order, a before b, whatever the order they were added in.
TEST_F(ImageSection, WritesWorkerCoresOnlyAboveFour) {
    struct Case {
        std::uint64_t mask;
        const wchar_t* line;
    };
    const Case cases[] = {
        {0xF, L""},
        {0x1F, L"  WorkerCores 2 4 \r\n"},
        {0x3F, L"  WorkerCores 2 4 6 \r\n"},
        {0xFFFF, L"  WorkerCores 2 4 6 8 \r\n"},
    };
    for (const Case& c : cases) {
        m_platform.processorMask = c.mask;
        NvmfCfgImageSectionMgr image(L"", m_platform);
        EXPECT_EQ(image.GetSectionText(), L"");
        image.AddImagePath(L"C:/b.img");
        image.AddImagePath(L"C:/a.img");
        EXPECT_EQ(image.GetSectionText(),
                  std::wstring(L"# Image file block devices(Image0, Image1, etc)\r\n[Image]\r\n") +
                      c.line + L"  File C:/a.img\r\n  File C:/b.img\r\n\r\n");
    }
}

// Core detection runs during construction, so an unknown node or an unknown mask makes even an
// empty section fail, each under its own tag.
TEST_F(ImageSection, FailsWhenTheNumaNodeIsUnknown) {
    m_platform.nodeKnown = false;
    ExpectRaises([&] { NvmfCfgImageSectionMgr(L"", m_platform); }, kStatusInternalError,
                 "NvmfCfgImageSectionMgr::DetectWorkerCores", 131);
    m_platform.nodeKnown = true;
    m_platform.maskKnown = false;
    ExpectRaises([&] { NvmfCfgImageSectionMgr(L"", m_platform); }, kStatusInternalError,
                 "NvmfCfgImageSectionMgr::DetectWorkerCores", 135);
}

}  // namespace
