// Declarative description of a JSON record: its name and its fields in
// declaration order. The strict reader (json_reader.hpp) and the writer
// (json_writer.hpp) both work from the same description, so a record's JSON
// form is stated once, next to the record:
//
//   struct ThemeReq { std::string theme; };
//
//   constexpr auto json_record(base::json::Tag<ThemeReq>) {
//       return base::json::record<ThemeReq>("ThemeReq",
//           base::json::field<&ThemeReq::theme>("theme"));
//   }
//
// `json_record` is found by argument-dependent lookup, so it lives in the
// record's own namespace. The record must be default-constructible. Field
// types: bool, integers (range-checked), double, std::string, std::optional
// of any of them (may be missing or null), std::vector of any of them, and
// other described records.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace corvanta::base::json {

template <class T>
struct Tag {};

// One field: `Member` is a pointer to the data member, `key` its JSON key.
template <auto Member>
struct Field {
    static constexpr auto member = Member;
    std::string_view key;
};

template <auto Member>
constexpr Field<Member> field(std::string_view key) {
    return Field<Member>{key};
}

template <class T, class... Fields>
struct RecordDescription {
    using record_type = T;
    // The record's name as error messages show it ("struct RuleConfig").
    std::string_view name;
    std::tuple<Fields...> fields;
    static constexpr std::size_t size = sizeof...(Fields);
};

template <class T, class... Fields>
constexpr RecordDescription<T, Fields...> record(std::string_view name, Fields... fields) {
    return RecordDescription<T, Fields...>{name, std::tuple<Fields...>{fields...}};
}

template <class T>
concept Described = requires { json_record(Tag<T>{}); };

template <class T>
    requires Described<T>
constexpr auto description() {
    return json_record(Tag<T>{});
}

namespace detail {

template <class M>
struct MemberTraits;
template <class C, class V>
struct MemberTraits<V C::*> {
    using record_type = C;
    using value_type = V;
};

template <auto Member>
using member_value_t = typename MemberTraits<decltype(Member)>::value_type;

}  // namespace detail

}  // namespace corvanta::base::json
