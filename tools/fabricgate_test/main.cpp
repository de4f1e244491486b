// FabricGateTest: loads "nvmf.conf" from the current directory into a
// configuration target, runs a fixed script of getters and setters over
// every section, and writes the file back. Prints nothing on success; on
// failure prints the failure's message and exits non-zero (the full code is
// in the message, since an exit status keeps only 8 bits).
#include <cstdio>
#include <filesystem>
#include <string>

#include "fabricgate/config/error_boundary.h"
#include "fabricgate/config/fabric_gate.h"

namespace {

// The narrow name builds the path checked after a failure; the wide one is what the file manager
// opens.
constexpr char kConfigFile[] = "nvmf.conf";
constexpr const wchar_t* kConfigFileWide = L"nvmf.conf";
constexpr const wchar_t* kImageA = L"C:/FabricGateTest/imageA.img";
constexpr const wchar_t* kImageB = L"C:/FabricGateTest/imageB.img";
constexpr const wchar_t* kImageC = L"C:/FabricGateTest/imageC.img";
constexpr const wchar_t* kNqn1 = L"fabricgate-test-1";
constexpr const wchar_t* kNqn2 = L"fabricgate-test-2";
// RunSubsystem adds all four of these and then removes only the first.
constexpr const wchar_t* kListen[] = {L"192.168.100.1:4420", L"192.168.100.2:4420",
                                      L"192.168.100.3:4420", L"192.168.100.4:4420"};

// Each section pointer may be null, and its block is then skipped. Every getter's result is
// discarded, and the last values set are status 1 and 4 LUNs of 512.
void RunInitAndMalloc(FabricGate& gate) {
    if (NvmfCfgInitSectionMgr* init = gate.GetInitSection()) {
        (void)init->GetStatus();
        init->SetStatus(1);
    }
    if (NvmfCfgMallocSectionMgr* malloc = gate.GetMallocSection()) {
        malloc->SetNumberOfLuns(2);
        malloc->SetLunSizeInMB(128);
        (void)malloc->GetNumberOfLuns();
        (void)malloc->GetLunSizeInMB();
        malloc->SetNumberOfLuns(4);
        (void)malloc->GetNumberOfLuns();
        malloc->SetLunSizeInMB(512);
        (void)malloc->GetLunSizeInMB();
    }
}

// Adds A and B, reads the image list back between the adds, then adds C and removes A and B, so C
// is the only one of the three never removed.
void RunImages(FabricGate& gate) {
    gate.AddImagePath(kImageA);
    gate.AddImagePath(kImageB);
    if (const NvmfCfgImageSectionMgr* image = gate.GetImageSection()) {
        NvmfImagePathList list;
        image->GetImagePathList(list);
    }
    gate.AddImagePath(kImageC);
    gate.RemoveImagePath(kImageA);
    gate.RemoveImagePath(kImageB);
}

// Each setter runs several times with different values, and every getter's result is discarded.
// The last values set are kNqn2, core 12 and the third serial number.
void RunSubsystem(FabricGate& gate) {
    gate.SetNqn(kNqn1);
    (void)gate.GetNqn();
    gate.SetNqn(kNqn2);
    (void)gate.GetNqn();
    if (NvmfCfgSubSystemSectionMgr* subsystem = gate.GetSubSystemSection()) {
        subsystem->SetCore(4);
        subsystem->SetCore(7);
        subsystem->SetCore(12);
        (void)subsystem->GetCore();
        (void)gate.GetMode();
    }
    for (const wchar_t* address : kListen) {
        gate.AddListen(address);
    }
    (void)gate.GetListenSet();
    gate.RemoveListen(kListen[0]);
    (void)gate.GetListenSet();
    gate.SetSn(L"SPDK00000000000001");
    gate.SetSn(L"SPDK10030004000501");
    (void)gate.GetSn();
    gate.SetSn(L"SPDK12345678000501");
}

// The file is opened, read and parsed before any section is touched. It is written back only when
// the save flag is nonzero.
void RunScript() {
    FabricGate gate;
    gate.GetFileMgr().Open(kConfigFileWide);
    gate.GetFileMgr().Read();
    gate.ParseCfg();
    RunInitAndMalloc(gate);
    RunImages(gate);
    RunSubsystem(gate);
    (void)gate.GetCfgText();
    if (gate.GetSaveFlag() != 0) {
        gate.SaveCfg();
    }
    gate.GetFileMgr().Close();
}

// A failure never exits 0, even when its code's low byte is 0.
int ExitStatus(std::uint32_t code) {
    // For example, 0x2A3 exits 0xA3 (163), while 0x100, whose low byte is 0, exits 1 rather than
    // looking like success.
    if (code == 0) {
        return 0;
    }
    return (code & 0xFFu) != 0 ? static_cast<int>(code & 0xFFu) : 1;
}

constexpr char kUsage[] =
    "usage: FabricGateTest\n"
    "Loads nvmf.conf from the current directory, runs a fixed script of getters and setters over\n"
    "its sections and writes it back. Prints nothing and exits 0 on success; on failure prints the\n"
    "failure and exits with the low byte of its code (1 when that byte is 0).\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string argument = argv[1];
        const bool help = argument == "--help" || argument == "-h";
        // --help and -h print only the usage, to stdout, and exit 0. Any other argument gets a
        // complaint and the usage on stderr and exits 2.
        std::fputs(help ? "" : ("FabricGateTest: takes no arguments, not " + argument + "\n").c_str(), stderr);
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    // Failures inside RunScript come back as a BaseException, and a zero code means the script ran
    // through.
    const BaseException error = RunGuarded("main", 156, RunScript);
    if (error.Code() != 0) {
        std::fputs(error.what(), stdout);
        std::fputs("\n", stdout);
        std::error_code ignored;
        // With the error_code overloads, a failing current_path yields an empty path, so the check
        // falls back to the bare relative name instead of throwing.
        const std::filesystem::path file = std::filesystem::current_path(ignored) / kConfigFile;
        if (!std::filesystem::exists(file, ignored)) {
            std::printf("File:\t%s was not found (FabricGateTest runs over nvmf.conf in the current directory)\n",
                        file.c_str());
        }
    }
    return ExitStatus(error.Code());
}
