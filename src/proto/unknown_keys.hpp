// What a configuration file holds that this program does not read: keys that
// a record does not define, kept with their values as they were written, so
// that a save of the configuration puts them back where they stood instead
// of deleting the user's lines.
#pragma once

#include <string>
#include <vector>

#include "proto/yaml_scalar.hpp"

namespace corvanta::proto {

// A YAML node as written: a scalar (its text, whether it stood without
// quotes, its explicit tag) or a collection (a sequence's elements; a
// mapping's keys and values alternating; written in flow style, [a, b], or
// in block style). Aliases are expanded.
struct YamlNode {
    enum class Kind { scalar, sequence, mapping };
    Kind kind = Kind::scalar;
    std::string text;
    bool plain = true;
    bool flow = false;
    std::string tag;  // "" when none was written
    std::vector<YamlNode> items;

    // A plain scalar that reads as a number, a boolean or null: quoting it
    // would change its meaning.
    bool typed() const { return plain && tag.empty() && yaml::resolve_plain(text) != yaml::ScalarType::String; }
    // The same value as written: a plain scalar that reads as a string is
    // the same as its quoted form (the writer must quote one that holds a
    // tab, say), while a plain 1 is a number and a quoted '1' a string.
    // Every spelling of null is one value (the writer spells an empty one
    // "~" where it may not stand empty).
    bool operator==(const YamlNode& o) const {
        if (kind != o.kind || tag != o.tag || items != o.items) return false;
        if (kind != Kind::scalar) return text == o.text && flow == o.flow;
        if (typed() != o.typed()) return false;
        return text == o.text || (typed() && null() && o.null());
    }

private:
    bool null() const { return yaml::resolve_plain(text) == yaml::ScalarType::Null; }
};

// One entry of a record's mapping that the record does not define, and the
// record's own key it followed in the file ("" when it came before every one
// of them): the writer puts it back after that key.
struct UnknownKey {
    YamlNode key;
    YamlNode value;
    std::string after;

    bool operator==(const UnknownKey&) const = default;
};

using UnknownKeys = std::vector<UnknownKey>;

}  // namespace corvanta::proto
