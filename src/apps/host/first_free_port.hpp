// The control API of a program that may run beside others (the fallback
// dashboard of `corvanta gui`, `corvanta-gui`): the first port of a range on
// 127.0.0.1 that binds.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "base/service_constants.hpp"

namespace asio {
class io_context;
}

namespace corvanta::apps::host {

// 9090-9109.
inline constexpr std::uint16_t kFirstDashboardPort = base::kApiPort;
inline constexpr std::uint16_t kDashboardPortCount = 20;

// A bound and listening acceptor, opaque so that callers need no Asio headers.
struct BoundListener;

// A listener on 127.0.0.1 and the first port from `first` of the `count`
// ports that binds; the error names the range as first-(first+count).
base::Result<std::shared_ptr<BoundListener>> bind_first_free_port(asio::io_context& io,
                                                                  std::uint16_t first = kFirstDashboardPort,
                                                                  std::uint16_t count = kDashboardPortCount);
std::uint16_t bound_port(const BoundListener& listener);

}  // namespace corvanta::apps::host
