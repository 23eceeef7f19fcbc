/*
 * Loads, compiles and saves the configuration, putting a built-in value in place of a failed load
 * or compile.
 */
#include "control/state/config_store.hpp"

#include "control/state/default_config.hpp"
#include "router/rule_engine.hpp"

namespace corvanta::control {

proto::CorvantaConfig load_config_or_default(proto::ConfigFile& file) {
    auto loaded = file.load();
    if (loaded) return std::move(loaded).value();
    return builtin_default_config();
}

std::shared_ptr<const router::RuleEngine> build_rule_engine(const proto::CorvantaConfig& config) {
    auto engine = router::RuleEngine::for_config(config);
    if (engine) return std::move(engine).value();
    // value() relies on an empty rule list compiling. The default is then direct, even if the
    // first outbound is another.
    return router::RuleEngine::create({}, "direct").value();
}

base::VoidResult save_config(proto::ConfigFile& file, const proto::CorvantaConfig& config) {
    return file.save(config);
}

}  // namespace corvanta::control
