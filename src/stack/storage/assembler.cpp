/*
 * Keeps the received runs as a chain of gaps and lengths, where each entry's position follows from
 * the sum of those before it. Any edit must therefore correct the gap of the entry that follows,
 * or all later runs would move. add() finds the entry concerned, extends or inserts there, then
 * merges the runs it has reached; remove_front() takes off a run once no gap precedes it.
 */
#include "stack/storage/assembler.hpp"

#include <ostream>

namespace brindle {

void Assembler::shift_right(std::size_t from) {
    // Runs from the back, so that each entry is copied before it is overwritten.
    for (std::size_t i = kEntries - 1; i > from; --i) entries_[i] = entries_[i - 1];
}

void Assembler::remove_at(std::size_t at) {
    for (std::size_t i = at; i + 1 < kEntries; ++i) entries_[i] = entries_[i + 1];
    entries_[kEntries - 1] = {};
}

bool Assembler::add(std::size_t offset, std::size_t size) {
    if (size == 0) return true;

    // Find the entry whose span (gap plus data) reaches `offset`; `offset`
    // becomes relative to that entry's start.
    std::size_t i = 0;
    for (;; ++i) {
        if (i == kEntries) return false;
        AssemblerEntry& entry = entries_[i];
        if (entry.is_empty()) {
            // The offset is now relative to the last run's end: after {100, 20}, add(150, 10)
            // appends {30, 10}.
            entry = {offset, size};
            return true;
        }
        // Equality counts too, so octets that start right where a run ends extend it instead of
        // taking a new entry.
        if (offset <= entry.total()) break;
        offset -= entry.total();
    }

    AssemblerEntry* entry = &entries_[i];
    if (offset < entry->gap_len) {
        if (offset + size < entry->gap_len) {
            // A new run inside this gap: it needs an entry of its own.
            if (!entries_[kEntries - 1].is_empty()) return false;
            shift_right(i);
            entries_[i] = {offset, size};
            // With {100, 20}, add(30, 10) gives {30, 10} and {60, 20}; the old run still starts at
            // 100.
            entries_[i + 1].gap_len -= offset + size;
            return true;
        }
        entry->data_len += entry->gap_len - offset;
        entry->gap_len = offset;
    }

    // Swallow following runs that the new octets reach or join.
    const std::size_t end = offset + size;
    while (i + 1 < kEntries && !entries_[i + 1].is_empty() &&
           end >= entry->total() + entries_[i + 1].gap_len) {
        // The swallowed entry's gap counts as data as well, because the new octets cover it.
        entry->data_len += entries_[i + 1].total();
        remove_at(i + 1);
    }

    if (end > entry->total()) {
        const std::size_t excess = end - entry->total();
        entry->data_len += excess;
        // The loop stopped short of the next run, so the excess is smaller than this gap and the
        // subtraction cannot wrap.
        if (i + 1 < kEntries && !entries_[i + 1].is_empty()) entries_[i + 1].gap_len -= excess;
    }
    return true;
}

std::size_t Assembler::remove_front() {
    const AssemblerEntry front = entries_[0];
    if (front.gap_len > 0 || front.is_empty()) return 0;
    remove_at(0);
    return front.data_len;
}

std::optional<std::size_t> Assembler::add_then_remove_front(std::size_t offset, std::size_t size) {
    // Strictly less: with {100, 20}, 40 octets leave {60, 20} and return 40, but 100 octets join
    // the run and must go through add(), which yields 120.
    if (offset == 0 && size < entries_[0].gap_len) {
        entries_[0].gap_len -= size;
        return size;
    }
    if (!add(offset, size)) return std::nullopt;
    return remove_front();
}

AssemblerRanges Assembler::ranges() const {
    AssemblerRanges out;
    std::size_t position = 0;
    for (const AssemblerEntry& entry : entries_) {
        if (entry.is_empty()) break;
        position += entry.gap_len;
        out.ranges_[out.count_++] = {position, position + entry.data_len};
        position += entry.data_len;
    }
    return out;
}

std::string to_string(const Assembler& assembler) {
    std::string out = "[ ";
    for (const AssemblerEntry& entry : assembler.entries()) {
        if (entry.is_empty()) break;
        if (entry.gap_len > 0) out += fmt::format("({})", entry.gap_len);
        if (entry.gap_len > 0 && entry.data_len > 0) out += ' ';
        if (entry.data_len > 0) out += fmt::format("{}", entry.data_len);
        out += ' ';
    }
    out += ']';
    return out;
}

std::ostream& operator<<(std::ostream& os, const Assembler& assembler) { return os << to_string(assembler); }

}  // namespace brindle
