// What the desktop program's event handler does to the engine and the rule
// reload, recorded in order instead of done.
#pragma once

#include <string>
#include <vector>

#include "apps/gui/window_events.hpp"

namespace corvanta::testing {

class FakeDesktopServices final : public apps::gui::DesktopServices {
public:
    void stop_engine() override { calls.push_back("stop_engine"); }
    void cleanup_split_routes() override { calls.push_back("cleanup_split_routes"); }
    void start_reload() override { calls.push_back("start_reload"); }
    std::vector<std::string> calls;
};

}  // namespace corvanta::testing
