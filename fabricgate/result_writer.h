// The output of a control request: an array of KEL_PORT_RESULT_PAIR at the
// first byte of the host's buffer, ended by a null pair and followed by the
// strings the pairs point to. Every write starts again at byte 0 and lowers
// the host's size value by the bytes it used, so the buffer holds the last
// write while the size has been lowered by all of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fabricgate/kel_port.h"

// One data pair; a pair whose value is empty is left out.
struct ResultPair {
    std::string key;
    std::string value;
};

class ResultWriter {
public:
    static constexpr char kStatusKey[] = "Status";
    static constexpr char kSucceeded[] = "Succeeded";
    static constexpr char kFailed[] = "Failed";

    // Checks the buffer before any handler runs and empties the list:
    // BaseException(87) for a null buffer or size pointer, (122) when the
    // size cannot hold one pair.
    ResultWriter(void* out, std::uint32_t* outSize);

    // Writes (statusKey, statusValue) in slot 0 and the data pairs in slots 1
    // to `reservedSlots`; slots up to reservedSlots + 1 are null, the strings
    // follow them and must end before the buffer's last byte. When they do
    // not fit, nothing is written and BaseException(122) is raised.
    void Write(std::string_view statusKey, std::string_view statusValue, std::uint32_t reservedSlots,
               std::span<const ResultPair> data = {});
    // ("Status", "Succeeded") and the data pairs.
    void WriteSucceeded(std::uint32_t reservedSlots = 0, std::span<const ResultPair> data = {});

    // The host's size value as it is now.
    std::uint32_t Size() const noexcept { return *m_OutSize; }
    // Takes back every write: the size value becomes `size` (one that Size()
    // returned) and the list is empty again.
    void Rewind(std::uint32_t size) noexcept;

private:
    unsigned char* m_Out;
    std::uint32_t* m_OutSize;
};
