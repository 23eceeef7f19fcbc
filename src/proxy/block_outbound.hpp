// The outbound that refuses a flow: the client stream is closed at once.
#pragma once

#include "proxy/outbound.hpp"

namespace corvanta::proxy {

class BlockOutbound final : public Outbound {
public:
    asio::awaitable<base::Result<void>> handle(std::unique_ptr<ProxyStream> stream,
                                               const proto::TargetAddr& target) const override;
};

}  // namespace corvanta::proxy
