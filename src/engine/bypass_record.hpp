// The routes through the physical card that one engine run has in place.
// The run's route manager keeps them; the stateless clean-up reads them
// without the manager's lock (which a stuck run may hold), for where routes
// carry no mark of ours (Windows) this record is the only way to find them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::engine {

struct BypassRoute {
    std::string cidr;  // always with "/len"
    std::uint32_t if_index = 0;
    std::string gateway;
    bool operator==(const BypassRoute&) const = default;
};

// Thread-safe; its lock is held only for a copy or a change.
class BypassRecord {
public:
    // Adds the route unless one with its prefix is recorded already.
    void add(BypassRoute route);
    // Forgets the route with this prefix and returns it (nothing when none
    // was recorded).
    std::optional<BypassRoute> remove(std::string_view cidr);
    bool contains(std::string_view cidr) const;
    // The recorded routes, in the order added.
    std::vector<BypassRoute> routes() const;
    // Forgets every route and returns them, in the order added.
    std::vector<BypassRoute> take_all();

private:
    mutable std::mutex mu_;
    std::vector<BypassRoute> routes_;
};

}  // namespace corvanta::engine
