// The fixed text of "nvmf.conf" that the plug-in writes around the
// sections it manages, byte for byte as the target expects and as earlier
// plug-in versions wrote it: these lines end in LF alone (the lines the
// model generates end in CR LF). Lines that end in blanks or tabs are
// ordinary literals so that their ends stay visible.
#pragma once

#include <string_view>

namespace nvmf_cfg {

// Opens the file. Its first two lines end in a blank before the LF, which is why they are plain
// literals and not part of a raw string that would hide the blank.
inline constexpr std::wstring_view kHeaderBlock =
    L"# FabricGate Configuration File \n"
    L"# \n"
    LR"nvmf(# Please write all parameters using ASCII.
# The parameter must be quoted if it includes whitespace.
)nvmf"
    L"# \n"
    LR"nvmf(# Configuration syntax :
# Leading whitespace is ignored.
# Lines starting with '#' are comments.
# Lines ending with '\' are concatenated with the next line.
# Bracketed([]) names define sections
)nvmf";

// Fixed [Global] section. The line of six tabs between the two raw parts is an escaped literal, so
// the tabs stay visible in the source.
inline constexpr std::wstring_view kGlobalBlock =
    LR"nvmf([Global]
  # Users can restrict work items to only run on certain cores by
  #  specifying a ReactorMask.Default ReactorMask mask is defined as
  #  -c option in the 'ealargs' setting at beginning of file nvmf_tgt.
  ReactorMask 0xFFFFF

  # Tracepoint group mask for spdk trace buffers
  # Default: 0x0 (all tracepoint groups disabled)
  # Set to 0xFFFFFFFFFFFFFFFF to enable all tracepoint groups.
  #TpointGroupMask 0x0
)nvmf"
    L"\t\t\t\t\t\t\n"
    LR"nvmf(  # syslog facility
  #LogFacility "local7"
)nvmf";

// Fixed [RPC] section: one raw string whose lines end in LF.
inline constexpr std::wstring_view kRpcBlock =
    LR"nvmf([RPC]
  # Enable JSON RPC listener on TCP port 5260
  Enable Yes
)nvmf";

// Has no line end of its own, so whatever writes it must supply one.
inline constexpr std::wstring_view kNvmfTitle = L"# Define NVMf protocol global options";

// Fixed [Nvmf] section. Four of its lines end in tabs: one tab after "per session.", a line of six
// tabs, a line of one tab, and seven tabs after the MaxIOSize value. Each of these is its own
// escaped literal. The last line ends in LF before the generated text begins.
inline constexpr std::wstring_view kNvmfBlock =
    L"[Nvmf]\n"
    L"  # Set the maximum number of submission and completion queues per session.\t\n"
    LR"nvmf(  # Setting this to '8', for example, allows for 8 submission and 8 completion queues
  # per session. (including the admin connection)
  MaxQueuesPerSession 7
)nvmf"
    L"\t\t\t\t\t\t\n"
    LR"nvmf(  # Set the maximum number of outstanding I / O per queue.
  #MaxQueueDepth 128

  # Set the maximum in - capsule data size.Must be a multiple of 16.
  #InCapsuleDataSize 4096
)nvmf"
    L"\t\n"
    L"  # Set the maximum I / O size.Must be a multiple of 4096.\n"
    L"  #MaxIOSize 131072\t\t\t\t\t\t\t\n"
    LR"nvmf(  # Set the global acceptor lcore ID, lcores are numbered starting at 0.
  #AcceptorCore 0

  # Set how often the acceptor polls for incoming connections.The acceptor is also
  # responsible for polling existing connections that have gone idle. 0 means continuously
  # poll.Units in microseconds.
  AcceptorPollRate  10000
)nvmf";

// Fixed comment above the Malloc section. Its wording is constant and speaks of eight LUNs
// whatever NumberOfLuns holds.
inline constexpr std::wstring_view kMallocComment =
    LR"nvmf(# Users may change this section to create a different number or size of
# malloc LUNs.
# This will generate 8 LUNs with a malloc - allocated backend.
# Each LUN will be size 64MB and these will be named
# Malloc0 through Malloc7.Not all LUNs defined here are necessarily
# used below.
)nvmf";

// Generated line: ends in CR LF.
inline constexpr std::wstring_view kImageComment =
    L"# Image file block devices(Image0, Image1, etc)\r\n";

// Fixed comment above the Subsystem section. The line saying hosts are allowed to connect ends in
// a tab, hence its separate literal.
inline constexpr std::wstring_view kSubsystemComment =
    LR"nvmf(# Define an NVMf Subsystem.
# - NQN is required and must be unique.
# - Core may be set or not. If set, the specified subsystem will run on
#   it, otherwise each subsystem will use a round - robin method to allocate
#   core from available cores, lcores are numbered starting at 0.
# - Mode may be either Direct or Virtual. Direct means that physical
#   devices attached to the target will be presented to hosts as if they
#   were directly attached to the host.No software emulation or command
#   validation is performed.Virtual means that an NVMe controller is
#   emulated in software and the namespaces it contains map to block devices
#   on the target system.These block devices do not need to be NVMe devices.
#   Only Direct mode is currently supported.
# - Between 1 and 255 Listen directives are allowed. This defines
#   the addresses on which new connections may be accepted.The format
#   is Listen <type> <address> where type currently can only be RDMA.
# - Between 0 and 255 Host directives are allowed. This defines the
#   NQNs of allowed hosts.If no Host directive is specified, all hosts
)nvmf"
    L"#   are allowed to connect.\t\n"
    LR"nvmf(# - Exactly 1 NVMe directive specifying an NVMe device by PCI BDF. The
#   PCI domain : bus:device.function can be replaced by * to indicate
#   any PCI device.
)nvmf";

// The line end of generated lines, unlike the bare LF of the fixed blocks.
inline constexpr std::wstring_view kCrLf = L"\r\n";

}  // namespace nvmf_cfg
