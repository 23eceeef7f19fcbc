// Drives corvanta-gui.exe under Wine as a user would, from inside the same
// Wine session (tests/windows/desktop_test.sh runs it):
//
//   desktop_probe window          waits for the main window; prints
//                                 "visible=<0|1> client=<width>x<height>"
//   desktop_probe resize <w> <h>  gives the window that outer size; prints
//                                 the new client size as above
//   desktop_probe close           the window's close button (WM_CLOSE); prints
//                                 the visibility once it settled
//   desktop_probe menu <n>        right click on the tray icon, then <n> times
//                                 Down and Enter in the menu that opens
//   desktop_probe answer-box      waits for the fatal start-up box, prints its
//                                 text and presses OK
//
// Waits are bounded (60 s); status 1 when what was waited for never came.
#include <windows.h>

#include <string>

namespace {

constexpr wchar_t kTitle[] = L"Corvanta 透明分流控制台";
constexpr wchar_t kFatalBoxCaption[] = L"Corvanta 启动错误";
// The window shell's own window for the tray's notifications and the menu's
// commands, and the message that carries the notifications.
constexpr wchar_t kShellClass[] = L"CorvantaMainWindow";
constexpr wchar_t kTrayWindowTitle[] = L"Corvanta Tray";
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr int kWaitSteps = 600;  // of 100 ms

void print(const std::wstring& text) {
    const std::wstring line = text + L"\n";
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, line.data(), int(line.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, line.data(), int(line.size()), out.data(), n, nullptr, nullptr);
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), DWORD(out.size()), &written, nullptr);
}

template <class F>
HWND wait_for(F find) {
    for (int i = 0; i < kWaitSteps; ++i) {
        if (HWND found = find()) return found;
        ::Sleep(100);
    }
    return nullptr;
}

HWND main_window() {
    return wait_for([] { return ::FindWindowExW(nullptr, nullptr, kShellClass, kTitle); });
}

std::wstring state_of(HWND window) {
    RECT client{};
    ::GetClientRect(window, &client);
    return L"visible=" + std::to_wstring(::IsWindowVisible(window) ? 1 : 0) +
           L" client=" + std::to_wstring(client.right - client.left) + L"x" +
           std::to_wstring(client.bottom - client.top);
}

int press(HWND target, UINT key) {
    ::PostMessageW(target, WM_KEYDOWN, key, 1);
    ::PostMessageW(target, WM_KEYUP, key, 0xC0000001);
    ::Sleep(100);
    return 0;
}

int menu(int downs) {
    HWND shell = wait_for([] { return ::FindWindowExW(HWND_MESSAGE, nullptr, kShellClass, kTrayWindowTitle); });
    if (shell == nullptr) return print(L"no tray window"), 1;
    ::PostMessageW(shell, kTrayMessage, 0, WM_RBUTTONUP);
    DWORD owner = ::GetWindowThreadProcessId(shell, nullptr);
    HWND popup = wait_for([owner] {
        HWND menu = ::FindWindowW(L"#32768", nullptr);
        return menu != nullptr && ::IsWindowVisible(menu) && ::GetWindowThreadProcessId(menu, nullptr) == owner
                   ? menu
                   : nullptr;
    });
    if (popup == nullptr) return print(L"no menu"), 1;
    for (int i = 0; i < downs; ++i) press(popup, VK_DOWN);
    press(popup, VK_RETURN);
    return 0;
}

BOOL CALLBACK collect_text(HWND child, LPARAM out) {
    wchar_t name[32];
    ::GetClassNameW(child, name, 32);
    if (::lstrcmpiW(name, L"Static") == 0) {
        wchar_t text[4096] = L"";
        ::GetWindowTextW(child, text, 4096);
        if (text[0] != L'\0') *reinterpret_cast<std::wstring*>(out) += text;
    }
    return TRUE;
}

int answer_box() {
    HWND box = wait_for([] { return ::FindWindowW(L"#32770", kFatalBoxCaption); });
    if (box == nullptr) return print(L"no box"), 1;
    std::wstring text;
    ::EnumChildWindows(box, &collect_text, reinterpret_cast<LPARAM>(&text));
    print(text);
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"menu" && argc == 3) return menu(_wtoi(argv[2]));
    if (command == L"answer-box") return answer_box();
    HWND window = main_window();
    if (window == nullptr) return print(L"no main window"), 1;
    if (command == L"window") return print(state_of(window)), 0;
    if (command == L"resize" && argc == 4) {
        ::SetWindowPos(window, nullptr, 0, 0, _wtoi(argv[2]), _wtoi(argv[3]),
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        return print(state_of(window)), 0;
    }
    if (command == L"close") {
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        wait_for([window] { return ::IsWindowVisible(window) ? nullptr : window; });
        return print(state_of(window)), 0;
    }
    print(L"usage: desktop_probe window | resize <w> <h> | close | menu <n> | answer-box");
    return 2;
}
