// The order in which process lists are shown.
#pragma once

#include <vector>

#include "proto/model.hpp"

namespace corvanta::sniffer {

// Stable sort by the full Unicode lower-case form of the name, compared byte
// by byte as UTF-8 (a name that is a prefix of another comes first).
void sort_by_lowercase_name(std::vector<proto::ProcessInfo>& list);

}  // namespace corvanta::sniffer
