#include "platform/linux/desktop/gtk_thread.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <thread>

namespace corvanta::platform::desktop {
namespace {

// Static initialisation runs on the thread that then enters main().
const std::thread::id main_thread_id = std::this_thread::get_id();

enum class GtkState { untried, usable, unusable };
// GTK is initialised once per process, so whether it could be is known once.
std::atomic<GtkState> gtk_state{GtkState::untried};

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

bool ensure_gtk() {
    if (on_main_thread() && gtk_state.load() == GtkState::untried) {
        gtk_state.store(gtk_init_check(nullptr, nullptr) ? GtkState::usable : GtkState::unusable);
    }
    return gtk_state.load() == GtkState::usable;
}

}  // namespace corvanta::platform::desktop
