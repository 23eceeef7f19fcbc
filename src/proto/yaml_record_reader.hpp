// Reading configuration records from a YAML document's events: mappings with
// known keys, lists, texts and numbers, and the outbound and rule lists that
// both configuration files ("config.yaml" and the agent's file) hold.
//
// The reader walks libyaml's events (yaml_events.hpp) rather than a node
// tree because the files' rules depend on how a value was written: a key with
// no value reads as an empty record or list, while ~ / null is absent or an
// error, and outside `protocol` any scalar is a text while inside it numbers
// and booleans keep their type. Every error names the offending key, value or
// expected form, and the place in the document.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"
#include "base/result.hpp"
#include "proto/config.hpp"
#include "proto/unknown_keys.hpp"
#include "proto/yaml_events.hpp"

namespace corvanta::proto::yaml {

// A key followed by no value: an empty, unquoted, untagged scalar.
bool is_nothing(const Event& e);
// A scalar event as a node.
YamlNode scalar_node(const Event& e);
// No value, or one of the YAML null forms.
bool is_null(const Event& e);

// A key that a record does not define, skipped with its value: where it
// stood (the path of the mapping, "rules", "[2]"; empty at the top level),
// the key and its place.
struct SkippedKey {
    std::vector<std::string> path;
    std::string key;
    Mark mark;
};

class RecordReader {
public:
    explicit RecordReader(const Document& doc) : cur_(doc) {}

    // From now on every skipped key is appended to `out` (which must outlive
    // the reading).
    void note_skipped(std::vector<SkippedKey>* out) { skipped_ = out; }

    // The keys of one mapping that occurred (a bit per key, in key order)
    // and where the mapping began.
    struct Seen {
        unsigned bits = 0;
        Mark mark;
    };

    // Reads a mapping with the given keys; `field(k)` reads the value of key
    // number k (errors inside it name the key). Unknown keys are passed over
    // with their values, whatever their shape: appended to `keep` when it is
    // given (read_node), skipped otherwise; a known key seen twice is an
    // error at its second occurrence; a key that is not a scalar is a type
    // error expecting "field identifier". A node with no value at all counts
    // as an empty mapping; anything else but a mapping is a type error
    // expecting `expectation` ("struct TunConfig").
    template <class F>
    base::Result<Seen> read_record(std::string_view expectation, std::span<const std::string_view> keys, F&& field,
                                   UnknownKeys* keep = nullptr);

    // The node at the current place as written, aliases expanded. Its
    // collections may nest only as deep as the document itself may, counted
    // from the root: it is written back at the place it was read from.
    base::Result<YamlNode> read_node();

    // The first key of `required` (a bit per key) that did not occur, in
    // key order, as a "missing field" error.
    base::Result<void> require(const Seen& seen, std::span<const std::string_view> keys, unsigned required) const;

    // Any scalar as text (no value gives "").
    base::Result<std::string> read_text();
    // A text, or nothing for no value and the null forms.
    base::Result<std::optional<std::string>> read_optional_text();
    // An unquoted YAML integer from 0 to 65535.
    base::Result<std::uint16_t> read_u16();
    // An unquoted YAML integer from `minimum` to 2^64-1; a value below
    // `minimum` fails as "invalid value: integer `N`, expected <expected>".
    base::Result<std::uint64_t> read_u64(std::uint64_t minimum, std::string_view expected);
    base::Result<bool> read_bool();
    base::Result<base::SocketAddr> read_socket_addr();

    // A list: no value gives an empty list; otherwise a sequence whose
    // elements `element()` reads one by one (errors name the index).
    template <class F>
    base::Result<void> read_list(F&& element);
    base::Result<void> read_texts(std::vector<std::string>& out);

    // The `outbounds` and `rules` lists, replacing `out`.
    base::Result<void> read_outbounds(std::vector<OutboundConfig>& out);
    base::Result<void> read_rules(std::vector<RuleConfig>& out);

private:
    base::Error fail(Mark m, std::string_view msg) const;
    base::Error invalid_type(const Event& e, std::string_view expected) const;

    base::Result<void> read_optional_texts(std::optional<std::vector<std::string>>& out);
    // Nothing for no value or a null form; otherwise what `read()` gives.
    template <class Read>
    base::Result<std::optional<std::string>> read_unless_null(Read read);
    base::Result<std::string> read_typed_string();
    base::Result<std::optional<std::string>> read_optional_typed_string();
    base::Result<int> read_variant();
    base::Result<void> read_protocol(OutboundProtocol& p);
    base::Result<void> read_protocol_mapping(OutboundProtocol& p);
    base::Result<void> keep_protocol_entries(UnknownKeys& keep);
    base::Result<YamlNode> read_node_within(std::size_t depth_left);
    base::Result<void> read_protocol_sequence(OutboundProtocol& p);

    Cursor cur_;
    std::vector<std::string> path_;
    std::vector<SkippedKey>* skipped_ = nullptr;
};

template <class F>
base::Result<RecordReader::Seen> RecordReader::read_record(std::string_view expectation,
                                                           std::span<const std::string_view> keys, F&& field,
                                                           UnknownKeys* keep) {
    CV_TRY_ASSIGN(const Event* start, cur_.next());
    Seen seen{0, start->mark};
    // The record's own key that the next unknown one follows.
    std::string_view after;
    if (is_nothing(*start)) return seen;
    if (start->kind != EventKind::MappingStart) return invalid_type(*start, expectation);
    for (;;) {
        CV_TRY_ASSIGN(const Event* key, cur_.next());
        if (key->kind == EventKind::MappingEnd) return seen;
        if (key->kind != EventKind::Scalar) return invalid_type(*key, "field identifier");
        int k = 0;
        for (auto name : keys) {
            if (name == key->value) break;
            ++k;
        }
        if (k == int(keys.size())) {
            if (skipped_) skipped_->push_back(SkippedKey{path_, key->value, key->mark});
            if (!keep) {
                cur_.skip();
                continue;
            }
            UnknownKey entry{scalar_node(*key), {}, std::string(after)};
            path_.push_back(key->value);
            CV_TRY_ASSIGN(entry.value, read_node());
            path_.pop_back();
            keep->push_back(std::move(entry));
            continue;
        }
        if (seen.bits & (1u << k)) return fail(key->mark, "duplicate field `" + key->value + "`");
        seen.bits |= 1u << k;
        after = keys[k];
        path_.push_back(key->value);
        CV_TRY(field(k));
        path_.pop_back();
    }
}

template <class Read>
base::Result<std::optional<std::string>> RecordReader::read_unless_null(Read read) {
    CV_TRY_ASSIGN(const Event* e, cur_.peek());
    if (is_null(*e)) {
        (void)cur_.next();
        return std::optional<std::string>();
    }
    CV_TRY_ASSIGN(auto text, read());
    return std::optional<std::string>(std::move(text));
}

template <class F>
base::Result<void> RecordReader::read_list(F&& element) {
    CV_TRY_ASSIGN(const Event* e, cur_.next());
    if (is_nothing(*e)) return {};
    if (e->kind != EventKind::SequenceStart) return invalid_type(*e, "a sequence");
    for (std::size_t i = 0;; ++i) {
        CV_TRY_ASSIGN(const Event* p, cur_.peek());
        if (p->kind == EventKind::SequenceEnd) {
            (void)cur_.next();
            return {};
        }
        // Appended, not `"[" + text + "]"`: see SocketHandle::to_string.
        std::string index = "[";
        index += std::to_string(i);
        index += ']';
        path_.push_back(std::move(index));
        CV_TRY(element());
        path_.pop_back();
    }
}

}  // namespace corvanta::proto::yaml
