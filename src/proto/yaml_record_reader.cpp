/*
 * Turns a document's events into records, texts, numbers and raw nodes by moving one cursor that
 * all the read methods share. A read method starts with the cursor at the first event of its value
 * and, on success, leaves it just past that value, so calls must follow document order.
 * read_record and read_list push the current key or index onto path_ around each value, and fail
 * joins that path and a mark into the error text. An error returns at once without restoring the
 * cursor or path_, so reading cannot be resumed after one. Only the mapping form of `protocol`
 * moves the cursor back, to read its entries twice.
 */
#include "proto/yaml_record_reader.hpp"

#include <array>

#include <fmt/format.h>

#include "proto/yaml_scalar.hpp"

namespace corvanta::proto::yaml {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// A scalar that YAML reads as a string (quoted, or tagged !!str / "!", or a
// plain scalar that is no null, boolean or number).
bool is_string_scalar(const Event& e) {
    if (e.kind != EventKind::Scalar) return false;
    // Quotes settle the matter before any tag, and the tag before the text: '42' and !!str 42 are
    // strings, while a bare 42 goes on to resolve_plain.
    if (!e.plain || e.tag == kStrTag || e.tag == "!") return true;
    return resolve_plain(e.value) == ScalarType::String;
}

// Guards the number and boolean readers: only these scalars may have their text interpreted, so a
// quoted '80' never becomes a port.
bool is_plain_typed(const Event& e) {
    return e.kind == EventKind::Scalar && e.plain && e.tag != kStrTag && e.tag != "!";
}

// What was found, in the words of an "invalid type" error.
std::string found(const Event& e) {
    switch (e.kind) {
        case EventKind::SequenceStart: return "sequence";
        case EventKind::MappingStart: return "map";
        case EventKind::Scalar: break;
        default: return "end of a collection";
    }
    // Uses the same test as the typed readers, so the message agrees with the refusal: 80 is
    // reported as integer `80`, but '80' as string "80".
    if (is_plain_typed(e)) {
        switch (resolve_plain(e.value)) {
            case ScalarType::Null: return "unit value";
            case ScalarType::Bool: return fmt::format("boolean `{}`", e.value);
            case ScalarType::Int: return fmt::format("integer `{}`", e.value);
            case ScalarType::Float: return fmt::format("floating point `{}`", e.value);
            case ScalarType::String: break;
        }
    }
    return fmt::format("string \"{}\"", e.value);
}

// The index is the variant number that read_variant returns and make_protocol switches on. The
// `variant < 2` tests rely on the two variants without proxy settings coming first.
constexpr std::array<std::string_view, 4> kVariants = {"Direct", "Block", "Socks5", "Http"};

// Each record's keys in key order: the order of writing and of the search
// for missing required keys.
constexpr std::string_view kOutboundKeys[] = {"tag", "protocol"};
// A key's position is both the k that the field lambda switches on and its bit in Seen, so a
// change of order must be carried into read_rules and its required mask.
constexpr std::string_view kRuleKeys[] = {"name", "applications", "target_ips", "domains", "ports", "outbound"};
// `type` was read by the first pass over the mapping and is passed over here.
constexpr std::string_view kProxyKeys[] = {"server", "port", "username", "password", "type"};

OutboundProtocol make_protocol(int variant, ProxyServer proxy) {
    switch (variant) {
        case 0: return OutboundProtocol::direct();
        case 1: return OutboundProtocol::block();
        case 2: return OutboundProtocol::socks5(std::move(proxy));
        default: return OutboundProtocol::http(std::move(proxy));
    }
}

}  // namespace

// All conditions matter: '' fails on plain, a bare !!str on the tag, and ~ on its text. That is
// why `rules:` reads as an empty list while `rules: ~` is a type error.
bool is_nothing(const Event& e) {
    return e.kind == EventKind::Scalar && e.plain && e.value.empty() && e.tag.empty();
}

YamlNode scalar_node(const Event& e) {
    YamlNode n;
    n.text = e.value;
    n.plain = e.plain;
    n.tag = e.tag;
    return n;
}

bool is_null(const Event& e) {
    if (e.kind != EventKind::Scalar || !e.plain) return false;
    // A tag other than !!null takes the null meaning away, so !!str ~ stays a text.
    if (!e.tag.empty() && e.tag != kNullTag) return false;
    return resolve_plain(e.value) == ScalarType::Null;
}

// Joins path_ with dots, except before an index: "rules", "[2]", "name" give "rules[2].name: "
// ahead of the message. At the top level path_ is empty and there is no prefix.
Error RecordReader::fail(Mark m, std::string_view msg) const {
    std::string where;
    for (const auto& seg : path_) {
        if (!where.empty() && !seg.starts_with('[')) where += '.';
        where += seg;
    }
    if (!where.empty()) where += ": ";
    return Error(fmt::format("{}{}{}", where, msg, describe(m)));
}

Error RecordReader::invalid_type(const Event& e, std::string_view expected) const {
    return fail(e.mark, fmt::format("invalid type: {}, expected {}", found(e), expected));
}

Result<void> RecordReader::require(const Seen& seen, std::span<const std::string_view> keys,
                                   unsigned required) const {
    // Bit k in both masks stands for keys[k]. For a rule with only `name`, required 0b100001
    // against bits 0b000001 fails at k = 5, `outbound`. The error carries the mapping's start, as
    // an absent key has no place of its own.
    for (std::size_t k = 0; k < keys.size(); ++k)
        if ((required & (1u << k)) && !(seen.bits & (1u << k)))
            return fail(seen.mark, fmt::format("missing field `{}`", keys[k]));
    return {};
}

Result<std::string> RecordReader::read_text() {
    CV_TRY_ASSIGN(const Event* e, cur_.next());
    // Quotes, tags and types are not looked at, so 42 and ~ come back as "42" and "~". Where null
    // means absent, read_unless_null has to test for it first.
    if (e->kind != EventKind::Scalar) return invalid_type(*e, "a string");
    return e->value;
}

Result<std::optional<std::string>> RecordReader::read_optional_text() {
    return read_unless_null([this] { return read_text(); });
}

Result<YamlNode> RecordReader::read_node() {
    // The mapping being read and each step of the path into it hold one
    // level each.
    const std::size_t held = path_.size();
    // For an unknown key in the third rule, path_ is "rules", "[2]" and the key: three steps for
    // the root mapping, the list and the rule, which leaves 125 of the 128 levels.
    return read_node_within(held < kMaxNesting ? kMaxNesting - held : 0);
}

Result<YamlNode> RecordReader::read_node_within(std::size_t depth_left) {
    CV_TRY_ASSIGN(const Event* e, cur_.next());
    // Scalars return ahead of the depth test, so they are still accepted when no level is left.
    if (e->kind == EventKind::Scalar) return scalar_node(*e);
    if (e->kind != EventKind::SequenceStart && e->kind != EventKind::MappingStart)
        return fail(e->mark, "unexpected end of a collection");
    // Aliases can nest a node deeper than the document itself does.
    if (depth_left == 0) return fail(e->mark, fmt::format("collections nested deeper than {}", kMaxNesting));
    YamlNode n;
    n.kind = e->kind == EventKind::SequenceStart ? YamlNode::Kind::sequence : YamlNode::Kind::mapping;
    n.flow = e->flow;
    n.tag = e->tag;
    for (;;) {
        CV_TRY_ASSIGN(const Event* p, cur_.peek());
        if (p->kind == EventKind::SequenceEnd || p->kind == EventKind::MappingEnd) {
            (void)cur_.next();
            return n;
        }
        // A mapping's keys and values land in `items` by turns: {a: 1, b: 2} gives four items.
        // Passing one level less bounds the recursion, even through aliases.
        CV_TRY_ASSIGN(auto item, read_node_within(depth_left - 1));
        n.items.push_back(std::move(item));
    }
}

Result<void> RecordReader::read_texts(std::vector<std::string>& out) {
    out.clear();
    return read_list([&]() -> Result<void> {
        CV_TRY_ASSIGN(auto t, read_text());
        out.push_back(std::move(t));
        return {};
    });
}

// A rule's optional list: no value or a null form is absent.
Result<void> RecordReader::read_optional_texts(std::optional<std::vector<std::string>>& out) {
    // Only a peek, because read_texts must still find the sequence's opening event. `domains:`
    // gives no list at all, whereas `domains: []` gives a list that is present but empty.
    CV_TRY_ASSIGN(const Event* e, cur_.peek());
    if (is_null(*e)) {
        (void)cur_.next();
        out.reset();
        return {};
    }
    out.emplace();
    return read_texts(*out);
}

Result<std::uint16_t> RecordReader::read_u16() {
    CV_TRY_ASSIGN(const Event* e, cur_.next());
    if (!is_plain_typed(*e) || resolve_plain(e->value) != ScalarType::Int) return invalid_type(*e, "u16");
    auto v = parse_int(e->value);
    // A minus sign is refused only with a nonzero magnitude. 65536 is an invalid value here, while
    // '80' or 1.5 has already failed above as an invalid type.
    if (!v || v->overflow || (v->negative && v->magnitude != 0) || v->magnitude > 65535)
        return fail(e->mark, fmt::format("invalid value: integer `{}`, expected u16", e->value));
    return static_cast<std::uint16_t>(v->magnitude);
}

Result<std::uint64_t> RecordReader::read_u64(std::uint64_t minimum, std::string_view expected) {
    CV_TRY_ASSIGN(const Event* e, cur_.next());
    if (!is_plain_typed(*e) || resolve_plain(e->value) != ScalarType::Int) return invalid_type(*e, "u64");
    auto v = parse_int(e->value);
    if (!v || v->overflow || (v->negative && v->magnitude != 0))
        return fail(e->mark, fmt::format("invalid value: integer `{}`, expected u64", e->value));
    // Separate from the range test so that the caller's wording is used: with a minimum of 1, 0
    // reports `expected`, but -1 reports "expected u64".
    if (v->magnitude < minimum)
        return fail(e->mark, fmt::format("invalid value: integer `{}`, expected {}", e->value, expected));
    return v->magnitude;
}

Result<bool> RecordReader::read_bool() {
    CV_TRY_ASSIGN(const Event* e, cur_.next());
    if (is_plain_typed(*e))
        if (auto b = parse_bool(e->value)) return *b;
    return invalid_type(*e, "a boolean");
}

Result<base::SocketAddr> RecordReader::read_socket_addr() {
    CV_TRY_ASSIGN(const Event* e, cur_.next());
    if (e->kind != EventKind::Scalar) return invalid_type(*e, "a socket address");
    auto a = base::SocketAddr::parse(e->value);
    if (!a)
        return fail(e->mark, fmt::format("invalid socket address \"{}\": expected an IPv4 address, a colon "
                                         "and the port, or an IPv6 address in brackets, a colon and the port",
                                         e->value));
    return *a;
}

// Inside `protocol`: a value that YAML types as a string.
Result<std::string> RecordReader::read_typed_string() {
    CV_TRY_ASSIGN(const Event* e, cur_.next());
    // Stricter than read_text: a password of digits such as 12345 is refused as an integer unless
    // it is quoted or tagged !!str.
    if (!is_string_scalar(*e)) return invalid_type(*e, "a string");
    return e->value;
}

Result<std::optional<std::string>> RecordReader::read_optional_typed_string() {
    return read_unless_null([this] { return read_typed_string(); });
}

Result<void> RecordReader::read_outbounds(std::vector<OutboundConfig>& out) {
    // Cleared first, then filled as elements succeed, so after an error `out` holds the elements
    // before the failing one.
    out.clear();
    return read_list([&]() -> Result<void> {
        OutboundConfig o;
        CV_TRY_ASSIGN(auto seen, read_record("struct OutboundConfig", kOutboundKeys, [&](int k) -> Result<void> {
            if (k == 0) {
                CV_TRY_ASSIGN(o.tag, read_text());
                return {};
            }
            return read_protocol(o.protocol);
        }, &o.unknown));
        // Must run even for an element with no value: read_record takes that as an empty mapping
        // with no bits set, and it fails here on `tag`.
        CV_TRY(require(seen, kOutboundKeys, 0b11));
        out.push_back(std::move(o));
        return {};
    });
}

Result<void> RecordReader::read_rules(std::vector<RuleConfig>& out) {
    out.clear();
    return read_list([&]() -> Result<void> {
        RuleConfig r;
        CV_TRY_ASSIGN(auto seen, read_record("struct RuleConfig", kRuleKeys, [&](int k) -> Result<void> {
            switch (k) {
                case 0: { CV_TRY_ASSIGN(r.name, read_text()); return {}; }
                case 1: return read_optional_texts(r.applications);
                case 2: return read_optional_texts(r.target_ips);
                case 3: return read_optional_texts(r.domains);
                case 4: return read_optional_texts(r.ports);
                default: { CV_TRY_ASSIGN(r.outbound, read_text()); return {}; }
            }
        }, &r.unknown));
        // Bits 0 and 5, `name` and `outbound`; the four lists between them may be left out.
        CV_TRY(require(seen, kRuleKeys, 0b100001));
        out.push_back(std::move(r));
        return {};
    });
}

// The variant named by a `type` value (or the sequence form's first
// element): 0 Direct, 1 Block, 2 Socks5, 3 Http.
Result<int> RecordReader::read_variant() {
    CV_TRY_ASSIGN(const Event* e, cur_.next());
    if (e->kind != EventKind::Scalar) return invalid_type(*e, "variant identifier");
    // The match is exact and ignores quoting: "Socks5" gives 2, while socks5 is an unknown
    // variant.
    for (int i = 0; i < int(kVariants.size()); ++i)
        if (kVariants[i] == e->value) return i;
    return fail(e->mark,
                fmt::format("unknown variant `{}`, expected one of `Direct`, `Block`, `Socks5`, `Http`", e->value));
}

Result<void> RecordReader::read_protocol(OutboundProtocol& p) {
    CV_TRY_ASSIGN(const Event* e, cur_.peek());
    // `protocol:` with no value is reported as lacking `type`, whereas `protocol: ~` falls through
    // to the type error below.
    if (is_nothing(*e)) {
        (void)cur_.next();
        return fail(e->mark, "missing field `type`");
    }
    if (e->kind == EventKind::MappingStart) return read_protocol_mapping(p);
    if (e->kind == EventKind::SequenceStart) return read_protocol_sequence(p);
    (void)cur_.next();
    return invalid_type(*e, "internally tagged enum OutboundProtocol");
}

// Mapping form: `type` may stand anywhere, so a first pass finds it and a
// second pass reads the variant's keys.
Result<void> RecordReader::read_protocol_mapping(OutboundProtocol& p) {
    // A copy of the whole cursor, including its frames and replay counts, so assigning it back
    // rewinds alias expansion together with the position.
    const Cursor start = cur_;
    CV_TRY_ASSIGN(const Event* open, cur_.next());
    const Mark mark = open->mark;
    int variant = -1;
    for (;;) {
        CV_TRY_ASSIGN(const Event* key, cur_.peek());
        if (key->kind == EventKind::MappingEnd) {
            (void)cur_.next();
            break;
        }
        // Entries other than `type` are only collected here; the
        // variant decides later what they must be (Direct and Block
        // ignore them, whatever their keys).
        if (key->kind != EventKind::Scalar || key->value != "type") {
            // One skip for the key, which may itself be a collection, and one for its value.
            cur_.skip();
            cur_.skip();
            continue;
        }
        (void)cur_.next();
        if (variant >= 0) return fail(key->mark, "duplicate field `type`");
        CV_TRY_ASSIGN(variant, read_variant());
    }
    if (variant < 0) return fail(mark, "missing field `type`");
    if (variant < 2) {
        // Read again from the start, keeping what the first pass passed over.
        cur_ = start;
        UnknownKeys ignored;
        CV_TRY(keep_protocol_entries(ignored));
        // `unknown` is set after this assignment, which replaces all of `p` and would otherwise
        // discard the kept entries.
        p = make_protocol(variant, {});
        p.unknown = std::move(ignored);
        return {};
    }

    // Back in front of the opening event, which read_record consumes itself.
    cur_ = start;
    ProxyServer proxy;
    UnknownKeys unknown;
    CV_TRY_ASSIGN(auto seen, read_record("internally tagged enum OutboundProtocol", kProxyKeys,
                                         [&](int k) -> Result<void> {
                                             switch (k) {
                                                 case 0: { CV_TRY_ASSIGN(proxy.server, read_typed_string()); return {}; }
                                                 case 1: { CV_TRY_ASSIGN(proxy.port, read_u16()); return {}; }
                                                 case 2: { CV_TRY_ASSIGN(proxy.username, read_optional_typed_string()); return {}; }
                                                 case 3: { CV_TRY_ASSIGN(proxy.password, read_optional_typed_string()); return {}; }
                                                 // `type` is listed in kProxyKeys so that it lands
                                                 // here instead of among the unknown keys.
                                                 default: cur_.skip(); return {};
                                             }
                                         }, &unknown));
    CV_TRY(require(seen, kProxyKeys, 0b11));
    p = make_protocol(variant, std::move(proxy));
    p.unknown = std::move(unknown);
    return {};
}

// The entries of a Direct or Block mapping other than `type`, which the
// variant ignores, as written.
Result<void> RecordReader::keep_protocol_entries(UnknownKeys& keep) {
    (void)cur_.next();
    // Stays empty until `type` has been passed: in {a: 1, type: Direct, b: 2}, `a` is kept with ""
    // and `b` with "type". Unlike read_record, this loop adds nothing to skipped_.
    std::string after;
    for (;;) {
        CV_TRY_ASSIGN(const Event* key, cur_.peek());
        if (key->kind == EventKind::MappingEnd) {
            (void)cur_.next();
            return {};
        }
        if (key->kind == EventKind::Scalar && key->value == "type") {
            (void)cur_.next();
            cur_.skip();
            after = "type";
            continue;
        }
        // Pushed before the key is read, since read_node counts path_ for its depth limit; "?"
        // stands in for a key that has no single text.
        path_.push_back(key->kind == EventKind::Scalar ? key->value : "?");
        UnknownKey entry;
        entry.after = after;
        CV_TRY_ASSIGN(entry.key, read_node());
        CV_TRY_ASSIGN(entry.value, read_node());
        path_.pop_back();
        keep.push_back(std::move(entry));
    }
}

// Sequence form: the variant name, then for Socks5 and Http exactly
// server, port, username, password.
Result<void> RecordReader::read_protocol_sequence(OutboundProtocol& p) {
    CV_TRY_ASSIGN(const Event* open, cur_.next());
    const Mark mark = open->mark;
    CV_TRY_ASSIGN(const Event* first, cur_.peek());
    // Tested before read_variant, which would report the closing event as a wrong type.
    if (first->kind == EventKind::SequenceEnd) return fail(mark, "missing field `type`");
    CV_TRY_ASSIGN(int variant, read_variant());
    const std::string expected =
        variant < 2 ? fmt::format("unit variant OutboundProtocol::{} with no further elements", kVariants[variant])
                    : fmt::format("struct variant OutboundProtocol::{} with 4 elements", kVariants[variant]);
    ProxyServer proxy;
    // Counts the elements after the variant name. Username and password must be present in this
    // form, though either may be null.
    const std::size_t wanted = variant < 2 ? 0 : 4;
    std::size_t count = 0;
    for (;; ++count) {
        CV_TRY_ASSIGN(const Event* e, cur_.peek());
        if (e->kind == EventKind::SequenceEnd) break;
        // Surplus elements are passed over but still counted, so [Direct, 1, 2] fails with
        // "invalid length 2".
        if (count >= wanted) {
            cur_.skip();
            continue;
        }
        static constexpr std::string_view names[] = {"server", "port", "username", "password"};
        path_.push_back(std::string(names[count]));
        switch (count) {
            case 0: { CV_TRY_ASSIGN(proxy.server, read_typed_string()); break; }
            case 1: { CV_TRY_ASSIGN(proxy.port, read_u16()); break; }
            case 2: { CV_TRY_ASSIGN(proxy.username, read_optional_typed_string()); break; }
            default: { CV_TRY_ASSIGN(proxy.password, read_optional_typed_string()); break; }
        }
        path_.pop_back();
    }
    (void)cur_.next();
    if (count != wanted) return fail(mark, fmt::format("invalid length {}, expected {}", count, expected));
    // `p` is assigned only once the length is right; for Direct and Block the untouched `proxy` is
    // ignored.
    p = make_protocol(variant, std::move(proxy));
    return {};
}

}  // namespace corvanta::proto::yaml
