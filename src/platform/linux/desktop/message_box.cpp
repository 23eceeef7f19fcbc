// Message boxes are GTK dialogs, and GTK lives on the main thread: every box
// is queued there and shown one at a time. The caller waits until its box
// is closed: a worker thread on a condition variable, the main thread by
// running the main context (so the window, the tray and other boxes keep
// working meanwhile).
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/desktop/desktop_process.hpp"
#include "platform/linux/desktop/gtk_thread.hpp"

namespace corvanta::platform::desktop {
namespace {

struct BoxRequest {
    const std::string* caption;
    const std::string* text;
    MessageIcon icon;
    bool done = false;
};

struct BoxQueue {
    std::mutex mu;
    std::condition_variable closed;
    std::deque<BoxRequest*> pending;
    bool showing = false;
};

BoxQueue& queue() {
    static auto* q = new BoxQueue();  // never destroyed: boxes may come during exit
    return *q;
}

void show_next();

void on_response(GtkDialog* dialog, gint, gpointer data) {
    auto* request = static_cast<BoxRequest*>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    auto& q = queue();
    {
        std::lock_guard lock(q.mu);
        request->done = true;
        q.showing = false;
    }
    q.closed.notify_all();
    show_next();
}

// Main thread: shows the oldest waiting box unless one is open.
void show_next() {
    auto& q = queue();
    BoxRequest* request = nullptr;
    {
        std::lock_guard lock(q.mu);
        if (q.showing || q.pending.empty()) return;
        request = q.pending.front();
        q.pending.pop_front();
        q.showing = true;
    }
    GtkWidget* dialog = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL, request->icon == MessageIcon::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_ERROR,
        GTK_BUTTONS_OK, "%s", request->text->c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request->caption->c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

gboolean show_next_from_idle(gpointer) {
    show_next();
    return G_SOURCE_REMOVE;
}

}  // namespace

void show_message_box(const std::string& caption, const std::string& text, MessageIcon icon) {
    if (!ensure_gtk()) {
        std::fprintf(stderr, "%s\n%s\n", caption.c_str(), text.c_str());
        std::fflush(stderr);
        return;
    }
    BoxRequest request{&caption, &text, icon};
    auto& q = queue();
    {
        std::lock_guard lock(q.mu);
        q.pending.push_back(&request);
    }
    if (on_main_thread()) {
        show_next();
        for (;;) {
            {
                std::lock_guard lock(q.mu);
                if (request.done) return;
            }
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    g_main_context_invoke(nullptr, show_next_from_idle, nullptr);
    std::unique_lock lock(q.mu);
    q.closed.wait(lock, [&] { return request.done; });
}

}  // namespace corvanta::platform::desktop
