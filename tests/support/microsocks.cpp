// The microsocks peer (a Linux program started as a child process): apart from
// the in-process peers so that builds without child processes leave it out.
#include "support/loopback.hpp"
#include "support/loopback_peers.hpp"

namespace corvanta::testing {

Microsocks::Microsocks(std::vector<std::string> extra_args) : port_(free_loopback_port()) {
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    program_ = std::make_unique<BackgroundProgram>(std::move(args));
    ready_ = program_->started() && wait_until_listening(port_);
}

}  // namespace corvanta::testing
