// What a configuration file holds that this program does not read: keys that
// a record does not define, kept with their values as they were written, so
// that a save of the configuration puts them back where they stood instead
// of deleting the user's lines.
#pragma once

#include <algorithm>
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

// A record's unknown keys in the order they were read. The writer puts
// those that followed one same key together, so two lists are the same when
// they hold the same keys after each of the record's keys, in the same order
// there (a saved file read back lists them in the order they are written).
struct UnknownKeys : std::vector<UnknownKey> {
    using std::vector<UnknownKey>::vector;

    bool operator==(const UnknownKeys& o) const {
        if (size() != o.size()) return false;
        const auto by_place = [](const UnknownKeys& keys) {
            std::vector<const UnknownKey*> out;
            for (const auto& k : keys) out.push_back(&k);
            std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->after < b->after; });
            return out;
        };
        const auto mine = by_place(*this);
        const auto theirs = by_place(o);
        for (std::size_t i = 0; i < mine.size(); ++i)
            if (!(*mine[i] == *theirs[i])) return false;
        return true;
    }
};

}  // namespace corvanta::proto
