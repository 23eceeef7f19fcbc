// Assembler: which octets of a TCP receive window arrived ahead of the ones
// still expected, so that they can be written straight into their final
// place in the receive ring and handed over once the gap before them fills.
//
// Offsets count from the first octet the receiver still expects (offset 0).
// The state is a fixed array of four entries {gap_len, data_len}: gap_len
// octets missing, then data_len octets present, each entry counting from the
// end of the previous one. An entry with data_len 0 is empty, and every entry
// after an empty one is empty too. Four entries mean a connection tracks at
// most four separate runs of out-of-order data; a segment that would need a
// fifth is refused (TooManyHoles) and the TCP socket drops its data.
//
// Text form (log records): "[ ", each non-empty entry followed by a space,
// then "]"; an entry is "(gap)" when gap_len > 0, a space when both sizes are
// > 0, then data_len when > 0. A gap of 100 then 20 octets: "[ (100) 20 ]".
#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brindle {

struct AssemblerEntry {
    std::size_t gap_len = 0;
    std::size_t data_len = 0;

    bool is_empty() const { return data_len == 0; }
    std::size_t total() const { return gap_len + data_len; }
    bool operator==(const AssemblerEntry&) const = default;
};

// A run of received octets, [start, end) in offsets from the first expected
// octet.
struct AssemblerRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const AssemblerRange&) const = default;
};

// The runs of an Assembler, in order; at most four, held without allocating.
class AssemblerRanges {
public:
    const AssemblerRange* begin() const { return ranges_.data(); }
    const AssemblerRange* end() const { return ranges_.data() + count_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const AssemblerRange& operator[](std::size_t i) const { return ranges_[i]; }

private:
    friend class Assembler;
    std::array<AssemblerRange, 4> ranges_{};
    std::size_t count_ = 0;
};

class Assembler {
public:
    static constexpr std::size_t kEntries = 4;

    Assembler() = default;

    // Records that octets [offset, offset + size) have arrived. False
    // (TooManyHoles) when that would need a fifth separate run; the state is
    // then unchanged. A size of 0 changes nothing.
    [[nodiscard]] bool add(std::size_t offset, std::size_t size);

    // Removes the run that begins at offset 0 and returns its length, the
    // octets now contiguous at the front; 0 when the front is still missing.
    // Offsets of the remaining runs then count from the end of the removed one.
    std::size_t remove_front();

    // `add` then `remove_front`: the octets now contiguous at the front, or
    // nullopt (TooManyHoles). Octets that arrive at offset 0 and end inside
    // the first gap are contiguous at once; that case only shrinks the gap
    // and never fails, even with four runs recorded.
    [[nodiscard]] std::optional<std::size_t> add_then_remove_front(std::size_t offset, std::size_t size);

    bool is_empty() const { return entries_[0].is_empty(); }
    void clear() { entries_ = {}; }

    // The recorded runs in offsets from the first expected octet (the TCP
    // socket turns them into SACK blocks).
    AssemblerRanges ranges() const;

    const std::array<AssemblerEntry, kEntries>& entries() const { return entries_; }

private:
    // Moves entries [from, end) one place towards the end; the last is lost.
    void shift_right(std::size_t from);
    // Removes entry `at`, moving the later ones forward; the last becomes empty.
    void remove_at(std::size_t at);

    std::array<AssemblerEntry, kEntries> entries_{};
};

std::string to_string(const Assembler& assembler);
std::ostream& operator<<(std::ostream& os, const Assembler& assembler);

}  // namespace brindle

template <>
struct fmt::formatter<brindle::Assembler> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const brindle::Assembler& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(brindle::to_string(a), ctx);
    }
};
