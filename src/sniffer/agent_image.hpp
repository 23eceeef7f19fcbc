// corvanta-agent as the process lookup sees it: a relay of ours, which
// connects on behalf of its clients.
#pragma once

#include "proto/model.hpp"

namespace corvanta::sniffer {

// Whether a process's image is corvanta-agent: its file name, any case,
// with or without ".exe", also when the file was replaced.
bool is_agent_image(const proto::ProcessInfo& process);

}  // namespace corvanta::sniffer
