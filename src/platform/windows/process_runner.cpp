// Child processes on Windows: CreateProcessW with CREATE_NO_WINDOW. Only the
// three standard handles are inherited (an explicit handle list), so children
// never hold our sockets or files.
#include "platform/process_runner.hpp"

#include <windows.h>

#include <thread>
#include <vector>

#include "platform/windows/win32_error.hpp"
#include "platform/windows_command_line.hpp"

namespace corvanta::platform {
namespace {

using base::Command;
using base::CommandOutput;
using base::Result;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        reset(o.release());
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = h;
    }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_ = nullptr;
};

std::string read_all(HANDLE pipe) {
    std::string text;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
    return text;
}

class WindowsProcessRunner final : public base::CommandRunner {
public:
    Result<CommandOutput> run(const Command& command) override {
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE r = nullptr, w = nullptr;
        if (!::CreatePipe(&r, &w, &sa, 0)) return last_win32_error();
        Handle out_r(r), out_w(w);
        if (!::CreatePipe(&r, &w, &sa, 0)) return last_win32_error();
        Handle err_r(r), err_w(w);
        ::SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0);
        Handle in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                nullptr));
        if (!in.valid()) return last_win32_error();

        SIZE_T attr_size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
        std::vector<unsigned char> attr_buf(attr_size);
        auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
        if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return last_win32_error();
        HANDLE inherit[3] = {in.get(), out_w.get(), err_w.get()};
        if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                         nullptr, nullptr)) {
            auto e = last_win32_error();
            ::DeleteProcThreadAttributeList(attrs);
            return e;
        }

        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = in.get();
        si.StartupInfo.hStdOutput = out_w.get();
        si.StartupInfo.hStdError = err_w.get();
        si.lpAttributeList = attrs;

        std::wstring line = widen(windows_command_line(command));
        PROCESS_INFORMATION pi{};
        BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                        &si.StartupInfo, &pi);
        DWORD start_error = started ? 0 : ::GetLastError();
        ::DeleteProcThreadAttributeList(attrs);
        if (!started) return win32_error(start_error);
        Handle process(pi.hProcess);
        Handle thread(pi.hThread);
        out_w.reset();
        err_w.reset();
        in.reset();

        CommandOutput output;
        std::thread err_reader([&] { output.stderr_text = read_all(err_r.get()); });
        output.stdout_text = read_all(out_r.get());
        err_reader.join();

        if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return last_win32_error();
        DWORD code = 0;
        if (!::GetExitCodeProcess(process.get(), &code)) return last_win32_error();
        output.exit_code = static_cast<int>(code);
        return output;
    }
};

}  // namespace

std::unique_ptr<base::CommandRunner> make_process_runner() {
    return std::make_unique<WindowsProcessRunner>();
}

}  // namespace corvanta::platform
