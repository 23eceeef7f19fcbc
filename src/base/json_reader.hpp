// The strict JSON record reader.
//
//   Result<ThemeReq> req = base::json::read<ThemeReq>(body);
//
// One document holds exactly one value; only white space (space, tab, line
// feed, carriage return) may stand before and after it. A described record
// (json_record.hpp) reads from
//   - an object: members in any order, keys compared exactly, unknown keys
//     skipped with their whole value, a repeated known key an error, a missing
//     field an error unless its type is std::optional (then it stays empty);
//   - an array of exactly as many values as the record has fields, in
//     declaration order (an optional field may hold null there).
// Integers must be written without fraction or exponent and must fit their
// type; arrays and objects nest at most 127 levels, skipped values included.
// Errors read like "missing field `outbound` at line 1 column 17".
//
// The parsing itself (nlohmann-json's SAX interface) stays in json_reader.cpp.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace corvanta::base::json {

// Arrays and objects may nest this deep, the outermost counting as the first.
inline constexpr std::size_t kMaxDepth = 127;

enum class TokenKind : std::uint8_t {
    Null,
    Bool,
    Unsigned,  // an integer without sign, fraction or exponent
    Signed,    // an integer with a leading minus sign
    Float,     // any other number
    String,
    Key,
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
};

struct Token {
    TokenKind kind = TokenKind::Null;
    std::size_t end = 0;  // bytes of the document up to and including this token
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string text;  // String and Key
};

// A parsed document as a stream of tokens. A syntax error does not discard
// the tokens before it: the value readers run on them first, so the error
// reported is the first problem in document order.
class Reader {
public:
    explicit Reader(std::string_view document);

    // The next token, or nullptr when the document ended early.
    const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
    void advance() { ++pos_; }
    // Consumes the next token (a String or Key) and hands over its text.
    std::string take_text();
    // Consumes the next token when it is null.
    bool take_null();
    // Consumes one whole value, nested ones included.
    VoidResult skip_value();
    // After the top-level value: the syntax error, if any (trailing text ...).
    VoidResult finish() const;

    // The syntax error that cut the token stream short.
    Error end_error() const;
    // `message` with the position after `offset` bytes of the document.
    Error error_at(std::size_t offset, std::string_view message) const;
    // "invalid type: <what the token is>, expected <expected>".
    Error invalid_type(const Token& token, std::string_view expected) const;

private:
    std::string_view document_;
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    std::optional<Error> syntax_error_;
};

// --- value readers (found by argument-dependent lookup from templates) ---

VoidResult read_value(Reader& r, bool& out);
VoidResult read_value(Reader& r, std::string& out);
VoidResult read_value(Reader& r, double& out);

namespace detail {
Result<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view type_name);
Result<std::int64_t> read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view type_name);
VoidResult begin_list(Reader& r);
Result<bool> next_element(Reader& r);

template <class I>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

struct FieldReader {
    std::string_view key;
    bool optional;  // may be missing from the object form
    VoidResult (*read)(Reader&, void* record);
};

VoidResult read_record(Reader& r, std::string_view name, std::span<const FieldReader> fields, void* record);
}  // namespace detail

template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>)
VoidResult read_value(Reader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
        CV_TRY_ASSIGN(auto v, detail::read_signed(r, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                                  detail::integer_name<I>()));
        out = static_cast<I>(v);
    } else {
        CV_TRY_ASSIGN(auto v, detail::read_unsigned(r, std::numeric_limits<I>::max(), detail::integer_name<I>()));
        out = static_cast<I>(v);
    }
    return {};
}

template <class T>
VoidResult read_value(Reader& r, std::optional<T>& out) {
    if (r.take_null()) {
        out.reset();
        return {};
    }
    T value{};
    CV_TRY(read_value(r, value));
    out = std::move(value);
    return {};
}

template <class T>
VoidResult read_value(Reader& r, std::vector<T>& out) {
    CV_TRY(detail::begin_list(r));
    out.clear();
    for (;;) {
        CV_TRY_ASSIGN(bool more, detail::next_element(r));
        if (!more) return {};
        T value{};
        CV_TRY(read_value(r, value));
        out.push_back(std::move(value));
    }
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <auto Member>
VoidResult read_member(Reader& r, void* record) {
    using C = typename MemberTraits<decltype(Member)>::record_type;
    return read_value(r, static_cast<C*>(record)->*Member);
}

template <auto Member>
constexpr FieldReader field_reader(Field<Member> f) {
    return FieldReader{f.key, IsOptional<member_value_t<Member>>::value, &read_member<Member>};
}

template <class T>
constexpr auto field_readers() {
    constexpr auto desc = description<T>();
    return std::apply([](auto... f) { return std::array<FieldReader, sizeof...(f)>{field_reader(f)...}; },
                      desc.fields);
}

}  // namespace detail

template <class T>
    requires Described<T>
VoidResult read_value(Reader& r, T& out) {
    static constexpr auto readers = detail::field_readers<T>();
    return detail::read_record(r, description<T>().name, readers, &out);
}

// Reads a whole document as one value of type T.
template <class T>
Result<T> read(std::string_view document) {
    Reader r(document);
    T value{};
    CV_TRY(read_value(r, value));
    CV_TRY(r.finish());
    return value;
}

}  // namespace corvanta::base::json
