#include "check.h"

#include <string>

#include "engine/core/core.h"
#include "engine_object.h"

namespace StorageHost {

namespace {

constexpr std::uint32_t kNotRun = ~0u;
constexpr std::uint32_t kNoContentHashes = 50;

std::string Answer(std::uint32_t code) {
    return code == kNotRun ? std::string("not run") : code == 0 ? std::string("ok") : ErrorText(code);
}

// A device that does not open as one (no device, no access) was not checked.
const char* VerdictText(const CheckVerdict& verdict) {
    if (verdict.Sound()) {
        return verdict.LastPage == 0 ? "sound (nothing written yet)"
               : verdict.Data == 0   ? "sound (log, maps and every data block's content)"
                                     : "sound as far as checked (log and maps; the data blocks' contents are "
                                       "not verified: without deduplication the device keeps no content hash)";
    }
    return verdict.Open == 0 || verdict.Open == 13 ? "damaged" : "not checked (the device does not open)";
}

std::string DataText(const CheckVerdict& verdict) {
    if (verdict.Data == kNoContentHashes) {
        return "not verified (no content hashes without deduplication)";
    }
    if (verdict.Data != 0) {
        return Answer(verdict.Data);
    }
    if (verdict.DataDamaged != 0) {
        return std::to_string(verdict.DataDamaged) + " of " + std::to_string(verdict.DataVerified) +
               " do not match their content hash";
    }
    return std::to_string(verdict.DataVerified) + " read, each matches its content hash";
}

}  // namespace

bool CheckVerdict::Sound() const noexcept {
    const bool written = LastPage != 0;
    const bool data = (Data == 0 && DataDamaged == 0) || Data == kNoContentHashes;
    return Open == 0 && Log == 0 && (!written || (Maps == 0 && MapsConsistent && data));
}

CheckVerdict CheckDevice(const HostDevice& device) {
    CheckVerdict verdict;
    EngineObject engine;
    if (engine.Get() == nullptr) {
        verdict.Open = 8;
        return verdict;
    }
    CTarnixCoreBase* core = engine.Get();
    TN_CORE_CREATE_PARAMETERS p = device.Existing();
    verdict.Open = core->CreateCheck(&p, true);
    if (verdict.Open != 0) {
        return verdict;
    }
    TN_CORE_SERVICE_PARAMETERS position{};
    if (core->GetServiceParameters(&position) == 0) {
        verdict.LastPage = position.LastPageIndex;
    }
    verdict.Log = core->ServiceCheckSpace();
    if (verdict.LastPage == 0) {
        return verdict;  // a device without log pages has no maps to walk
    }
    verdict.Maps = core->OpenROAtPageIndex(verdict.LastPage);
    if (verdict.Maps == 0) {
        // Both walks run, so the engine's log names everything either finds.
        const bool maps = core->InternalCheck();
        const bool chains = core->InternalCheckFull();
        verdict.MapsConsistent = maps && chains;
        // The engine object StorageHost links is the engine's own class.
        verdict.Data = static_cast<CTarnixCoreOld::CTarnixCore*>(core)->VerifyDataBlocks(&verdict.DataVerified,
                                                                                         &verdict.DataDamaged);
    }
    return verdict;
}

int RunCheck(const HostDevice& device, const std::string& name, std::ostream& out) {
    const CheckVerdict verdict = CheckDevice(device);
    out << "Check of device " << name << "\n"
        << "  open at the last page  " << Answer(verdict.Open);
    if (verdict.Open == 0) {
        out << (verdict.LastPage != 0 ? " (page " + std::to_string(verdict.LastPage) + ")" : " (nothing written)");
    }
    out << "\n"
        << "  log pages              " << Answer(verdict.Log) << "\n"
        << "  maps opened            " << Answer(verdict.Maps) << "\n"
        << "  maps consistent        "
        << (verdict.Maps == 0 ? (verdict.MapsConsistent ? "yes" : "no") : "not run") << "\n"
        << "  data blocks            " << DataText(verdict) << "\n"
        << "Verdict: " << VerdictText(verdict) << "\n";
    return verdict.Sound() ? 0 : 1;
}

}  // namespace StorageHost
