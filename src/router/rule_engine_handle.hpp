// The rule engine that an engine and the control API share, named without
// the rule engine's header: whoever holds another copy of the handle may
// replace the engine inside as a whole.
#pragma once

#include <memory>

namespace corvanta::base {
template <class T>
class SnapshotSlot;
}

namespace corvanta::router {

class RuleEngine;
using RuleEngineHandle = std::shared_ptr<base::SnapshotSlot<RuleEngine>>;

}  // namespace corvanta::router
