#include "crash_check.h"

#include <algorithm>
#include <span>

#include "engine_object.h"

namespace StorageHost::Crash {

namespace {

constexpr std::uint32_t kLun = 0;
constexpr std::uint32_t kReadBlocks = 64;  // per request
constexpr std::size_t kProblemsKept = 8;
constexpr std::uint32_t kResultInvalidData = 13;
constexpr std::uint32_t kResultInvalidState = 5023;
constexpr std::uint32_t kResultNoMemory = 8;

void Note(CheckReport* report, std::string problem) {
    if (report->Problems.size() < kProblemsKept) {
        report->Problems.push_back(std::move(problem));
    }
}

void Judge(std::uint64_t lba, std::span<const std::uint8_t> block, const CrashOracle& oracle, CheckReport* report,
           std::uint64_t* observed) {
    const Content content = Classify(block);
    *observed = content.Kind == ContentKind::Block ? content.Generation : 0;
    const Verdict verdict = oracle.Check(lba, content);
    ++report->Blocks;
    if (verdict == Verdict::Ok) {
        return;
    }
    ++(verdict == Verdict::Lost ? report->Lost : report->Corrupt);
    Note(report, "LBA " + std::to_string(lba) + " " + VerdictName(verdict) + ": holds " + Describe(content) +
                     ", expected " + oracle.Expected(lba));
}

}  // namespace

std::uint32_t CheckOpened(CTarnixCoreBase* core, std::uint64_t blocks, std::uint32_t* blockSize,
                          std::string* problem) {
    TN_CORE_CREATE_PARAMETERS state;
    std::uint32_t error = core->QueryEx(&state);
    if (error != 0) {
        *problem = "QueryEx failed";
        return error;
    }
    if (state.ReadOnly != 0) {
        *problem = "the device opened read-only";
        return kResultInvalidState;
    }
    std::uint64_t size = 0;
    error = core->Query(kLun, blockSize, &size, nullptr, nullptr);
    if (error != 0) {
        *problem = "Query of LU 0 failed";
        return error;
    }
    if (size != blocks) {
        *problem = "LU 0 has " + std::to_string(size) + " blocks, " + std::to_string(blocks) + " expected";
        return kResultInvalidData;
    }
    return 0;
}

CheckReport CheckBlocks(CTarnixCoreBase* core, std::uint32_t blockSize, const CrashOracle& oracle,
                        std::vector<std::uint64_t>* observed) {
    CheckReport report;
    observed->assign(oracle.Blocks(), 0);
    std::vector<std::uint8_t> buffer(std::size_t{kReadBlocks} * blockSize);
    for (std::uint64_t lba = 0; lba < oracle.Blocks(); lba += kReadBlocks) {
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadBlocks, oracle.Blocks() - lba));
        const std::uint32_t error = core->MultiRead(kLun, lba, buffer.data(), count);
        if (error != 0) {
            // Blocks that cannot be read after a crash are as bad as damaged ones.
            report.Blocks += count;
            report.Corrupt += count;
            Note(&report, "reading LBAs " + std::to_string(lba) + ".." + std::to_string(lba + count - 1) +
                              " failed: " + ErrorName(error));
            continue;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::span<const std::uint8_t> block(buffer.data() + std::size_t{i} * blockSize, blockSize);
            Judge(lba + i, block, oracle, &report, &(*observed)[lba + i]);
        }
    }
    return report;
}

CheckReport CheckDevice(const HostDevice& device, CrashOracle* oracle) {
    CheckReport report;
    std::vector<std::uint64_t> observed;
    {
        EngineObject engine;
        if (engine.Get() == nullptr) {
            report.OpenError = kResultNoMemory;
            report.OpenProblem = "creating the engine object failed";
            return report;
        }
        TN_CORE_CREATE_PARAMETERS p = device.Existing(false);
        std::uint32_t error = engine.Get()->CreateEx(&p);
        if (error != 0) {
            report.OpenError = error;
            report.OpenProblem = "CreateEx failed";
            return report;
        }
        std::uint32_t blockSize = 0;
        error = CheckOpened(engine.Get(), oracle->Blocks(), &blockSize, &report.OpenProblem);
        if (error != 0) {
            report.OpenError = error;
            return report;
        }
        report = CheckBlocks(engine.Get(), blockSize, *oracle, &observed);
    }
    if (report.Passed()) {
        oracle->Settle(observed);
    }
    return report;
}

void PrintCheckReport(std::ostream& out, const CheckReport& report, const std::string& indent) {
    out << indent << "checked " << report.Blocks << " blocks: "
        << (report.Passed() ? "ok"
                            : std::to_string(report.Lost) + " lost, " + std::to_string(report.Corrupt) + " corrupt")
        << "\n";
    for (const std::string& problem : report.Problems) {
        out << indent << "  " << problem << "\n";
    }
}

}  // namespace StorageHost::Crash
