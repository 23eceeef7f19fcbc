// Writing JSON text without nlohmann-json in the header, for files that only
// write (the control API's route files: nlohmann costs each of them about two
// seconds of compile time).
//
// The text is byte for byte what json_writer.hpp's dump() writes for the same
// value: compact, members in the order written, texts that are not valid
// UTF-8 written with U+FFFD, not-finite numbers as null. An object whose
// members come out in ascending key order as a generic nlohmann::json is
// written here with its keys in that order.
//
//   base::json::TextWriter body;
//   body.begin_object().key("success").value(true).key("theme").value(theme).end_object();
//   std::string text = body.take();
//
//   std::string status = base::json::text(status_record);  // a described record
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_record.hpp"

namespace corvanta::base::json {

class TextWriter {
public:
    TextWriter& begin_object();
    TextWriter& end_object();
    TextWriter& begin_array();
    TextWriter& end_array();
    // The key of the next member of the innermost object.
    TextWriter& key(std::string_view key);

    TextWriter& null();
    TextWriter& value(bool v);
    TextWriter& value(double v);
    TextWriter& value(std::string_view v);
    TextWriter& value(const char* v) { return value(std::string_view(v)); }
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    TextWriter& value(I v) {
        if constexpr (std::signed_integral<I>) return signed_value(v);
        else return unsigned_value(v);
    }

    // The text written so far; the writer starts over empty.
    std::string take();

private:
    TextWriter& signed_value(std::int64_t v);
    TextWriter& unsigned_value(std::uint64_t v);
    // Writes the comma that separates this value from the one before it.
    void separate();
    // Writes one value, or opens or closes an object or array.
    TextWriter& scalar(std::string_view json);
    TextWriter& open(char bracket);
    TextWriter& close(char bracket);

    std::string out_;
    // One entry per open object or array: whether it has a member yet.
    std::vector<bool> has_member_;
    bool after_key_ = false;
};

namespace text_detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;
}  // namespace text_detail

// Writes a described record (json_record.hpp) as an object with its members
// in declaration order, an empty optional as null, a vector as an array.
template <class T>
void put(TextWriter& out, const T& value) {
    if constexpr (Described<T>) {
        out.begin_object();
        constexpr auto desc = description<T>();
        std::apply([&](auto... f) { ((out.key(f.key), put(out, value.*(decltype(f)::member))), ...); }, desc.fields);
        out.end_object();
    } else if constexpr (text_detail::is_optional<T>) {
        if (value) put(out, *value);
        else out.null();
    } else if constexpr (text_detail::is_vector<T>) {
        out.begin_array();
        for (const auto& v : value) put(out, v);
        out.end_array();
    } else {
        out.value(value);
    }
}

// The compact text of a record.
template <class T>
std::string text(const T& value) {
    TextWriter out;
    put(out, value);
    return out.take();
}

}  // namespace corvanta::base::json
