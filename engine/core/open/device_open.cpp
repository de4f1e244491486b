// The device header and superblock reads at open (device_open.h).
#include "engine/core/open/device_open.h"

#include <cstring>

#include "engine/platform/trace.h"

namespace CTarnixCoreOld {

namespace {

using ull = unsigned long long;
// Their traces are the open's.
constexpr const char* kCreateEx = "CTarnixCoreOld::CTarnixCore::CreateEx";

}  // namespace

// Read failures are returned as they come; only a wrong tag is traced, under the caller's name.
DWORD TnReadTaggedDeviceHeader(CTarnixSpace* space, const char* traceName, TN_CORE_DEVICE_HEADER* out) {
    TN_TRACE_NAME(traceName);
    CTarnixBuffer buffer;
    DWORD error = buffer.Allocate(TN_DEVICE_HEADER_READ_BYTES, true);
    if (error == ERROR_SUCCESS) {
        error = space->ReadPage(1, buffer.Data(), buffer.Size(), 0, buffer.Size(), 0);
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    *out = TN_CORE_DEVICE_HEADER::Decode(buffer.Bytes());
    if (out->Tag != TN_DEVICE_HEADER_TAG) {
        TN_ERROR("%u Device header tag is invalid 0x%08X instead of 0x%08X\r\n", ERROR_INVALID_DATA, out->Tag,
                 TN_DEVICE_HEADER_TAG);
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

DWORD TnReadDeviceHeader(CTarnixSpace* space, TN_CORE_CREATE_PARAMETERS* p, TN_CORE_DEVICE_HEADER* out,
                         TN_CORE_GEOMETRY* geometry) {
    TN_TRACE_FAILURES(kCreateEx);
    TN_CORE_DEVICE_HEADER header;
    const DWORD error = TnReadTaggedDeviceHeader(space, kCreateEx, &header);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // Two separate checks: the header version must be at least the previous one, and the core
    // version below must be exactly the current or the previous one.
    if (header.HeaderVersion() < TN_CORE_VERSION_PREVIOUS) {
        TN_ERROR("%u Data header version [%d] is outdated (at least [%d] expected)\r\n", ERROR_INVALID_DATA,
                 static_cast<int>(header.HeaderVersion()), static_cast<int>(TN_CORE_VERSION_PREVIOUS));
        TN_RETURN(ERROR_INVALID_DATA);
    }
    TN_NOTICE("Header version is %u\r\n", header.HeaderVersion());
    if (header.CoreVersion != TN_CORE_VERSION_CURRENT && header.CoreVersion != TN_CORE_VERSION_PREVIOUS) {
        TN_ERROR("Logical error. Headers version is [%u]\r\n", header.HeaderVersion());
        TN_RETURN(ERROR_INVALID_DATA);
    }
    // The geometry has to derive cleanly and the header's page size must also equal the space's,
    // so a consistent header on a space with another page size is still rejected.
    if (TnDeriveGeometry(header.BlockSize, header.PageSize, header.MapChunkSize, geometry) != ERROR_SUCCESS ||
        header.PageSize != space->PageSize()) {
        TN_ERROR("Invalid header parameters. PageSize=%u, BlockSize=%u, MapChunkSize=%u\r\n", header.PageSize,
                 header.BlockSize, header.MapChunkSize);
        TN_RETURN(ERROR_INVALID_DATA);
    }
    p->HeaderVersion = header.HeaderVersion();
    p->BlockSize = header.BlockSize;
    p->PageSize = header.PageSize;
    p->SparseMapChunkSize = header.MapChunkSize;
    // Fixed whatever the header holds.
    p->HashType = 2;
    p->DeviceId = header.DeviceId;
    // Any other DDStatus value leaves p->DDDisabled as the caller set it.
    if (header.DDStatus == TN_DD_STATUS_ENABLED) {
        TN_WARNING("pHeader->DDStatus is [%u], DD is enabled\r\n", static_cast<unsigned>(header.DDStatus));
        p->DDDisabled = 0;
    } else if (header.DDStatus == TN_DD_STATUS_DISABLED) {
        TN_WARNING("pHeader->DDStatus is [%u], DD is disabled\r\n", static_cast<unsigned>(header.DDStatus));
        p->DDDisabled = 1;
    }
    std::memcpy(p->HostData, header.HostData.data(), sizeof(p->HostData));
    *out = header;
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

// A failed read or a bad check on one copy does not end the open; only a copy placed outside page
// 1, an allocation failure, or two invalid copies do.
DWORD TnReadSuperblocks(CTarnixSpace* space, const TN_CORE_GEOMETRY& geometry, const TN_CORE_DEVICE_HEADER& header,
                        const TN_SUPERBLOCK_CHOICE& options, CTarnixSuperblockWriter* writer, CTarnixBuffer* chosen) {
    TN_TRACE_FAILURES(kCreateEx);
    const bool useOther = options.UseOther;
    const char* const serviceName = options.ServiceName;
    // The copy size depends on the layout version, so both copies are read at the size of the
    // header's version.
    const std::uint32_t bytes = TnSuperblockCopyBytes(header.CoreVersion, geometry.BlockSize);
    CTarnixBuffer copies[2];
    bool read[2] = {false, false};
    bool valid[2] = {false, false};
    std::uint64_t timestamps[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const std::uint64_t offset = header.SuperblockOffset[i];
        // The sum is taken in 64 bits, so a huge offset cannot wrap past the check; for example,
        // offset 24576 with 8304 bytes needs a page of at least 32880 bytes.
        if (offset + bytes > geometry.PageSize) {
            TN_ERROR("Superblock copy at [%llu] lies outside page 1\r\n", static_cast<ull>(offset));
            TN_RETURN(ERROR_INVALID_DATA);
        }
        DWORD error = copies[i].Allocate(bytes, true);
        if (error != ERROR_SUCCESS) {
            TN_RETURN(error);
        }
        error = space->ReadPage(1, copies[i].Data(), bytes, static_cast<std::uint32_t>(offset), bytes, 0);
        // An unreadable copy is an invalid one: the other may still serve.
        read[i] = error == ERROR_SUCCESS;
        // The consistency check also yields the time stamp used in the choice; only current-layout
        // copies must also carry the header's device ID.
        valid[i] = read[i] && CheckSuperblockConsistency(copies[i].Bytes(), header.CoreVersion, &timestamps[i]) &&
                   (header.CoreVersion != TN_CORE_VERSION_CURRENT ||
                    TN_CORE_SUPERBLOCK::Decode(copies[i].Bytes()).DeviceId == header.DeviceId);
    }
    for (int i = 0; i < 2; ++i) {
        if (valid[i]) {
            continue;
        }
        if (serviceName != nullptr) {
            TnTraceInvalidSuperblockCopy(serviceName, i, read[i] ? copies[i].Bytes() : nullptr);
        } else {
            TN_WARNING("%s superblock is invalid\r\n", i == 0 ? "First" : "Second");
        }
    }
    // A negative choice means neither copy is valid; TieToSecond overrides the result only when
    // both copies are valid with equal time stamps.
    int choice = TnChooseSuperblock(valid[0], timestamps[0], valid[1], timestamps[1], useOther);
    if (options.TieToSecond && valid[0] && valid[1] && timestamps[0] == timestamps[1]) {
        choice = 1;
    }
    if (serviceName != nullptr) {
        // A service tool sees every good copy, not only the one chosen.
        for (int i = 0; i < 2; ++i) {
            // Only current-layout copies are decoded for this trace.
            if (valid[i] && header.CoreVersion == TN_CORE_VERSION_CURRENT) {
                TnTraceSuperblockCopy(serviceName, i, TN_CORE_SUPERBLOCK::Decode(copies[i].Bytes()));
            }
        }
    } else if (valid[0] && valid[1]) {
        TN_NOTICE("Both superblocks are valid\r\n");
        if (useOther) {
            TN_NOTICE("Force using other superblock\r\n");
        }
    } else if (choice >= 0) {
        TN_INFO("Only the %s superblock is valid\r\n", choice == 0 ? "first" : "second");
    }
    if (choice < 0) {
        if (serviceName != nullptr) {
            TN_TRACE_NAME(serviceName);
            TN_ERROR("%u Both superblocks are invalid\r\n", ERROR_INVALID_DATA);
        } else {
            TN_ERROR("Both superblocks are invalid\r\n");
        }
        TN_RETURN(ERROR_INVALID_DATA);
    }
    // The writer is set up only for the current layout; for the previous layout no superblock
    // writer is started here.
    if (header.CoreVersion == TN_CORE_VERSION_CURRENT) {
        // The next superblock write goes to the copy chosen here, and the
        // writes alternate from there. A copy's 160 bytes lie in one sector,
        // so each write lands whole or not at all and the other copy holds a
        // valid state meanwhile; starting with the chosen copy keeps the
        // other one, the state a host may ask for with UseOtherSuperblock,
        // as it was until the second update.
        const DWORD error =
            writer->Initialize(header.SuperblockOffset, choice, geometry.BlockSize, geometry.PageSize);
        if (error != ERROR_SUCCESS) {
            // Any failure from Initialize is reported as ERROR_INVALID_DATA.
            TN_RETURN(ERROR_INVALID_DATA);
        }
    }
    // `chosen` is freed first, so a reused buffer ends up exactly `bytes` long.
    chosen->Free();
    DWORD error = chosen->Allocate(bytes, false);
    if (error != ERROR_SUCCESS) {
        TN_RETURN(error);
    }
    // The chosen copy is copied out because `copies` is local and goes away on return.
    std::memcpy(chosen->Data(), copies[choice].Data(), bytes);
    TN_RETURN_QUIET(ERROR_SUCCESS);
}

}  // namespace CTarnixCoreOld
