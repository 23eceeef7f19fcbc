/*
 * Turns a whole JSON document into a flat list of tokens, then lets typed readers walk it. The
 * Reader constructor runs nlohmann's SAX parser over a byte-counting iterator, and the Tokenizer
 * stores each event with the offset where it ended. A syntax error is kept, not thrown, and
 * surfaces when a reader runs out of tokens or in finish, which therefore has to be called after
 * the last read. The readers peek, check kind and range, and advance past what they accept;
 * records are filled through a table of field readers. Offsets become line and column when an
 * error is built.
 */
#include "base/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

namespace corvanta::base::json {
namespace {

// Hands the document to nlohmann's lexer byte by byte and remembers how many
// bytes it has taken, which is what gives every token its position.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The count lives outside the iterator because the parser works on its own copies; through the
    // shared pointer they update one counter, which the Tokenizer reads in its callbacks.
    CountingIterator(const char* base, const char* p, std::size_t* consumed)
        : base_(base), p_(p), consumed_(consumed) {}

    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        *consumed_ = static_cast<std::size_t>(p_ - base_);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

private:
    const char* base_;
    const char* p_;
    std::size_t* consumed_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Quotes a string for an error message. Bytes from 0x80 up pass through unchanged, which keeps
// UTF-8 sequences whole.
std::string rust_debug_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out.push_back(c);
                }
        }
    }
    out += '"';
    return out;
}

// Adjusts fmt's shortest form to the wording of the messages: "1e+30" becomes "1e30", and a whole
// number such as 3 becomes "3.0", so that it does not look like an integer. Infinity and NaN get
// no suffix.
std::string float_text(double v) {
    std::string s = fmt::format("{}", v);
    if (const auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
    if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string describe(const Token& t) {
    switch (t.kind) {
        case TokenKind::Null: return "null";
        case TokenKind::Bool: return fmt::format("boolean `{}`", t.boolean);
        case TokenKind::Unsigned: return fmt::format("integer `{}`", t.unsigned_value);
        case TokenKind::Signed: return fmt::format("integer `{}`", t.signed_value);
        case TokenKind::Float: return fmt::format("floating point `{}`", float_text(t.float_value));
        case TokenKind::String:
        case TokenKind::Key: return "string " + rust_debug_string(t.text);
        case TokenKind::BeginObject:
        case TokenKind::EndObject: return "map";
        case TokenKind::BeginArray:
        case TokenKind::EndArray: return "sequence";
    }
    return "value";
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Collects the document's tokens through nlohmann's SAX interface; enforces
// the nesting limit and turns nlohmann's syntax errors into our wording.
class Tokenizer {
public:
    using json = nlohmann::json;

    // Keeps a view of the document and a reference to the token list, so both must outlive the
    // tokenizer.
    Tokenizer(std::string_view doc, std::vector<Token>& tokens) : doc_(doc), tokens_(tokens) {}

    std::size_t* consumed() { return &consumed_; }
    std::optional<std::pair<std::size_t, std::string>> error;  // offset, message

    // Literals, strings and brackets are complete at their last byte, so the bytes consumed so far
    // are their end; numbers need number_end instead.
    bool null() { return push(TokenKind::Null, consumed_); }
    bool boolean(bool v) {
        Token& t = emplace(TokenKind::Bool, consumed_);
        t.boolean = v;
        return true;
    }
    // nlohmann sends integers without a minus sign to number_unsigned, so a zero arriving here was
    // written "-0".
    bool number_integer(std::int64_t v) {
        // "-0" carries a sign, so it is no unsigned integer: it reads as the float -0.0.
        if (v == 0) return number_float(-0.0, "-0");
        Token& t = emplace(TokenKind::Signed, number_end());
        t.signed_value = v;
        return true;
    }
    bool number_unsigned(std::uint64_t v) {
        Token& t = emplace(TokenKind::Unsigned, number_end());
        t.unsigned_value = v;
        return true;
    }
    // Integers too large for 64 bits also arrive here, as nlohmann falls back to a double:
    // 18446744073709551616 becomes a Float token, and an integer field refuses it by type, not by
    // range.
    bool number_float(double v, const std::string&) {
        Token& t = emplace(TokenKind::Float, number_end());
        t.float_value = v;
        return true;
    }
    bool string(std::string& v) {
        Token& t = emplace(TokenKind::String, consumed_);
        t.text = std::move(v);
        return true;
    }
    bool binary(json::binary_t&) { return false; }  // JSON text has no binary values
    bool key(std::string& v) {
        Token& t = emplace(TokenKind::Key, consumed_);
        t.text = std::move(v);
        return true;
    }
    bool start_object(std::size_t) { return open(TokenKind::BeginObject, '}'); }
    bool end_object() { return close(TokenKind::EndObject); }
    bool start_array(std::size_t) { return open(TokenKind::BeginArray, ']'); }
    bool end_array() { return close(TokenKind::EndArray); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // At the end of input nlohmann counts the failed read as well, which can put the position
        // one past the document.
        position = std::min(position, doc_.size());
        error = {position, syntax_message(position, ex)};
        return false;
    }

private:
    bool push(TokenKind kind, std::size_t end) {
        emplace(kind, end);
        return true;
    }
    // The returned reference is good until the next token is added, since the vector may then
    // reallocate; callers fill it in at once.
    Token& emplace(TokenKind kind, std::size_t end) {
        Token& t = tokens_.emplace_back();
        t.kind = kind;
        t.end = end;
        return t;
    }
    bool open(TokenKind kind, char closer) {
        // Tested before the push, so kMaxDepth open containers are accepted and the next opening
        // bracket is the error, placed just after that bracket. Returning false stops the parser.
        if (closers_.size() >= kMaxDepth) {
            error = {consumed_, "recursion limit exceeded"};
            return false;
        }
        closers_.push_back(closer);
        return push(kind, consumed_);
    }
    bool close(TokenKind kind) {
        if (!closers_.empty()) closers_.pop_back();
        return push(kind, consumed_);
    }

    // The lexer reads one byte past a number to see where it ends, unless the
    // document ends there (then the last byte is the number's last digit).
    std::size_t number_end() const {
        // In "[12,3]" the lexer has taken four bytes, comma included, when it reports 12, so the
        // number ends at 3. For "12" alone both bytes are digits and the end is 2; for "12" and a
        // newline the last byte is no digit and the end is 2 again.
        if (consumed_ < doc_.size()) return consumed_ - 1;
        if (consumed_ > 0 && !is_digit(doc_[consumed_ - 1])) return consumed_ - 1;
        return consumed_;
    }

    // A number literal straight after a number ("01"): one malformed number.
    bool number_follows_number() const {
        if (tokens_.empty()) return false;
        const Token& last = tokens_.back();
        if (last.kind != TokenKind::Unsigned && last.kind != TokenKind::Signed && last.kind != TokenKind::Float)
            return false;
        // In "012" the zero ends at 1, where another digit stands. In "01" the byte read ahead is
        // the document's last and a digit, so number_end returned 2, the document's size; the
        // first test covers that. In "0 1" a space follows, and the text counts as trailing
        // characters.
        return last.end >= doc_.size() || is_digit(doc_[last.end]);
    }

    // serde_json's wording for nlohmann's syntax errors. nlohmann words them
    // "... - unexpected <token>; expected <what>" or
    // "... - <lexer error>; last read: '<text>'[; expected <what>]".
    std::string syntax_message(std::size_t position, const nlohmann::detail::exception& ex) const {
        // 406 is nlohmann's id for a number too large for a double, such as 1e999.
        if (ex.id == 406) return "number out of range";
        std::string_view detail = ex.what();
        if (const auto dash = detail.find(" - "); dash != std::string_view::npos) detail.remove_prefix(dash + 3);
        std::string_view unexpected, expected;
        // Searched from the end because the quoted "last read" text comes earlier and may contain
        // the same words.
        if (const auto exp = detail.rfind("; expected "); exp != std::string_view::npos) {
            expected = detail.substr(exp + 11);
        }
        if (detail.starts_with("unexpected ")) {
            // Without a ';' the count stays huge and substr takes the rest of the text.
            unexpected = detail.substr(11, detail.find(';') - 11);
        }

        // End of input goes first: "[1" also expects ']', and would otherwise be reported as a
        // missing comma or bracket.
        if (unexpected == "end of input") {
            if (expected == "']'") return "EOF while parsing a list";
            if (expected == "'}'" || expected == "':'" || expected == "string literal")
                return "EOF while parsing an object";
            return "EOF while parsing a value";
        }
        // Has to precede the next test, since "01" at top level also fails with "end of input"
        // expected.
        if (unexpected == "number literal" && number_follows_number()) return "invalid number";
        if (expected == "end of input") return "trailing characters";
        if (contains(detail, "missing closing quote")) return "EOF while parsing a string";
        if (contains(detail, "control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
        if (contains(detail, "forbidden character after backslash") || contains(detail, "must be followed by 4 hex digits"))
            return "invalid escape";
        // The narrower surrogate test comes before the general one, which would match this message
        // too.
        if (contains(detail, "surrogate U+D800..U+DBFF must be followed")) return "lone leading surrogate in hex escape";
        if (contains(detail, "surrogate") || contains(detail, "ill-formed UTF-8")) return "invalid unicode code point";
        if (expected == "':'") return "expected `:`";
        if (expected == "']'") return "expected `,` or `]`";
        if (expected == "'}'") return "expected `,` or `}`";
        // An empty object is accepted before a key is required, so a '}' in place of a key means a
        // comma came before it, as in {"a":1,}.
        if (expected == "string literal") return unexpected == "'}'" ? "trailing comma" : "key must be a string";
        // Inside an array this is "[1,]". With no array innermost, as in {"a":] or a lone "]", it
        // falls through to "expected value".
        if (unexpected == "']'" && !closers_.empty() && closers_.back() == ']') return "trailing comma";
        if (contains(detail, "invalid number") || contains(detail, "expected digit")) return "invalid number";
        if (contains(detail, "invalid literal")) {
            // The lexer stopped on the first byte that does not fit; the
            // literal it tried begins after the last non-letter before it.
            std::size_t start = position > 0 ? position - 1 : 0;
            while (start > 0 && std::isalpha(static_cast<unsigned char>(doc_[start - 1]))) --start;
            // In "[nulx]" the walk back from the x ends at the n, which gives "expected ident"; in
            // "[abc]" it starts at the a and gives "expected value".
            const char c = start < doc_.size() ? doc_[start] : '\0';
            return (c == 't' || c == 'f' || c == 'n') ? "expected ident" : "expected value";
        }
        // Anything nlohmann words its own way: not a JSON value there.
        return "expected value";
    }

    std::string_view doc_;
    std::vector<Token>& tokens_;
    // Bytes handed to the lexer so far, including the one it reads ahead after a number.
    std::size_t consumed_ = 0;
    // The closing bracket each open container waits for, innermost last; its size is the nesting
    // depth.
    std::vector<char> closers_;
};

}  // namespace

// Tokenizes everything at once and does not throw on malformed JSON. Tokens read before a syntax
// error are kept, so a wrong type earlier in the document is reported ahead of the syntax error
// behind it.
Reader::Reader(std::string_view document) : document_(document) {
    // nlohmann's lexer skips a byte-order mark; JSON does not allow one. No
    // JSON text starts with the byte 0xEF at all.
    if (document.starts_with('\xEF')) {
        syntax_error_ = error_at(1, "expected value");
        return;
    }
    Tokenizer tok(document, tokens_);
    const char* b = document.data();
    const char* e = b + document.size();
    try {
        // Both iterators share the counter, but the parser advances just the first. The two flags
        // make text after the value an error and keep comments from being accepted.
        nlohmann::json::sax_parse(CountingIterator(b, b, tok.consumed()), CountingIterator(b, e, tok.consumed()), &tok,
                                  nlohmann::json::input_format_t::json, true, false);
    } catch (const nlohmann::json::exception& ex) {
        // A message the tokenizer has already recorded takes precedence over the exception's own
        // text.
        if (!tok.error) tok.error = {*tok.consumed(), ex.what()};
    }
    if (tok.error) {
        syntax_error_ = error_at(tok.error->first, tok.error->second);
    } else if (const auto nul = document.find('\0'); nul != std::string_view::npos) {
        // nlohmann's lexer takes a NUL byte for the end of input, so a value
        // followed by a NUL and anything at all would read. A NUL inside a
        // string is refused by the lexer, so one that gets here follows the
        // value.
        syntax_error_ = error_at(nul + 1, "trailing characters");
    }
}

// Does no checking itself: the caller must have peeked and found a token with text. The text is
// moved out before advancing because `pos_` still has to name that token.
std::string Reader::take_text() {
    std::string text = std::move(tokens_[pos_].text);
    advance();
    return text;
}

// At the end of the tokens this is false as well, so the read that follows reports the error.
bool Reader::take_null() {
    const Token* t = peek();
    if (t && t->kind == TokenKind::Null) {
        advance();
        return true;
    }
    return false;
}

// Must start on a value, not on a closing bracket, as the unsigned depth would wrap. A scalar
// leaves depth at 0 and the loop ends after one token; for {"a":[1]} the depth runs 1, 1, 2, 2, 1,
// 0 and the closing brace is the last token taken.
VoidResult Reader::skip_value() {
    std::size_t depth = 0;
    do {
        const Token* t = peek();
        if (!t) return end_error();
        switch (t->kind) {
            case TokenKind::BeginObject:
            case TokenKind::BeginArray: ++depth; break;
            case TokenKind::EndObject:
            case TokenKind::EndArray: --depth; break;
            default: break;
        }
        advance();
    } while (depth > 0);
    return {};
}

VoidResult Reader::finish() const {
    if (syntax_error_) return *syntax_error_;
    // The document itself was well formed, but the caller stopped before its end.
    if (const Token* t = peek()) return error_at(t->end, "trailing characters");
    return {};
}

// A stored syntax error is the usual reason the tokens ran out, so it is preferred to the generic
// message.
Error Reader::end_error() const {
    if (syntax_error_) return *syntax_error_;
    return error_at(document_.size(), "EOF while parsing a value");
}

Error Reader::error_at(std::size_t offset, std::string_view message) const {
    offset = std::min(offset, document_.size());
    const std::string_view before = document_.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t nl = before.rfind('\n');
    const std::size_t column = nl == std::string_view::npos ? offset : offset - nl - 1;
    return Error(fmt::format("{} at line {} column {}", message, line, column));
}

Error Reader::invalid_type(const Token& token, std::string_view expected) const {
    return error_at(token.end, fmt::format("invalid type: {}, expected {}", describe(token), expected));
}

// As in the other overloads, `out` is written and the token consumed on success alone; a failure
// leaves both as they were.
VoidResult read_value(Reader& r, bool& out) {
    const Token* t = r.peek();
    if (!t) return r.end_error();
    if (t->kind != TokenKind::Bool) return r.invalid_type(*t, "a boolean");
    out = t->boolean;
    r.advance();
    return {};
}

VoidResult read_value(Reader& r, std::string& out) {
    const Token* t = r.peek();
    if (!t) return r.end_error();
    if (t->kind != TokenKind::String) return r.invalid_type(*t, "a string");
    out = r.take_text();
    return {};
}

VoidResult read_value(Reader& r, double& out) {
    const Token* t = r.peek();
    if (!t) return r.end_error();
    switch (t->kind) {
        // Integers are accepted for a double field, but beyond 2^53 they may be rounded:
        // 9007199254740993 reads as 9007199254740992.
        case TokenKind::Unsigned: out = static_cast<double>(t->unsigned_value); break;
        case TokenKind::Signed: out = static_cast<double>(t->signed_value); break;
        case TokenKind::Float: out = t->float_value; break;
        default: return r.invalid_type(*t, "f64");
    }
    r.advance();
    return {};
}

namespace detail {

Result<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view type_name) {
    const Token* t = r.peek();
    if (!t) return r.end_error();
    // A Signed token is below zero, since "-0" became a float, so it is out of range for every
    // unsigned type: a wrong value, not a wrong type.
    if (t->kind == TokenKind::Signed) {
        return r.error_at(t->end, fmt::format("invalid value: integer `{}`, expected {}", t->signed_value, type_name));
    }
    if (t->kind != TokenKind::Unsigned) return r.invalid_type(*t, type_name);
    if (t->unsigned_value > max) {
        return r.error_at(t->end, fmt::format("invalid value: integer `{}`, expected {}", t->unsigned_value, type_name));
    }
    const std::uint64_t v = t->unsigned_value;
    r.advance();
    return v;
}

Result<std::int64_t> read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view type_name) {
    const Token* t = r.peek();
    if (!t) return r.end_error();
    std::int64_t v = 0;
    if (t->kind == TokenKind::Unsigned) {
        // Compared as unsigned, so values above the int64 range are refused before the cast below
        // could change them. `max` must not be negative, or its own cast would turn it into a huge
        // limit.
        if (t->unsigned_value > static_cast<std::uint64_t>(max)) {
            return r.error_at(t->end,
                              fmt::format("invalid value: integer `{}`, expected {}", t->unsigned_value, type_name));
        }
        v = static_cast<std::int64_t>(t->unsigned_value);
    } else if (t->kind == TokenKind::Signed) {
        if (t->signed_value < min || t->signed_value > max) {
            return r.error_at(t->end,
                              fmt::format("invalid value: integer `{}`, expected {}", t->signed_value, type_name));
        }
        v = t->signed_value;
    } else {
        return r.invalid_type(*t, type_name);
    }
    r.advance();
    return v;
}

VoidResult begin_list(Reader& r) {
    const Token* t = r.peek();
    if (!t) return r.end_error();
    if (t->kind != TokenKind::BeginArray) return r.invalid_type(*t, "a sequence");
    r.advance();
    return {};
}

// Call after begin_list and before each element. True leaves the element in place, and the caller
// must read or skip it or the next call sees it again. False means the closing bracket has been
// consumed and the list is done.
Result<bool> next_element(Reader& r) {
    const Token* t = r.peek();
    if (!t) return r.end_error();
    if (t->kind == TokenKind::EndArray) {
        r.advance();
        return false;
    }
    return true;
}

namespace {

std::string length_expectation(std::string_view name, std::size_t n) {
    return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

// Fills `record` in document order as keys turn up, so an error can leave it partly filled. The
// caller has already checked for the opening brace.
VoidResult read_object(Reader& r, std::span<const FieldReader> fields, void* record) {
    r.advance();  // '{'
    std::vector<bool> seen(fields.size(), false);
    std::size_t end = 0;
    for (;;) {
        const Token* t = r.peek();
        if (!t) return r.end_error();
        if (t->kind == TokenKind::EndObject) {
            end = t->end;
            r.advance();
            break;
        }
        // The reference stays usable after advancing, because the tokens remain in the reader's
        // list.
        const Token& key = *t;
        r.advance();
        const auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldReader& f) { return f.key == key.text; });
        if (it == fields.end()) {
            // The whole value goes, nested containers included. Unknown keys are not tracked, so
            // repeating one is no error.
            CV_TRY(r.skip_value());
            continue;
        }
        const auto index = static_cast<std::size_t>(it - fields.begin());
        // Refused before the second value is read, so the record still holds the first.
        if (seen[index]) return r.error_at(key.end, fmt::format("duplicate field `{}`", key.text));
        seen[index] = true;
        CV_TRY(it->read(r, record));
    }
    // Reported just after the closing brace, for the first missing field in table order. An absent
    // optional field leaves its part of the record untouched.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && !fields[i].optional) return r.error_at(end, fmt::format("missing field `{}`", fields[i].key));
    }
    return {};
}

// Elements are matched to fields by position, so the table's order is part of the accepted format.
// The optional flag is not consulted: an array shorter than the table is an error.
VoidResult read_array(Reader& r, std::string_view name, std::span<const FieldReader> fields, void* record) {
    r.advance();  // '['
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Token* t = r.peek();
        if (!t) return r.end_error();
        if (t->kind == TokenKind::EndArray) {
            return r.error_at(t->end,
                              fmt::format("invalid length {}, expected {}", i, length_expectation(name, fields.size())));
        }
        CV_TRY(fields[i].read(r, record));
    }
    // Surplus elements are skipped but counted, so the message can give the full length: five
    // elements for three fields report "invalid length 5".
    std::size_t count = fields.size();
    for (;;) {
        const Token* t = r.peek();
        if (!t) return r.end_error();
        if (t->kind == TokenKind::EndArray) {
            r.advance();
            if (count == fields.size()) return {};
            return r.error_at(t->end,
                              fmt::format("invalid length {}, expected {}", count, length_expectation(name, fields.size())));
        }
        CV_TRY(r.skip_value());
        ++count;
    }
}

}  // namespace

// Accepts a record as an object or as an array. `record` is untyped and goes straight to the field
// readers, so it must point to the type the table was made for.
VoidResult read_record(Reader& r, std::string_view name, std::span<const FieldReader> fields, void* record) {
    const Token* t = r.peek();
    if (!t) return r.end_error();
    if (t->kind == TokenKind::BeginObject) return read_object(r, fields, record);
    if (t->kind == TokenKind::BeginArray) return read_array(r, name, fields, record);
    return r.invalid_type(*t, fmt::format("struct {}", name));
}

}  // namespace detail
}  // namespace corvanta::base::json
