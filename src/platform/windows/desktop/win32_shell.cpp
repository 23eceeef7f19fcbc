// The window shell on Win32: the main window, the web view in it
// (WebView2), the notification-area icon (Shell_NotifyIconW) with its popup
// menu, icons from our own pixels, and the desktop window manager's
// backdrops.
#include <windows.h>
#include <dwmapi.h>
#include <objbase.h>
#include <shellapi.h>

#include <map>

#include "platform/desktop/window_shell.hpp"
#include "platform/windows/desktop/webview2_host.hpp"
#include "platform/windows/win32_error.hpp"

namespace corvanta::platform::desktop {
namespace {

// Not in mingw-w64's dwmapi.h yet.
constexpr DWORD kUseImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr DWORD kSystemBackdropType = 38;    // DWMWA_SYSTEMBACKDROP_TYPE
constexpr int kBackdropMainWindow = 2;       // DWMSBT_MAINWINDOW: Mica

// Messages from WM_APP upward are left to applications, so the shell's callback number cannot
// collide with a system message such as WM_COMMAND at the same window.
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kTrayIconId = 1;
// create_menu_item adds the number of existing items to this base, so ids run 1000, 1001, 1002.
// WM_COMMAND returns the id in 16 bits, which bounds how far they may grow.
constexpr UINT kFirstCommand = 1000;
constexpr wchar_t kWindowClass[] = L"CorvantaMainWindow";

// Owns its HICON and destroys it when the last shared_ptr goes. Whoever hands the raw handle to
// Windows must keep a shared_ptr for as long as Windows may draw it, as window_icon_ and
// Win32Tray::image_ do.
class Win32Icon final : public Icon {
public:
    explicit Win32Icon(HICON icon) : icon_(icon) {}
    ~Win32Icon() override { ::DestroyIcon(icon_); }
    HICON handle() const { return icon_; }

private:
    HICON icon_;
};

// An icon from straight RGBA: a 32-bit top-down BGRA colour bitmap with its
// alpha, and an all-zero mask.
base::Result<std::shared_ptr<const Icon>> icon_from(const RgbaImage& image) {
    // Widening the first factor makes the whole product a size_t instead of a 32-bit value that
    // could wrap. A 16 by 16 image needs 1024 bytes.
    const std::size_t expected = std::size_t(image.width) * image.height * 4;
    // The copy loop below indexes the pixels with no bounds check of its own, so this exact match
    // is what keeps it inside both buffers.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != expected)
        return base::Error("图像数据长度与宽高不符");
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = LONG(image.width);
    // A negative height makes the first row in memory the top one, the same order as the source,
    // so a single running index serves both buffers.
    header.bV5Height = -LONG(image.height);
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    // The masks describe a little-endian 32-bit pixel: blue is byte 0, green byte 1, red byte 2
    // and alpha byte 3. The copy loop must write in that order.
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ::ReleaseDC(nullptr, screen);
    if (colour == nullptr) return last_win32_error();
    auto* out = static_cast<std::uint8_t*>(bits);
    // Swaps red and blue for each pixel: source bytes 10 20 30 FF are stored as 30 20 10 FF. Alpha
    // is copied unchanged, not multiplied into the colours.
    for (std::size_t i = 0; i < expected; i += 4) {
        out[i + 0] = image.pixels[i + 2];
        out[i + 1] = image.pixels[i + 1];
        out[i + 2] = image.pixels[i + 0];
        out[i + 3] = image.pixels[i + 3];
    }
    HBITMAP mask = ::CreateBitmap(int(image.width), int(image.height), 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = colour;
    info.hbmMask = mask;
    // CreateIconIndirect copies the bitmaps into the icon, so both still belong to this function
    // and are deleted whether or not it succeeds.
    HICON icon = ::CreateIconIndirect(&info);
    // Taken before the DeleteObject calls, which could overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    ::DeleteObject(colour);
    if (mask != nullptr) ::DeleteObject(mask);
    if (icon == nullptr) return win32_error(error);
    return std::shared_ptr<const Icon>(std::make_shared<Win32Icon>(icon));
}

// Gives null both for an empty pointer and for an Icon of another implementation. create_window
// then goes on without an icon, while create_tray_icon refuses.
HICON handle_of(const std::shared_ptr<const Icon>& icon) {
    auto* w = dynamic_cast<const Win32Icon*>(icon.get());
    return w ? w->handle() : nullptr;
}

class Win32Shell;

// A view of the window, not its owner: there is no destructor, so dropping this object leaves the
// HWND open. The shell learns of the window's end through WM_DESTROY.
class Win32Window final : public MainWindow {
public:
    explicit Win32Window(HWND window) : window_(window) {}
    void show() override { ::ShowWindow(window_, SW_SHOW); }
    void hide() override { ::ShowWindow(window_, SW_HIDE); }
    bool is_minimized() const override { return ::IsIconic(window_) != FALSE; }
    void restore() override { ::ShowWindow(window_, SW_RESTORE); }
    // Does nothing for a hidden or minimized window, so a caller that wants it in front must call
    // show or restore first. A window already in front is left alone.
    void focus() override {
        if (::IsWindowVisible(window_) && !::IsIconic(window_) && ::GetForegroundWindow() != window_)
            ::SetForegroundWindow(window_);
    }
    HWND handle() const { return window_; }

private:
    HWND window_;
};

// Owns the HMENU until release is called. The item table is a reference to the shell's items_, so
// a menu must not outlive its shell.
class Win32Menu final : public Menu {
public:
    Win32Menu(HMENU menu, const std::map<std::string, std::pair<std::wstring, bool>>& items)
        : menu_(menu), items_(items) {}
    ~Win32Menu() override {
        if (menu_ != nullptr) ::DestroyMenu(menu_);
    }
    base::VoidResult append_item(const std::string& id) override {
        auto it = items_.find(id);
        // The lookup also protects std::stoul below: keys come from create_menu_item and are
        // decimal numbers, so text that is not a number ends here and does not throw.
        if (it == items_.end()) return base::Error("菜单项 " + id + " 不存在");
        const UINT flags = MF_STRING | (it->second.second ? MF_ENABLED : MF_GRAYED);
        if (!::AppendMenuW(menu_, flags, UINT_PTR(std::stoul(id)), it->second.first.c_str())) return last_win32_error();
        return base::ok();
    }
    base::VoidResult append_separator() override {
        if (!::AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr)) return last_win32_error();
        return base::ok();
    }
    // Leaves null behind, so the destructor skips DestroyMenu and the new holder is the sole
    // owner.
    HMENU release() { return std::exchange(menu_, nullptr); }

private:
    HMENU menu_;
    const std::map<std::string, std::pair<std::wstring, bool>>& items_;
};

// Owns the popup menu and shares the image, so both last as long as the icon is shown. The
// destructor names the icon by the same window and id pair that create_tray_icon registered.
class Win32Tray final : public TrayIcon {
public:
    Win32Tray(HWND owner, HMENU menu, std::shared_ptr<const Icon> image)
        : owner_(owner), menu_(menu), image_(std::move(image)) {}
    ~Win32Tray() override {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = owner_;
        data.uID = kTrayIconId;
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        ::DestroyMenu(menu_);
    }
    HMENU menu() const { return menu_; }

private:
    HWND owner_;
    HMENU menu_;
    std::shared_ptr<const Icon> image_;
};

// Both windows use one window procedure, which finds the shell through the window's user data.
// Main window messages become WindowEvents passed straight to the handler, while tray and menu
// input is pushed to two queues. run delivers events_cleared after each batch of messages, which
// gives the handler a point at which to drain those queues. register_classes must succeed before
// the other methods are used, since the tray needs the message window.
class Win32Shell final : public WindowShell {
public:
    Win32Shell(CallbackFailure on_failure, HRESULT com)
        : on_failure_(std::move(on_failure)), com_(com) {}
    ~Win32Shell() override {
        // The callback set in create_web_view captures this shell, and the web view belongs to the
        // caller and may live longer. Clearing it prevents a later call into a destroyed object.
        if (web_view_ != nullptr) web_view_->on_destroy(nullptr);
        if (message_window_ != nullptr) ::DestroyWindow(message_window_);
    }

    base::VoidResult register_classes() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Win32Shell::window_proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.lpszClassName = kWindowClass;
        // The class stays registered with the process, so a second shell finds it there. That case
        // counts as success.
        if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return last_win32_error();
        // The tray's notifications and the menu's commands go to a window of
        // their own, which lives whatever happens to the main window.
        message_window_ = ::CreateWindowExW(0, kWindowClass, L"Corvanta Tray", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                            wc.hInstance, this);
        if (message_window_ == nullptr) return last_win32_error();
        return base::ok();
    }

    base::Result<std::shared_ptr<const Icon>> window_icon(const RgbaImage& image) override { return icon_from(image); }

    base::Result<std::unique_ptr<MainWindow>> create_window(const WindowAttributes& a) override {
        // Stored before the window exists, because WM_GETMINMAXINFO can reach handle while
        // creation or the resize below is still running.
        min_width_ = a.min_width;
        min_height_ = a.min_height;
        const DWORD style = WS_OVERLAPPEDWINDOW;
        // The last argument, this shell, comes back to window_proc in WM_NCCREATE. The default
        // size is provisional: the monitor, and with it the DPI, is known only once the window has
        // been placed.
        HWND window = ::CreateWindowExW(0, kWindowClass, widen(a.title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                        this);
        if (window == nullptr) return last_win32_error();
        main_window_ = window;
        // Logical pixels: the client area scales with the monitor's DPI.
        const UINT dpi = ::GetDpiForWindow(window);
        // At 144 DPI a width of 800 becomes 800 * 144 / 96 = 1200 pixels. AdjustWindowRectExForDpi
        // then grows the rectangle outward by the frame, which can make left and top negative, so
        // the outer size is taken as a difference.
        RECT rect{0, 0, ::MulDiv(a.width, int(dpi), 96), ::MulDiv(a.height, int(dpi), 96)};
        ::AdjustWindowRectExForDpi(&rect, style, FALSE, 0, dpi);
        ::SetWindowPos(window, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        if (HICON icon = handle_of(a.icon)) {
            // WM_SETICON passes only the handle, so the shell holds a reference to keep the icon
            // alive.
            window_icon_ = a.icon;
            ::SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
            ::SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
        }
        if (a.visible) {
            ::ShowWindow(window, SW_SHOWNORMAL);
            ::UpdateWindow(window);
        }
        return std::unique_ptr<MainWindow>(std::make_unique<Win32Window>(window));
    }

    // The dark title bar is optional and its result is ignored. The backdrop decides the outcome,
    // so a system that does not know this attribute reports an error and the caller can try
    // something else.
    base::VoidResult apply_mica(MainWindow& window, bool dark_mode) override {
        auto* w = dynamic_cast<Win32Window*>(&window);
        if (w == nullptr) return base::Error("窗口句柄不可用或不是 Win32 窗口");
        const BOOL dark = dark_mode ? TRUE : FALSE;
        (void)::DwmSetWindowAttribute(w->handle(), kUseImmersiveDarkMode, &dark, sizeof dark);
        const int backdrop = kBackdropMainWindow;
        const HRESULT hr = ::DwmSetWindowAttribute(w->handle(), kSystemBackdropType, &backdrop, sizeof backdrop);
        if (FAILED(hr)) return win32_error(DWORD(hr));
        return base::ok();
    }

    base::VoidResult apply_acrylic(MainWindow& window, Rgba tint) override {
        auto* w = dynamic_cast<Win32Window*>(&window);
        if (w == nullptr) return base::Error("窗口句柄不可用或不是 Win32 窗口");
        // The accent policy of user32's SetWindowCompositionAttribute is the
        // only way to the Acrylic blur on Windows 10; it is not in the SDK.
        struct AccentPolicy {
            int state;
            int flags;
            DWORD gradient;  // AABBGGRR
            int animation;
        };
        struct CompositionData {
            int attribute;
            void* data;
            SIZE_T size;
        };
        using SetAttribute = BOOL(WINAPI*)(HWND, CompositionData*);
        constexpr int kAccentAcrylicBlurBehind = 4;
        constexpr int kAttributeAccentPolicy = 19;
        // The function is looked up at run time because there is no import to link against.
        // GetModuleHandleW adds no reference to user32, so nothing has to be freed.
        HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
        auto set = user32 ? reinterpret_cast<SetAttribute>(reinterpret_cast<void*>(
                                ::GetProcAddress(user32, "SetWindowCompositionAttribute")))
                          : nullptr;
        if (set == nullptr) return base::Error("此系统不提供 SetWindowCompositionAttribute");
        // The tint is packed with alpha in the top byte and red in the lowest: red 0x11, green
        // 0x22, blue 0x33 and alpha 0x80 give 0x80332211.
        AccentPolicy policy{kAccentAcrylicBlurBehind, 2,
                            DWORD(tint.alpha) << 24 | DWORD(tint.blue) << 16 | DWORD(tint.green) << 8 | tint.red, 0};
        CompositionData data{kAttributeAccentPolicy, &policy, sizeof policy};
        if (!set(w->handle(), &data)) return last_win32_error();
        return base::ok();
    }

    // The caller owns the returned view, and the shell keeps a plain pointer so that WM_SIZE can
    // resize it. The on_destroy callback resets that pointer, so later size messages skip a view
    // that is gone.
    base::Result<std::unique_ptr<WebView>> create_web_view(MainWindow& window,
                                                          const WebViewSettings& settings) override {
        auto* w = dynamic_cast<Win32Window*>(&window);
        if (w == nullptr) return base::Error("无法创建 WebView2 控件: 窗口不是 Win32 窗口");
        // WebView2 lives in a single-threaded apartment, the window's thread.
        if (FAILED(com_))
            return std::move(hresult_error(com_).context("主线程无法进入单线程 COM 套间"))
                .context("无法创建 WebView2 控件");
        auto host = create_webview2(w->handle(), settings);
        if (!host) return std::move(host).error().context("无法创建 WebView2 控件");
        web_view_ = host->get();
        web_view_->on_destroy([this] { web_view_ = nullptr; });
        return std::unique_ptr<WebView>(std::move(*host));
    }

    std::unique_ptr<Menu> create_menu() override {
        HMENU menu = ::CreatePopupMenu();
        return std::make_unique<Win32Menu>(menu, items_);
    }

    // Items are never removed from the table, so its size yields a fresh id each time. The text
    // returned here is the same text that a MenuEvent later carries.
    std::string create_menu_item(const std::string& label, bool enabled) override {
        std::string id = std::to_string(kFirstCommand + items_.size());
        items_.emplace(id, std::make_pair(widen(label), enabled));
        return id;
    }

    base::Result<std::shared_ptr<const Icon>> tray_image(const RgbaImage& image) override { return icon_from(image); }

    // The menu handle is released from its wrapper only after NIM_ADD succeeds. On an earlier
    // return the Menu object still owns the handle and destroys it.
    base::Result<std::unique_ptr<TrayIcon>> create_tray_icon(std::unique_ptr<Menu> menu, const std::string& tooltip,
                                                             std::shared_ptr<const Icon> image) override {
        auto* win32_menu = dynamic_cast<Win32Menu*>(menu.get());
        if (win32_menu == nullptr) return base::Error("菜单不属于此窗口系统");
        HICON icon = handle_of(image);
        if (icon == nullptr) return base::Error("托盘图像不属于此窗口系统");
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = message_window_;
        data.uID = kTrayIconId;
        // Only the fields named by these flags are read. No newer notification version is
        // requested, so the callback's lparam holds the plain mouse message that on_tray switches
        // on.
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        data.uCallbackMessage = kTrayMessage;
        data.hIcon = icon;
        // A long tooltip is cut to the length of szTip, and lstrcpynW always leaves room for the
        // terminating null.
        const std::wstring tip = widen(tooltip);
        ::lstrcpynW(data.szTip, tip.c_str(), int(sizeof data.szTip / sizeof data.szTip[0]));
        if (!::Shell_NotifyIconW(NIM_ADD, &data)) return base::Error("Shell_NotifyIconW 无法添加托盘图标");
        auto tray = std::make_unique<Win32Tray>(message_window_, win32_menu->release(), std::move(image));
        tray_ = tray.get();
        return std::unique_ptr<TrayIcon>(std::move(tray));
    }

    EventQueue<MenuEvent>& menu_events() override { return menu_queue_; }
    EventQueue<TrayEvent>& tray_events() override { return tray_queue_; }

    // Blocks until WM_QUIT arrives or the handler sets an exit code in flow_. The code is tested
    // between batches, so messages already queued are still dispatched first. Ten waiting messages
    // lead to one events_cleared, not ten.
    int run(Handler handler) override {
        handler_ = std::move(handler);
        MSG msg{};
        bool quit = false;
        while (!quit && !flow_.exit_code()) {
            // One wake-up: wait for a message, dispatch everything that is
            // queued, then tell the handler.
            if (::GetMessageW(&msg, nullptr, 0, 0) <= 0) break;
            do {
                // PeekMessageW can take WM_QUIT off the queue too. Unless it is caught here, it
                // would be dispatched to no window and the next GetMessageW would wait on.
                if (msg.message == WM_QUIT) {
                    quit = true;
                    break;
                }
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            } while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
            deliver(WindowEvent::events_cleared);
        }
        deliver(WindowEvent::loop_exiting);
        // The process ends right after: take the icon out of the
        // notification area now, or it stays there until the pointer passes.
        if (tray_ != nullptr) {
            NOTIFYICONDATAW data{};
            data.cbSize = sizeof data;
            data.hWnd = message_window_;
            data.uID = kTrayIconId;
            ::Shell_NotifyIconW(NIM_DELETE, &data);
        }
        // Only the handler's code is returned. A loop ended by WM_QUIT without one gives 0,
        // whatever value the message carried.
        return flow_.exit_code().value_or(0);
    }

private:
    // Events that arrive before run has stored a handler, such as those sent while the window is
    // being created, are dropped.
    void deliver(WindowEvent event) {
        run_guarded(on_failure_, [&] {
            if (handler_) handler_(event, flow_);
        });
    }

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        // WM_NCCREATE carries the pointer given to CreateWindowExW. Saving it in the window's user
        // data lets every later message find its shell.
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            auto* shell = static_cast<Win32Shell*>(create->lpCreateParams);
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(shell));
            // The message window is made first; any later one is the main
            // window, whose size limits apply from its first message.
            if (shell != nullptr && shell->message_window_ != nullptr) shell->main_window_ = window;
        }
        auto* self = reinterpret_cast<Win32Shell*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        // Windows can send a message before WM_NCCREATE, when no shell is attached yet. Such
        // messages get the default treatment.
        if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
        LRESULT result = 0;
        // Starts as false, so if handle fails before giving an answer, the message still goes to
        // DefWindowProcW.
        bool handled = false;
        run_guarded(self->on_failure_, [&] { handled = self->handle(window, message, wparam, lparam, result); });
        return handled ? result : ::DefWindowProcW(window, message, wparam, lparam);
    }

    // True means the message is finished and result is returned to Windows; false passes it on to
    // DefWindowProcW.
    bool handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) {
        if (window == main_window_) {
            switch (message) {
                // DefWindowProcW would answer WM_CLOSE by destroying the window, so this case must
                // report the message as handled.
                case WM_CLOSE:
                    // Closing only hides: the handler decides, the window stays.
                    deliver(WindowEvent::close_requested);
                    return true;
                // A minimized window has an empty client area. Skipping that case keeps the view
                // at its last real size.
                case WM_SIZE:
                    // The web view fills the client area.
                    if (web_view_ != nullptr && wparam != SIZE_MINIMIZED) web_view_->fit();
                    return true;
                case WM_DESTROY:
                    deliver(WindowEvent::destroyed);
                    // Cleared after the event, so the messages that still follow WM_DESTROY no
                    // longer match the main window.
                    main_window_ = nullptr;
                    return true;
                case WM_GETMINMAXINFO: {
                    const UINT dpi = ::GetDpiForWindow(window);
                    RECT rect{0, 0, ::MulDiv(min_width_, int(dpi), 96), ::MulDiv(min_height_, int(dpi), 96)};
                    ::AdjustWindowRectExForDpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
                    auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
                    // The limit applies to the outer window, so the frame is added to the scaled
                    // client size. A minimum width of 960 at 120 DPI gives 1200 pixels plus the
                    // frame.
                    info->ptMinTrackSize.x = rect.right - rect.left;
                    info->ptMinTrackSize.y = rect.bottom - rect.top;
                    return true;
                }
                default:
                    return false;
            }
        }
        if (window == message_window_) {
            if (message == kTrayMessage) {
                on_tray(LOWORD(lparam));
                return true;
            }
            // A zero high word marks a menu choice; accelerators and control notifications put
            // other values there. Command 1001 is queued as "1001", the id create_menu_item
            // returned.
            if (message == WM_COMMAND && HIWORD(wparam) == 0) {
                menu_queue_.push(MenuEvent{std::to_string(LOWORD(wparam))});
                return true;
            }
        }
        (void)result;
        return false;
    }

    void on_tray(UINT notification) {
        using K = TrayEvent::Kind;
        using B = TrayEvent::Button;
        using S = TrayEvent::State;
        switch (notification) {
            case WM_LBUTTONUP:
                // One record per physical click: the button's release.
                tray_queue_.push(TrayEvent{K::click, B::left, S::up});
                break;
            // Windows sends up, double-click, up for a double click, so the queue receives click,
            // double_click, click. A consumer that acts on single clicks must expect both.
            case WM_LBUTTONDBLCLK:
                tray_queue_.push(TrayEvent{K::double_click, B::left, S::none});
                break;
            case WM_RBUTTONUP:
                // Queued before the menu opens, because TrackPopupMenu does not return until the
                // menu is closed.
                tray_queue_.push(TrayEvent{K::click, B::right, S::up});
                open_menu();
                break;
            case WM_MOUSEMOVE:
                tray_queue_.push(TrayEvent{K::move, B::none, S::none});
                break;
            default:
                break;
        }
    }

    // The menu opens on the right button only; its command arrives as
    // WM_COMMAND at the message window.
    void open_menu() {
        // The message window has to be in the foreground first, or a click elsewhere would not
        // close the menu. The WM_NULL posted afterwards makes the menu's task switch complete, so
        // that the next menu does not vanish at once. The bottom alignment makes the menu open
        // upward from the pointer.
        if (tray_ == nullptr) return;
        POINT cursor{};
        ::GetCursorPos(&cursor);
        ::SetForegroundWindow(message_window_);
        ::TrackPopupMenu(tray_->menu(), TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, cursor.x, cursor.y, 0, message_window_,
                         nullptr);
        ::PostMessageW(message_window_, WM_NULL, 0, 0);
    }

    CallbackFailure on_failure_;
    // The result of CoInitializeEx, kept until create_web_view can report it.
    HRESULT com_;
    WebView2Host* web_view_ = nullptr;
    Handler handler_;
    ControlFlow flow_;
    EventQueue<MenuEvent> menu_queue_;
    EventQueue<TrayEvent> tray_queue_;
    std::map<std::string, std::pair<std::wstring, bool>> items_;
    // Null until register_classes has made it. window_proc relies on that to tell this window from
    // the main one.
    HWND message_window_ = nullptr;
    HWND main_window_ = nullptr;
    std::shared_ptr<const Icon> window_icon_;
    // Not owned; the caller of create_tray_icon holds the object.
    Win32Tray* tray_ = nullptr;
    // The minimum client size in logical pixels, scaled anew for each WM_GETMINMAXINFO because the
    // DPI may have changed.
    int min_width_ = 0;
    int min_height_ = 0;
};

}  // namespace

// DPI awareness has to be set before the first window exists, and register_classes already creates
// one.
base::Result<std::unique_ptr<WindowShell>> create_window_shell(CallbackFailure on_failure) {
    // Sizes are logical pixels on every monitor.
    (void)::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    // The main thread is a single-threaded COM apartment for the life of the
    // process, as the web view needs; a failure is reported when the web
    // view is made.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // The shell is on the heap before register_classes runs, because that call stores its address
    // in the message window and the address must not change afterwards.
    auto shell = std::make_unique<Win32Shell>(std::move(on_failure), com);
    if (auto registered = shell->register_classes(); !registered) return std::move(registered).error();
    return std::unique_ptr<WindowShell>(std::move(shell));
}

}  // namespace corvanta::platform::desktop
