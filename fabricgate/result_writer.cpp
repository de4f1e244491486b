/*
 * Lays out a control request's answer in the host buffer. The constructor checks the buffer and
 * clears its first pair. Write builds the status and data pairs into zeroed pointer slots, copies
 * their strings after the slots and lowers the host's size value by the bytes it used. Rewind
 * restores a saved size and clears the first pair again.
 */
#include "fabricgate/result_writer.h"

#include <cstring>
#include <vector>

#include "compat/win32/win32_errors.h"
#include "fabricgate/config/base_exception.h"

namespace {

constexpr std::size_t kSlotBytes = sizeof(KEL_PORT_RESULT_PAIR);
constexpr const char* kSource = "ResultWriter::Write";

// The strings of one write in the order they are copied: key, value, key, ...
std::vector<std::string_view> StringsToCopy(std::string_view statusKey, std::string_view statusValue,
                                            std::uint32_t reservedSlots, std::span<const ResultPair> data) {
    std::vector<std::string_view> strings;
    if (!statusValue.empty()) {
        strings.insert(strings.end(), {statusKey, statusValue});
    }
    std::uint32_t used = 0;
    for (const ResultPair& pair : data) {
        // Data pairs beyond reservedSlots are dropped, and empty-value pairs take no slot, so only
        // copied pairs count here.
        if (used == reservedSlots) {
            break;
        }
        if (!pair.value.empty()) {
            strings.insert(strings.end(), {pair.key, pair.value});
            ++used;
        }
    }
    return strings;
}

}  // namespace

ResultWriter::ResultWriter(void* out, std::uint32_t* outSize)
    : m_Out(static_cast<unsigned char*>(out)), m_OutSize(outSize) {
    if (m_Out == nullptr || m_OutSize == nullptr) {
        throw BaseException(ERROR_INVALID_PARAMETER, "ResultWriter::ResultWriter", __LINE__);
    }
    if (*m_OutSize < kSlotBytes) {
        throw BaseException(ERROR_INSUFFICIENT_BUFFER, "ResultWriter::ResultWriter", __LINE__);
    }
    // Zeroing the first slot makes the list empty, ended at once by a null pair.
    std::memset(m_Out, 0, kSlotBytes);
}

void ResultWriter::Write(std::string_view statusKey, std::string_view statusValue, std::uint32_t reservedSlots,
                         std::span<const ResultPair> data) {
    const std::vector<std::string_view> strings = StringsToCopy(statusKey, statusValue, reservedSlots, data);
    const std::uint64_t size = *m_OutSize;
    // The slots are slot 0 for the status, reservedSlots for data and one null pair at the end,
    // computed in 64 bits so a large reservedSlots cannot wrap. For example, reservedSlots 1 with
    // data {"A","bc"} gives 3 slots and strings of 7+10+2+3 = 22 bytes, so used = 3 × kSlotBytes +
    // 22 and size must be at least one byte more.
    const std::uint64_t slotBytes = kSlotBytes * (std::uint64_t{reservedSlots} + 2);
    std::uint64_t used = slotBytes;
    for (std::string_view text : strings) {
        used += text.size() + 1;
    }
    // The slots must lie in the buffer; copied strings must also leave its
    // last byte alone.
    if (slotBytes > size || (!strings.empty() && used > size - 1)) {
        throw BaseException(ERROR_INSUFFICIENT_BUFFER, kSource, __LINE__);
    }
    // The buffer is first touched only after the check, so a Write that throws leaves the previous
    // write in place.
    std::memset(m_Out, 0, slotBytes);
    unsigned char* next = m_Out + slotBytes;
    const char* copies[2];
    for (std::size_t i = 0; i < strings.size(); ++i) {
        std::memcpy(next, strings[i].data(), strings[i].size());
        next[strings[i].size()] = '\0';
        // Even i is a key and odd i its value; the pair is stored once its value is copied.
        copies[i % 2] = reinterpret_cast<const char*>(next);
        next += strings[i].size() + 1;
        if (i % 2 == 1) {
            // Pair i/2 goes to slot 0 when there is a status, else to slot 1 on.
            const std::size_t slot = i / 2 + (statusValue.empty() ? 1 : 0);
            const KEL_PORT_RESULT_PAIR pair{copies[0], copies[1]};
            std::memcpy(m_Out + slot * kSlotBytes, &pair, sizeof(pair));
        }
    }
    *m_OutSize -= static_cast<std::uint32_t>(used);
}

void ResultWriter::Rewind(std::uint32_t size) noexcept {
    *m_OutSize = size;
    std::memset(m_Out, 0, kSlotBytes);
}

void ResultWriter::WriteSucceeded(std::uint32_t reservedSlots, std::span<const ResultPair> data) {
    Write(kStatusKey, kSucceeded, reservedSlots, data);
}
