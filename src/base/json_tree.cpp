/*
 * Turns JSON text into an nlohmann::json tree by recursive descent over the tokens of a Reader.
 * read_node consumes one whole value and calls itself for elements and members, while took_closer
 * tells before each of them whether the container has ended. read_tree calls finish() last, so
 * that text after the value is an error. The first error met is returned at once and the partial
 * tree is dropped.
 */
#include "base/json_tree.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"

namespace corvanta::base::json {
namespace {

// Consumes `closer` when it comes next: true then, false before another
// token; an error where the document ends.
Result<bool> took_closer(Reader& r, TokenKind closer) {
    const Token* next = r.peek();
    if (!next) return r.end_error();
    if (next->kind != closer) return false;
    r.advance();
    return true;
}

// Nesting is bounded by the reader (kMaxDepth), so recursion stays shallow.
Result<nlohmann::json> read_node(Reader& r) {
    const Token* t = r.peek();
    if (!t) return r.end_error();
    // Advancing leaves the token where it is: `t` stays readable.
    switch (t->kind) {
        case TokenKind::Null: r.advance(); return nlohmann::json(nullptr);
        case TokenKind::Bool: r.advance(); return nlohmann::json(t->boolean);
        case TokenKind::Unsigned: r.advance(); return nlohmann::json(t->unsigned_value);
        case TokenKind::Signed: r.advance(); return nlohmann::json(t->signed_value);
        case TokenKind::Float: r.advance(); return nlohmann::json(t->float_value);
        // take_text() consumes the token itself, so an advance() here would skip the one after it.
        case TokenKind::String: return nlohmann::json(r.take_text());
        case TokenKind::BeginArray: {
            r.advance();
            auto array = nlohmann::json::array();
            for (;;) {
                CV_TRY_ASSIGN(const bool done, took_closer(r, TokenKind::EndArray));
                if (done) return array;
                CV_TRY_ASSIGN(auto element, read_node(r));
                array.push_back(std::move(element));
            }
        }
        case TokenKind::BeginObject: {
            r.advance();
            auto object = nlohmann::json::object();
            for (;;) {
                CV_TRY_ASSIGN(const bool done, took_closer(r, TokenKind::EndObject));
                if (done) return object;
                // took_closer() returned false, so peek() is not null here. The position must be
                // read before take_text() consumes the key.
                const std::size_t key_end = r.peek()->end;
                std::string key = r.take_text();
                // emplace() below would silently keep the first value of a repeated key, so the
                // repetition has to be caught here.
                if (object.contains(key)) return r.error_at(key_end, fmt::format("duplicate field `{}`", key));
                CV_TRY_ASSIGN(auto member, read_node(r));
                object.emplace(std::move(key), std::move(member));
            }
        }
        case TokenKind::Key:
        case TokenKind::EndObject:
        case TokenKind::EndArray: break;
    }
    // A key or a closing bracket stands where a value must start.
    return r.error_at(t->end, "expected value");
}

}  // namespace

Result<nlohmann::json> read_tree(std::string_view document) {
    Reader r(document);
    CV_TRY_ASSIGN(auto value, read_node(r));
    CV_TRY(r.finish());
    return value;
}

}  // namespace corvanta::base::json
