// Where the new primary goes among the outbounds when the failover switches
// or the user makes a node the primary.
#include "control/state/primary_outbound.hpp"

#include <gtest/gtest.h>

namespace corvanta::control {
namespace {

std::vector<proto::OutboundConfig> outbounds(const std::string& layout) {
    // "direct a b": Direct for "direct", Block for "block", SOCKS5 otherwise.
    std::vector<proto::OutboundConfig> out;
    std::size_t at = 0;
    while (at < layout.size()) {
        const auto end = std::min(layout.find(' ', at), layout.size());
        const std::string tag = layout.substr(at, end - at);
        auto protocol = tag == "direct"  ? proto::OutboundProtocol::direct()
                        : tag == "block" ? proto::OutboundProtocol::block()
                                         : proto::OutboundProtocol::socks5({"192.0.2.1", 1080, {}, {}});
        out.push_back({tag, protocol});
        at = end + 1;
    }
    return out;
}

std::string layout(const std::vector<proto::OutboundConfig>& list) {
    std::string out;
    for (const auto& o : list) out += (out.empty() ? "" : " ") + o.tag;
    return out;
}

TEST(PlaceNewPrimary, TakesTheOldPrimarysPlace) {
    struct Case {
        const char* what;
        const char* before;
        const char* from;
        const char* to;
        const char* after;
        bool found;
    } cases[] = {
        // What no rule matches keeps going direct.
        {"direct first", "direct a b block", "a", "b", "direct b a block", true},
        {"the old primary first: the new one is the default now", "a direct b", "a", "b", "b direct a", true},
        {"in the middle", "direct x a y b", "a", "b", "direct x b y a", true},
        {"the built-in configuration, direct chosen", "local-socks direct", "local-socks", "direct",
         "direct local-socks", true},
        {"already the primary", "direct a b", "a", "a", "direct a b", true},
        // The lists disagree: the slot is the first proxy's.
        {"the old primary is gone", "direct a b", "gone", "b", "direct b a", true},
        {"the old primary stands behind", "direct b a", "a", "b", "direct b a", true},
        {"no proxy before it", "direct block b", "", "b", "direct block b", true},
        {"no such outbound", "direct a b", "a", "ghost", "direct a b", false},
    };
    for (const auto& c : cases) {
        auto list = outbounds(c.before);
        EXPECT_EQ(place_new_primary(list, c.from, c.to), c.found) << c.what;
        EXPECT_EQ(layout(list), c.after) << c.what;
    }
}

}  // namespace
}  // namespace corvanta::control
