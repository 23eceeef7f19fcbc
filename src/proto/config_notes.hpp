// What a configuration reads without an error but most likely not as its
// author meant: a key that the reader does not know (in a rule, a misspelt
// `aplications` makes the rule skipped: it matches nothing), and rules that
// can never match because a rule without criteria stands before them. The
// file still loads; these are warnings, logged wherever a configuration file
// is loaded or reloaded and by `test-rule`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "proto/config.hpp"

namespace corvanta::proto {

namespace yaml {
struct SkippedKey;
}

// CorvantaConfig::from_yaml, appending each skipped key to `skipped` when
// it is given.
base::Result<CorvantaConfig> read_config_yaml(std::string_view text, std::vector<yaml::SkippedKey>* skipped);

// One text per note about `config` as read_config_yaml read it, with the
// keys it skipped, in the order of the document: skipped keys first (with
// the rule's name, or the section, and the line), then the rules that never
// match.
std::vector<std::string> config_notes(const CorvantaConfig& config, const std::vector<yaml::SkippedKey>& skipped);

// The first key of rule number `index` (counted from 0) that the reader
// does not know, as `text` holds it (its line included); nothing when the
// text does not read or that rule has none.
std::optional<yaml::SkippedKey> unknown_key_of_rule(std::string_view text, std::size_t index);

// Each note as a warning on the logger of `log_target`.
void warn_config_notes(const CorvantaConfig& config, const std::vector<yaml::SkippedKey>& skipped,
                       std::string_view log_target);

}  // namespace corvanta::proto
