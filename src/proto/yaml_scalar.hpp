// How a YAML scalar resolves to a type, and which texts the writer must quote.
//
// Resolution follows the YAML 1.2 core schema for plain (unquoted, untagged)
// scalars: the null forms (empty, ~, null, Null, NULL), the six boolean
// spellings, decimal/octal/hexadecimal integers and the float forms. Quoted
// scalars and scalars tagged !!str (or the non-specific "!") are strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::proto::yaml {

enum class ScalarType { Null, Bool, Int, Float, String };

// The type a plain scalar resolves to.
ScalarType resolve_plain(std::string_view text);

// The value of a plain boolean, if `text` is one of the six spellings.
std::optional<bool> parse_bool(std::string_view text);

// An integer scalar: sign and magnitude, the magnitude saturated at
// UINT64_MAX (only the range check of the caller looks at it).
struct IntValue {
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
};
std::optional<IntValue> parse_int(std::string_view text);

// True when a text written as a plain scalar could read back as anything but
// that same string, here or in another YAML 1.1/1.2 reader (yes/no/on/off,
// sexagesimal and binary numbers, the merge key, ...). The emitter still
// decides on its own when syntax forbids the plain style.
bool plain_is_ambiguous(std::string_view text);

// True when the text holds characters that the writer only puts in
// double-quoted form: line breaks, tabs and other control or non-printable
// characters, a byte order mark, or leading/trailing blanks.
bool needs_double_quotes(std::string_view text);

}  // namespace corvanta::proto::yaml
