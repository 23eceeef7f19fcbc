// The window shell on GTK 3: a GtkWindow holding a WebKitGTK web view, a
// GtkMenu and a GtkStatusIcon in any XEmbed tray.
//
// GtkStatusIcon rather than an AppIndicator: it reports the left click
// ("activate") apart from the menu request ("popup-menu"), has a tooltip
// and takes its picture from our own pixels.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "platform/desktop/window_shell.hpp"
#include "platform/linux/desktop/gtk_thread.hpp"
#include "platform/linux/desktop/instance_files.hpp"

namespace corvanta::platform::desktop {
namespace {

// Takes over the caller's reference to the pixbuf and drops it on destruction. GTK objects given
// the pixbuf hold references of their own.
class PixbufIcon final : public Icon {
public:
    explicit PixbufIcon(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}
    ~PixbufIcon() override { g_object_unref(pixbuf_); }
    GdkPixbuf* pixbuf() const { return pixbuf_; }

private:
    GdkPixbuf* pixbuf_;
};

base::Result<std::shared_ptr<const Icon>> pixbuf_from(const RgbaImage& image) {
    // Four bytes per pixel with no row padding: a 16 by 16 image must have exactly 1024 bytes.
    // GdkPixbuf reads by width, height and stride, so a shorter buffer has to be refused here.
    const std::size_t expected = std::size_t(image.width) * image.height * 4;
    if (image.width == 0 || image.height == 0 || image.pixels.size() != expected)
        return base::Error("图像数据长度与宽高不符");
    // g_bytes_new copies the pixels, so the image may go away afterwards. The pixbuf keeps its own
    // reference to the bytes, which is why ours is dropped right after the call.
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                  int(image.height), int(image.width) * 4);
    g_bytes_unref(bytes);
    if (pixbuf == nullptr) return base::Error("GdkPixbuf 无法由像素数据创建");
    return std::shared_ptr<const Icon>(std::make_shared<PixbufIcon>(pixbuf));
}

// Gives null for an empty pointer as well as for an icon of another class. A window then simply
// gets no icon, while create_tray_icon reports an error.
GdkPixbuf* pixbuf_of(const std::shared_ptr<const Icon>& icon) {
    auto* p = dynamic_cast<const PixbufIcon*>(icon.get());
    return p ? p->pixbuf() : nullptr;
}

class GtkShell;

// Does not own the window: GTK itself holds a toplevel until it is destroyed, so deleting this
// object does not close it.
class GtkMainWindow final : public MainWindow {
public:
    explicit GtkMainWindow(GtkWidget* window) : window_(window) {}
    void show() override { gtk_widget_show(window_); }
    void hide() override { gtk_widget_hide(window_); }
    bool is_minimized() const override {
        GdkWindow* w = gtk_widget_get_window(window_);
        // There is no GdkWindow before the widget is realized; such a window counts as not
        // minimized.
        return w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    void restore() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
    void focus() override {
        // gtk_window_present would also show a hidden window and restore a minimized one. The test
        // keeps focus() from doing either, so callers use show() or restore() first.
        if (gtk_widget_get_visible(window_) && !is_minimized()) gtk_window_present(GTK_WINDOW(window_));
    }
    GtkWidget* widget() const { return window_; }

private:
    GtkWidget* window_;
};

class GtkWebView final : public WebView {
public:
    explicit GtkWebView(WebKitWebView* view) : view_(view) {}
    void run_script(const std::string& script) override {
        // Only starts the script and returns at once. No callback is passed, so neither its result
        // nor a script error comes back to the caller.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

private:
    WebKitWebView* view_;
};

// A menu filled by item id. It looks the ids up in the shell's own map, held by reference, so
// append_item may only be called while the shell exists.
class GtkMenuModel final : public Menu {
public:
    GtkMenuModel(GtkWidget* menu, const std::map<std::string, GtkWidget*>& items) : menu_(menu), items_(items) {
        // A new menu has a floating reference. Sinking it makes this object an owner, matched by
        // the unref in the destructor.
        g_object_ref_sink(menu_);
    }
    ~GtkMenuModel() override { g_object_unref(menu_); }
    base::VoidResult append_item(const std::string& id) override {
        auto it = items_.find(id);
        if (it == items_.end()) return base::Error("菜单项 " + id + " 不存在");
        // A GTK widget has one parent at a time, so an item id belongs in one menu only.
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), it->second);
        gtk_widget_show(it->second);
        return base::ok();
    }
    base::VoidResult append_separator() override {
        GtkWidget* separator = gtk_separator_menu_item_new();
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
        gtk_widget_show(separator);
        return base::ok();
    }
    GtkWidget* widget() const { return menu_; }

private:
    GtkWidget* menu_;
    const std::map<std::string, GtkWidget*>& items_;
};

// GtkStatusIcon is deprecated in GTK 3; these macros silence the warnings for the class that wraps
// it.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
class GtkTray final : public TrayIcon {
public:
    GtkTray(GtkStatusIcon* icon, std::unique_ptr<GtkMenuModel> menu) : icon_(icon), menu_(std::move(menu)) {}
    // The icon is hidden first, so it leaves the tray even if something else still holds a
    // reference to it.
    ~GtkTray() override {
        gtk_status_icon_set_visible(icon_, FALSE);
        g_object_unref(icon_);
    }
    GtkStatusIcon* icon() const { return icon_; }
    GtkWidget* menu() const { return menu_->widget(); }

private:
    GtkStatusIcon* icon_;
    std::unique_ptr<GtkMenuModel> menu_;
};
G_GNUC_END_IGNORE_DEPRECATIONS

class GtkShell final : public WindowShell {
public:
    explicit GtkShell(CallbackFailure on_failure) : on_failure_(std::move(on_failure)) {}

    base::Result<std::shared_ptr<const Icon>> window_icon(const RgbaImage& image) override { return pixbuf_from(image); }

    base::Result<std::unique_ptr<MainWindow>> create_window(const WindowAttributes& attributes) override {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (window == nullptr) return base::Error("无法创建主窗口");
        gtk_window_set_title(GTK_WINDOW(window), attributes.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), attributes.width, attributes.height);
        GdkGeometry geometry{};
        geometry.min_width = attributes.min_width;
        geometry.min_height = attributes.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
        if (GdkPixbuf* icon = pixbuf_of(attributes.icon)) gtk_window_set_icon(GTK_WINDOW(window), icon);
        // Closing only hides: the handler decides, the window stays.
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
        if (attributes.visible) {
            gtk_widget_show(window);
        } else {
            // A hidden start still makes the window, unmapped: its web view
            // loads the page at once, so the first show finds it loaded.
            gtk_widget_realize(window);
        }
        return std::unique_ptr<MainWindow>(std::make_unique<GtkMainWindow>(window));
    }

    base::VoidResult apply_mica(MainWindow&, bool) override {
        return base::Error("此系统的窗口管理器不提供 Mica 材质");
    }
    base::VoidResult apply_acrylic(MainWindow&, Rgba) override {
        return base::Error("此系统的窗口管理器不提供 Acrylic 模糊");
    }

    // Builds the view in a fixed order: the guard script goes into the content manager, the view
    // is created on that manager and put into the window, and only then is the page loaded.
    // Injected at document start, the guard runs before the page's own scripts, but in the top
    // frame only.
    base::Result<std::unique_ptr<WebView>> create_web_view(MainWindow& window,
                                                           const WebViewSettings& settings) override {
        auto* main = dynamic_cast<GtkMainWindow*>(&window);
        if (main == nullptr) return base::Error("主窗口不属于此窗口系统");
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        WebKitUserScript* guard = webkit_user_script_new(settings.guard_script.c_str(),
                                                         WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, guard);
        webkit_user_script_unref(guard);
        GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
        // The view holds its own reference to the content manager, so the local one can go.
        g_object_unref(content);
        if (view == nullptr) return base::Error("无法创建 WebKitWebView");
        // GDK wants colour parts from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2.
        const GdkRGBA background{settings.background.red / 255.0, settings.background.green / 255.0,
                                 settings.background.blue / 255.0, settings.background.alpha / 255.0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
        gtk_container_add(GTK_CONTAINER(main->widget()), view);
        gtk_widget_show(view);
        // In a window made hidden nothing maps the view, which is what would normally realize it,
        // so it is done by hand.
        if (gtk_widget_get_realized(main->widget())) gtk_widget_realize(view);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), settings.url.c_str());
        // The window's container owns the view; the returned object only points to it.
        return std::unique_ptr<WebView>(std::make_unique<GtkWebView>(WEBKIT_WEB_VIEW(view)));
    }

    std::unique_ptr<Menu> create_menu() override { return std::make_unique<GtkMenuModel>(gtk_menu_new(), items_); }

    // Ids are a running number as text, "1", "2" and so on, so they are unique within this shell.
    // The same id is the key in items_ and the content of the MenuEvent sent when the item is
    // chosen.
    std::string create_menu_item(const std::string& label, bool enabled) override {
        std::string id = std::to_string(next_item_++);
        GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
        // The shell keeps a reference of its own, so the item exists before it is put into a menu
        // and stays valid in items_ after that menu is gone.
        g_object_ref_sink(item);
        gtk_widget_set_sensitive(item, enabled);
        // The signal needs an id that lives as long as the connection. This copy is deleted by the
        // closure's destroy notifier when the handler is disconnected.
        auto* key = new std::string(id);
        g_signal_connect_data(item, "activate", G_CALLBACK(on_item), key,
                              [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
                              GConnectFlags(0));
        // The handler's data argument already carries the id, so the shell pointer travels on the
        // item itself; on_item reads it under the same key.
        g_object_set_data(G_OBJECT(item), "corvanta-shell", this);
        items_.emplace(id, item);
        return id;
    }

    base::Result<std::shared_ptr<const Icon>> tray_image(const RgbaImage& image) override { return pixbuf_from(image); }

    base::Result<std::unique_ptr<TrayIcon>> create_tray_icon(std::unique_ptr<Menu> menu, const std::string& tooltip,
                                                             std::shared_ptr<const Icon> image) override {
        // For a moment two pointers own the menu, until release() below gives up the first. If the
        // cast fails, gtk_menu is empty and the caller's menu is destroyed as usual. Nothing that
        // can return or throw belongs between a successful cast and release().
        std::unique_ptr<GtkMenuModel> gtk_menu(dynamic_cast<GtkMenuModel*>(menu.get()));
        if (!gtk_menu) return base::Error("菜单不属于此窗口系统");
        menu.release();
        GdkPixbuf* pixbuf = pixbuf_of(image);
        if (pixbuf == nullptr) return base::Error("托盘图像不属于此窗口系统");
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
        if (icon == nullptr) return base::Error("无法创建 GtkStatusIcon");
        gtk_status_icon_set_tooltip_text(icon, tooltip.c_str());
        gtk_status_icon_set_title(icon, tooltip.c_str());
        gtk_status_icon_set_visible(icon, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        auto tray = std::make_unique<GtkTray>(icon, std::move(gtk_menu));
        // Not owned; on_tray_popup finds the menu to open through it.
        tray_ = tray.get();
        g_signal_connect(icon, "activate", G_CALLBACK(on_tray_activate), this);
        g_signal_connect(icon, "popup-menu", G_CALLBACK(on_tray_popup), this);
        return std::unique_ptr<TrayIcon>(std::move(tray));
    }

    EventQueue<MenuEvent>& menu_events() override { return menu_queue_; }
    EventQueue<TrayEvent>& tray_events() override { return tray_queue_; }

    // Runs the loop until the handler has set an exit code. The handler is stored before
    // activations are watched, since deliver drops events while there is none. If a code is
    // already set, the loop is not entered, and with no code the result is 0.
    int run(Handler handler) override {
        handler_ = std::move(handler);
        running_ = true;
        watch_activations();
        if (!flow_.exit_code()) gtk_main();
        // Cleared before the last event, so deliver does not call gtk_main_quit when no loop is
        // running.
        running_ = false;
        deliver(WindowEvent::loop_exiting);
        return flow_.exit_code().value_or(0);
    }

private:
    // The one way to the handler. After each call it checks whether the handler asked to exit.
    // Events already pending can still arrive after that, and quitting_ keeps gtk_main_quit to a
    // single call.
    void deliver(WindowEvent event) {
        run_guarded(on_failure_, [&] {
            if (!handler_) return;
            handler_(event, flow_);
            if (flow_.exit_code() && running_ && !quitting_) {
                quitting_ = true;
                gtk_main_quit();
            }
        });
    }

    // Records were queued: the handler drains them once the main context has
    // dispatched everything that is ready now (one wake-up).
    void events_arrived() {
        // A nonzero id means a wake-up is already scheduled: three clicks before the loop goes
        // idle give one events_cleared.
        if (cleared_source_ == 0) cleared_source_ = g_idle_add(on_cleared, this);
    }

    static gboolean on_cleared(gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        // Reset before delivering, so that records queued during the handler's run can schedule
        // the next wake-up.
        self->cleared_source_ = 0;
        self->deliver(WindowEvent::events_cleared);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        self->deliver(WindowEvent::close_requested);
        self->events_arrived();
        // TRUE stops GTK's default handling, which would destroy the window.
        return TRUE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        self->deliver(WindowEvent::destroyed);
        self->events_arrived();
    }

    // Here data is the id copy made in create_menu_item, not the shell as in the other handlers.
    static void on_item(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(item), "corvanta-shell"));
        const auto* id = static_cast<const std::string*>(data);
        run_guarded(self->on_failure_, [&] { self->menu_queue_.push(MenuEvent{*id}); });
        self->events_arrived();
    }

    static void on_tray_activate(GtkStatusIcon*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        run_guarded(self->on_failure_, [&] {
            // The "activate" signal carries neither button nor press state, so a left press is
            // filled in.
            self->tray_queue_.push(TrayEvent{TrayEvent::Kind::click, TrayEvent::Button::left, TrayEvent::State::down});
        });
        self->events_arrived();
    }

    // Opens the menu and also queues a record. The record says right button whatever number GTK
    // passes; that number and the time go only to the menu.
    static void on_tray_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        run_guarded(self->on_failure_, [&] {
            if (self->tray_ != nullptr) {
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                gtk_menu_popup(GTK_MENU(self->tray_->menu()), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                               button, time);
                G_GNUC_END_IGNORE_DEPRECATIONS
            }
            self->tray_queue_.push(
                TrayEvent{TrayEvent::Kind::click, TrayEvent::Button::right, TrayEvent::State::down});
        });
        self->events_arrived();
    }

    // A second start connects and writes "activate". Connections that came
    // while we were still starting (before the window existed) are dropped,
    // as a second start then finds no window to show.
    void watch_activations() {
        const int fd = activation_listener();
        if (fd < 0) return;
        // Ends when no connection is left, which relies on the listener being non-blocking; with a
        // blocking one, accept4 would hang here before the loop starts.
        for (;;) {
            const int pending = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (pending < 0) break;
            ::close(pending);
        }
        // The source gets a plain pointer to the shell, so the shell must exist as long as the
        // main context runs.
        g_unix_fd_add(fd, G_IO_IN, on_activation, this);
    }

    static gboolean on_activation(gint fd, GIOCondition, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return G_SOURCE_CONTINUE;
        char text[16] = {};
        pollfd p{peer, POLLIN, 0};
        ssize_t n = 0;
        // The accepted socket is blocking, so a silent peer would freeze the window. poll limits
        // the wait to 200 ms, and reading at most 15 bytes leaves the zeroed buffer terminated.
        if (::poll(&p, 1, 200) == 1) n = ::recv(peer, text, sizeof text - 1, 0);
        ::close(peer);
        // Compares eight characters only, so the newline sent after the word does not matter.
        if (n > 0 && std::strncmp(text, "activate", 8) == 0) {
            self->deliver(WindowEvent::activate_requested);
            self->events_arrived();
        }
        // Keeps the listener watched, also after a failed accept or an unknown message.
        return G_SOURCE_CONTINUE;
    }

    CallbackFailure on_failure_;
    Handler handler_;
    ControlFlow flow_;
    EventQueue<MenuEvent> menu_queue_;
    EventQueue<TrayEvent> tray_queue_;
    // Each widget here carries a reference held by the shell; menus read this map by reference.
    std::map<std::string, GtkWidget*> items_;
    int next_item_ = 1;
    GtkTray* tray_ = nullptr;
    // Id of the scheduled idle source, 0 when there is none.
    guint cleared_source_ = 0;
    bool running_ = false;
    bool quitting_ = false;
};

}  // namespace

base::Result<std::unique_ptr<WindowShell>> create_window_shell(CallbackFailure on_failure) {
    // Checked first because ensure_gtk on another thread only reports what the main thread has
    // done and would initialise nothing.
    if (!on_main_thread()) return base::Error("窗口事件循环只能在主线程创建");
    if (!ensure_gtk()) return base::Error("无法连接图形显示 (DISPLAY), 无法初始化 GTK");
    return std::unique_ptr<WindowShell>(std::make_unique<GtkShell>(std::move(on_failure)));
}

}  // namespace corvanta::platform::desktop
