// What one runtime knows of its capture while an engine runs: the adapter
// whose split routes the clean-up deletes and the record of its bypass
// routes, the running capture's routes through the physical card, and the
// physical card itself. The engine publishes and withdraws; clean-up, the
// outbound hot update and the diagnostics read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/bypass_record.hpp"
#include "platform/default_route.hpp"
#include "proxy/physical_interface.hpp"

namespace corvanta::engine {

struct SharedRouteManager;
class LocalProxyListeners;

// The running capture's route manager and the physical default route found
// at start: hot-update routes are recorded (and removed) with the rest, and
// use the card found before the split routes existed.
struct CaptureRoutes {
    std::shared_ptr<SharedRouteManager> manager;
    platform::DefaultRoute physical;
};

// The adapter of the running capture as it was set up: its address with
// the prefix length it got ("10.255.0.2/24") and the MTU it has (the
// configured one, raised to the minimum when below it).
struct AdapterFacts {
    std::string address;
    std::uint16_t mtu = 0;
    bool operator==(const AdapterFacts&) const = default;
};

// A few locks, each held only for a copy or a store: the adapter name and
// the bypass record under one, the routes, the adapter facts and the local
// proxies' listeners under another.
class CaptureStatus {
public:
    // Publishes the physical card to `card` (the runtime's, which its
    // outbounds read); by default to a card of its own.
    CaptureStatus();
    explicit CaptureStatus(std::shared_ptr<proxy::PhysicalCard> card);

    // The adapter of the latest engine run (the default adapter name before
    // one): the clean-up deletes the split routes on this adapter only.
    void set_adapter_name(std::string name);
    std::string adapter_name() const;

    // The bypass record of the latest engine run's route manager: the
    // clean-up deletes these routes where routes carry no mark of ours.
    void set_bypass_record(std::shared_ptr<const BypassRecord> record);
    std::vector<BypassRoute> bypass_routes() const;

    // Published once the adapter's routes are set, withdrawn at the run's
    // clean-up.
    void publish_routes(CaptureRoutes routes);
    void withdraw_routes();
    std::optional<CaptureRoutes> routes() const;

    // Published before capture is reported on, withdrawn with the routes.
    void publish_adapter(AdapterFacts facts);
    void withdraw_adapter();
    std::optional<AdapterFacts> adapter() const;
    // The running capture's proxies on this computer, published with its
    // stack and withdrawn at the run's clean-up: the outbound hot update
    // notes the listeners of new ones there.
    void publish_local_proxies(std::shared_ptr<LocalProxyListeners> proxies);
    void withdraw_local_proxies();
    std::shared_ptr<LocalProxyListeners> local_proxies() const;

    // The card the service's own sockets bind to: published when a run finds
    // the default route, back to 0 (ordinary routing) when the run ends,
    // since the card may have changed by the time sockets are made again.
    void publish_physical_card(std::uint32_t if_index);
    void withdraw_physical_card();
    std::uint32_t physical_card() const;

private:
    mutable std::mutex adapter_mu_;
    std::string adapter_name_;
    std::shared_ptr<const BypassRecord> bypass_record_;  // under adapter_mu_
    mutable std::mutex routes_mu_;
    std::optional<CaptureRoutes> routes_;
    std::optional<AdapterFacts> adapter_;  // under routes_mu_
    std::shared_ptr<LocalProxyListeners> local_proxies_;  // under routes_mu_
    const std::shared_ptr<proxy::PhysicalCard> card_;
};

}  // namespace corvanta::engine
