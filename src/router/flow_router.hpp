// The one operation a holder of rules needs: decide a flow.
#pragma once

#include <string>

#include "proto/model.hpp"

namespace corvanta::router {

struct RouteDecision {
    std::string rule_name;  // "Default" when no rule matched
    std::string outbound;   // the outbound tag the flow takes

    bool operator==(const RouteDecision&) const = default;
};

// Implementations are safe to call from any number of threads at once.
class FlowRouter {
public:
    virtual ~FlowRouter() = default;
    virtual RouteDecision route(const proto::FlowMeta& flow) const = 0;
};

}  // namespace corvanta::router
