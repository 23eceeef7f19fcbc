/*
 * Keeps the facts of a running capture as values that are copied in and copied out under a mutex,
 * so a reader works on its own copy while a publisher replaces the original. No method here takes
 * both mutexes, so they need no order between them. The physical card's index bypasses both and
 * goes straight to the shared card object.
 */
#include "engine/capture_status.hpp"

#include "engine/route_manager.hpp"
#include "proto/config.hpp"

namespace corvanta::engine {

CaptureStatus::CaptureStatus() : CaptureStatus(std::make_shared<proxy::PhysicalCard>()) {}

// The card must not be null: the three physical card methods dereference it without a check.
CaptureStatus::CaptureStatus(std::shared_ptr<proxy::PhysicalCard> card)
    : adapter_name_(proto::TunConfig{}.name), card_(std::move(card)) {}

void CaptureStatus::set_adapter_name(std::string name) {
    std::lock_guard g(adapter_mu_);
    adapter_name_ = std::move(name);
}

std::string CaptureStatus::adapter_name() const {
    std::lock_guard g(adapter_mu_);
    return adapter_name_;
}

void CaptureStatus::set_bypass_record(std::shared_ptr<const BypassRecord> record) {
    std::lock_guard g(adapter_mu_);
    bypass_record_ = std::move(record);
}

// Only the pointer is copied under the lock. The copy keeps the record alive if a new run replaces
// it meanwhile, and the record's own work then runs without adapter_mu_ held. Before any record is
// set the list is empty.
std::vector<BypassRoute> CaptureStatus::bypass_routes() const {
    std::shared_ptr<const BypassRecord> record;
    {
        std::lock_guard g(adapter_mu_);
        record = bypass_record_;
    }
    return record ? record->routes() : std::vector<BypassRoute>{};
}

void CaptureStatus::publish_routes(CaptureRoutes routes) {
    std::lock_guard g(routes_mu_);
    routes_ = std::move(routes);
}

void CaptureStatus::withdraw_routes() {
    std::optional<CaptureRoutes> old;
    {
        std::lock_guard g(routes_mu_);
        old.swap(routes_);
    }
    // The manager (if this was its last holder) is released outside the lock.
}

// The copy shares ownership of the manager, so a caller can go on using it after withdraw_routes
// has run.
std::optional<CaptureRoutes> CaptureStatus::routes() const {
    std::lock_guard g(routes_mu_);
    return routes_;
}

void CaptureStatus::publish_adapter(AdapterFacts facts) {
    std::lock_guard g(routes_mu_);
    adapter_ = std::move(facts);
}

void CaptureStatus::withdraw_adapter() {
    std::lock_guard g(routes_mu_);
    adapter_.reset();
}

std::optional<AdapterFacts> CaptureStatus::adapter() const {
    std::lock_guard g(routes_mu_);
    return adapter_;
}

void CaptureStatus::publish_local_proxies(std::shared_ptr<LocalProxyListeners> proxies) {
    std::lock_guard g(routes_mu_);
    local_proxies_ = std::move(proxies);
}

void CaptureStatus::withdraw_local_proxies() { publish_local_proxies(nullptr); }

std::shared_ptr<LocalProxyListeners> CaptureStatus::local_proxies() const {
    std::lock_guard g(routes_mu_);
    return local_proxies_;
}

// The index itself lives with the outbounds, which bind their sockets to it
// also in the agent, a program without an engine or a runtime.
void CaptureStatus::publish_physical_card(std::uint32_t if_index) { card_->set_index(if_index); }
void CaptureStatus::withdraw_physical_card() { card_->set_index(0); }
std::uint32_t CaptureStatus::physical_card() const { return card_->index(); }

}  // namespace corvanta::engine
