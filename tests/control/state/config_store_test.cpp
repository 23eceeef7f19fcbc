// Loading the API's configuration (or the built-in default), compiling its
// rules and saving it back.
#include <gtest/gtest.h>

#include "base/snapshot_slot.hpp"
#include "control/api_server.hpp"
#include "control/state/config_apply.hpp"
#include "control/state/config_store.hpp"
#include "control/state/default_config.hpp"
#include "engine/runtime.hpp"
#include "fakes/fake_process_sniffer.hpp"
#include "proto/config_file.hpp"
#include "proxy/dispatcher.hpp"
#include "router/rule_engine.hpp"
#include "support/outbound_configs.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

using testing::socks;

// The default must hold up without a file behind it: it compiles into a rule engine, and loading
// leaves the disk as it was.
TEST(ConfigStore, MissingFileGivesTheBuiltinDefaultAndCreatesNothing) {
    testing::TempFolder dir;
    proto::ConfigFile file(dir.path() / "config.yaml");
    auto config = load_config_or_default(file);
    EXPECT_EQ(config, builtin_default_config());
    EXPECT_EQ(build_rule_engine(config)->default_outbound(), "local-socks");
    EXPECT_FALSE(std::filesystem::exists(file.path()));

    ASSERT_EQ(config.rules.size(), 4u);
    EXPECT_EQ(config.rules[1].name, "Edge 浏览器走本地 SOCKS5 代理");
    EXPECT_FALSE(config.rules[1].target_ips.has_value()) << "lists the table does not name are absent";
    EXPECT_EQ(config.rules[3].name, "Default");
    EXPECT_FALSE(config.rules[3].applications.has_value());
}

TEST(ConfigStore, UnloadableFileGivesTheDefaultAndIsKeptAsBadOnFirstSave) {
    testing::TempFolder dir;
    const std::string broken = "tun: {}\ndns: {}\noutbounds: []\n";  // no rules key
    dir.write("config.yaml", broken);
    proto::ConfigFile file(dir.path() / "config.yaml");
    auto config = load_config_or_default(file);
    EXPECT_EQ(config, builtin_default_config()) << "not a merge";
    // Loading only reads; the broken text is still in place until the first save.
    EXPECT_EQ(dir.read("config.yaml"), broken);

    ASSERT_TRUE(save_config(file, config));
    // The save puts the new configuration under the real name, so the user's broken text survives
    // only in this copy.
    EXPECT_EQ(dir.read("config.yaml.bad"), broken);
    auto reloaded = proto::load_config_file(file.path());
    ASSERT_TRUE(reloaded) << reloaded.error().report();
    // Saving and loading must be exact inverses here: a field lost on the way through the YAML
    // would show up as a difference.
    EXPECT_EQ(*reloaded, config);
    EXPECT_EQ(reloaded->tun.bypass_subnets,
              (std::vector<std::string>{"127.0.0.0/8", "10.0.0.0/8", "192.168.0.0/16"}));
}

TEST(ConfigStore, FailedSaveIsReportedAndLeavesTheFile) {
    testing::TempFolder dir;
    dir.write("config.yaml", "old");
    // Only the file loses its write permission, not the folder. A save that renamed a new file
    // over it would still get through, and the two checks below would catch that.
    std::filesystem::permissions(dir.path() / "config.yaml", std::filesystem::perms::owner_read);
    proto::ConfigFile file(dir.path() / "config.yaml");
    EXPECT_FALSE(save_config(file, builtin_default_config()));
    EXPECT_EQ(dir.read("config.yaml"), "old");
}

TEST(ConfigStore, RuleEngineDefaultIsTheFirstOutbound) {
    proto::CorvantaConfig config = builtin_default_config();
    config.outbounds = {socks("proxy-a", 1080), socks("proxy-b", 1080)};
    EXPECT_EQ(build_rule_engine(config)->default_outbound(), "proxy-a");
    // With no outbounds left the engine falls back to the tag "direct" and still keeps every rule,
    // so emptying the list does not lose the user's rules.
    config.outbounds.clear();
    auto engine = build_rule_engine(config);
    EXPECT_EQ(engine->default_outbound(), "direct");
    EXPECT_EQ(engine->rules().size(), config.rules.size());
}

// A caller's order is all that runs, and a failed save stops no later step.
TEST(ConfigApply, OnlyTheListedStepsRunAndEveryOneRuns) {
    using enum ApplyStep;
    // The order and read_only_file are the input; saved, rules and outbounds say which of the
    // three effects must be visible afterwards. In the failing case the save comes first, so the
    // other two being true shows that its error did not stop them.
    struct Case {
        const char* name;
        std::vector<ApplyStep> order;
        bool read_only_file;
        bool saved, rules, outbounds;
    } cases[] = {
        {"rule edit", {rules, save}, false, true, true, false},
        {"outbound edit", {save, rules, outbounds}, false, true, true, true},
        {"outbound edit, save fails", {save, rules, outbounds}, true, false, true, true},
        {"hand edit taken up", {rules, outbounds}, false, false, true, true},
        {"nothing", {}, false, false, false, false},
    };
    for (const auto& c : cases) {
        testing::TempFolder dir;
        proto::CorvantaConfig original = builtin_default_config();
        original.outbounds = {socks("before", 1080)};
        proto::ConfigFile seed(dir.path() / "config.yaml");
        // The seed has to be on disk before the server is created, since the server takes its
        // starting configuration from work_dir. It also has to come before the permission change,
        // which would make this save fail.
        ASSERT_TRUE(save_config(seed, original));
        const std::string file_before = dir.read("config.yaml");
        if (c.read_only_file)
            std::filesystem::permissions(dir.path() / "config.yaml", std::filesystem::perms::owner_read);
        ApiServer::Options options;
        options.work_dir = dir.path();
        auto server = ApiServer::create(std::make_shared<testing::FakeProcessSniffer>(), 0, options);
        ASSERT_TRUE(server) << c.name;
        ApiState& state = *(*server)->state();

        proto::CorvantaConfig changed = original;
        // Only the outbound list changes, so the default tag alone tells which configuration the
        // rule engine and the dispatcher hold.
        changed.outbounds = {socks("after", 1080)};
        const ConfigChange change{changed};
        auto result = testing::run_coroutine(apply_config_change(state, change, c.order));

        // This equates failure with a read-only file, which works because the one read-only case
        // also lists save. A read-only case without save would succeed and need its own expected
        // value.
        EXPECT_EQ(bool(result), !c.read_only_file) << c.name;
        EXPECT_EQ(dir.read("config.yaml") != file_before, c.saved) << c.name;
        // The engine is already built from the seeded file when the server is created, so a
        // skipped rules step leaves "before".
        EXPECT_EQ(state.rule_engine->load()->default_outbound(), c.rules ? "after" : "before") << c.name;
        // The dispatcher is different: creating the server does not load the seeded outbounds into
        // it, so until the outbounds step runs its default is "direct". After the rule edit, for
        // example, the engine says "after" and the dispatcher still says "direct".
        EXPECT_EQ(state.runtime->dispatcher()->load()->default_tag(), c.outbounds ? "after" : "direct") << c.name;
    }
}

}  // namespace
}  // namespace corvanta::control
