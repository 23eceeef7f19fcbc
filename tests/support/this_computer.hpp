// For tests whose peers (echo servers, DNS and proxy stand-ins) only
// loopback can host, while the relays under test refuse this computer as a
// target: while a LoopbackPeersAreRemote lives, loopback addresses count as
// another computer's. Every other address keeps the real test, and the
// refusal itself is tested without it. Header only: the test links
// corvanta_proxy.
#pragma once

#include <memory>

#include "proxy/own_host.hpp"

namespace corvanta::testing {

class LoopbackPeersAreRemote {
public:
    LoopbackPeersAreRemote() : saved_(proxy::this_computer_slot().load()) {
        auto real = saved_;
        proxy::this_computer_slot().store(std::make_shared<const proxy::ThisComputerTest>(
            [real](const base::IpAddr& a) { return !a.is_loopback() && (*real)(a); }));
    }
    ~LoopbackPeersAreRemote() { proxy::this_computer_slot().store(saved_); }
    LoopbackPeersAreRemote(const LoopbackPeersAreRemote&) = delete;
    LoopbackPeersAreRemote& operator=(const LoopbackPeersAreRemote&) = delete;

private:
    std::shared_ptr<const proxy::ThisComputerTest> saved_;
};

}  // namespace corvanta::testing
