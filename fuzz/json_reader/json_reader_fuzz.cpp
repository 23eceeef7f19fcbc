// Any input either reads as the record or fails with a positioned message;
// whatever reads must write back to a text that reads to an equal record.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace fz {

using corvanta::base::json::field;
using corvanta::base::json::record;
using corvanta::base::json::Tag;

// Reads the same input as four unrelated targets: a nested record, its inner record alone, a
// record of doubles and a bare array of strings. The json_record overloads tie JSON keys to
// members, and check uses them in both directions: read, write, read again, compare. Input that is
// refused ends the check normally once its message has been examined; a broken promise aborts,
// which the fuzzer records as a crash.
struct Item {
    std::string name;
    // Equality tells an absent list from an empty one, so the written text has to keep that
    // difference.
    std::optional<std::vector<std::string>> tags;
    std::uint16_t port = 0;
    bool operator==(const Item&) const = default;
};

// Tag<Item> brings namespace fz into argument-dependent lookup, so an unqualified call finds this
// overload as long as it stays in Item's namespace.
constexpr auto json_record(Tag<Item>) {
    return record<Item>("Item", field<&Item::name>("name"), field<&Item::tags>("tags"), field<&Item::port>("port"));
}

struct Doc {
    std::optional<std::uint64_t> index;
    Item item;
    std::vector<Item> more;
    std::int32_t delta = 0;
    bool flag = false;
    bool operator==(const Doc&) const = default;
};

constexpr auto json_record(Tag<Doc>) {
    return record<Doc>("Doc", field<&Doc::index>("index"), field<&Doc::item>("item"), field<&Doc::more>("more"),
                       field<&Doc::delta>("delta"), field<&Doc::flag>("flag"));
}

// Doubles are compared exactly, so the writer must give enough digits to restore the same value. A
// NaN is unequal to itself and would abort in check.
struct Measure {
    double value = 0;
    std::optional<double> other;
    bool operator==(const Measure&) const = default;
};

constexpr auto json_record(Tag<Measure>) {
    return record<Measure>("Measure", field<&Measure::value>("value"), field<&Measure::other>("other"));
}

template <class T>
void check(std::string_view text) {
    auto got = corvanta::base::json::read<T>(text);
    if (!got) {
        // Every message is positioned and in our wording, never nlohmann's.
        const std::string& m = got.error().message();
        // Prefixes only, as the rest of a message varies: "trailing c" accepts both "trailing
        // comma" and "trailing characters". A new kind of message needs an entry here, or the
        // first input that triggers it aborts.
        static constexpr std::string_view kStarts[] = {
            "invalid type: ", "invalid value: ", "invalid length ", "missing field `", "duplicate field `",
            "EOF while parsing ", "expected ", "trailing c", "key must be a string", "invalid number",
            "number out of range", "invalid escape", "invalid unicode code point", "lone leading surrogate",
            "control character", "recursion limit exceeded"};
        bool known = false;
        for (std::string_view start : kStarts) known = known || m.starts_with(start);
        if (!known || m.find(" at line ") == std::string::npos) std::abort();
        return;
    }
    const std::string written = corvanta::base::json::write(*got);
    auto again = corvanta::base::json::read<T>(written);
    if (!again) std::abort();
    // Records are compared, not texts, because the input may differ from the written form in
    // spacing or key order and still mean the same.
    if (!(*again == *got)) std::abort();
}

}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fz::check<fz::Doc>(text);
    fz::check<fz::Item>(text);
    fz::check<fz::Measure>(text);
    fz::check<std::vector<std::string>>(text);
    return 0;
}
