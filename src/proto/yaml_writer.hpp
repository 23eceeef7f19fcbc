// A block-style YAML document written through libyaml's emitter into a text.
//
// Texts are quoted when a plain scalar would read back as something else
// (null, a boolean, a number) or when they hold characters that only the
// double-quoted form carries safely; everything else is left to the emitter,
// which picks plain or single-quoted style by syntax. A block sequence that
// is a mapping's value stands indented under its key ("rules:\n  - name:"),
// as people write it, so that an entry copied from a hand-written file fits
// a written one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "proto/unknown_keys.hpp"

namespace corvanta::proto::yaml {

class Writer {
public:
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void begin_mapping();
    void end_mapping();
    void begin_sequence();
    void end_sequence();
    // A mapping key (the record's own key names).
    void key(std::string_view name);
    // A text value, quoted where needed so that it reads back unchanged.
    void text(std::string_view value);
    // A value written as it stands, unquoted: null, true, 1500.
    void plain(std::string_view value);
    // A node kept as it was read (a key or a value): its scalars plain or
    // quoted, its collections in flow or block style, tagged as they were,
    // where the text allows.
    // An empty plain scalar (null) stands empty where syntax lets it; in a
    // flow collection or as a key it is written "~".
    void node(const YamlNode& value) { node(value, true); }
    // The same, for a key kept as it was read.
    void key(const YamlNode& name) { node(name, false); }

    // Ends the document and returns its text, or the emitter's first failure.
    base::Result<std::string> finish();

private:
    void node(const YamlNode& value, bool may_stand_empty);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::proto::yaml
