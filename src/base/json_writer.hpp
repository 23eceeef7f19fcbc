// Writing records as JSON. Include only where JSON is written: it pulls in
// nlohmann-json.
//
// Convention: a described record (json_record.hpp) is written as an
// nlohmann::ordered_json object with its members in declaration order and an
// empty optional as null; a generic object that a caller assembles key by key
// is an nlohmann::json, whose members come out in ascending key order. Both
// are written compactly with `dump`:
//
//   std::string body = base::json::write(settings);          // a record
//   nlohmann::json reply{{"success", true}, {"message", m}};  // generic
//   std::string text = base::json::dump(reply);
#pragma once

#include <cmath>
#include <concepts>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"

namespace corvanta::base::json {

// Compact text (no white space); texts that are not valid UTF-8 are written
// with U+FFFD instead of failing.
std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);

template <class T>
nlohmann::ordered_json to_value(const T& value);

namespace detail {
template <class T>
struct IsOptionalW : std::false_type {};
template <class T>
struct IsOptionalW<std::optional<T>> : std::true_type {};
template <class T>
struct IsVectorW : std::false_type {};
template <class T, class A>
struct IsVectorW<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <class T>
nlohmann::ordered_json to_value(const T& value) {
    if constexpr (Described<T>) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        constexpr auto desc = description<T>();
        std::apply([&](auto... f) { ((out[std::string(f.key)] = to_value(value.*(decltype(f)::member))), ...); },
                   desc.fields);
        return out;
    } else if constexpr (detail::IsOptionalW<T>::value) {
        return value ? to_value(*value) : nlohmann::ordered_json(nullptr);
    } else if constexpr (detail::IsVectorW<T>::value) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& v : value) out.push_back(to_value(v));
        return out;
    } else if constexpr (std::floating_point<T>) {
        // Not-finite numbers have no JSON form.
        return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
    } else {
        return nlohmann::ordered_json(value);
    }
}

// The compact text of a record.
template <class T>
std::string write(const T& value) {
    return dump(to_value(value));
}

}  // namespace corvanta::base::json
