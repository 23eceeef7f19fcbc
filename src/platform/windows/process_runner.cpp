// Child processes on Windows: CreateProcessW with CREATE_NO_WINDOW. Only the
// three standard handles are inherited (an explicit handle list), so children
// never hold our sockets or files. Each child runs in a job object of its
// own, so that a run past its time limit ends it together with whatever it
// started.
#include "platform/process_runner.hpp"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
    // The source is left null, so exactly one Handle closes the underlying handle.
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
        // Win32 calls disagree on their failure value: CreatePipe and job calls leave null,
        // CreateFileW returns INVALID_HANDLE_VALUE. Neither may reach CloseHandle.
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = h;
    }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_ = nullptr;
};

// Blocks until every write end of the pipe is closed, when ReadFile fails with a broken pipe, or
// until the read is cancelled. Whatever arrived before that is returned.
std::string read_all(HANDLE pipe) {
    std::string text;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
    return text;
}

// The two pipe readers, which report when both have reached end of file.
class PipeReaders {
public:
    // Both pipes are drained at the same time, since a child that fills one while we read only the
    // other would block for good. The threads write into output, so it must outlive this object
    // and must not be read before the destructor has joined them.
    PipeReaders(HANDLE out, HANDLE err, CommandOutput& output)
        : out_(out), err_(err),
          out_thread_([this, &output] {
              output.stdout_text = read_all(out_);
              finish();
          }),
          err_thread_([this, &output] {
              output.stderr_text = read_all(err_);
              finish();
          }) {}
    ~PipeReaders() {
        out_thread_.join();
        err_thread_.join();
    }

    // Returns false if a reader is still busy at the deadline. The predicate also covers readers
    // that finished before the wait began.
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock g(mu_);
        return done_cv_.wait_until(g, deadline, [this] { return done_ == 2; });
    }
    // Ends reads that wait on pipes which a process outside the job holds.
    void cancel() {
        ::CancelIoEx(out_, nullptr);
        ::CancelIoEx(err_, nullptr);
    }

private:
    void finish() {
        std::lock_guard g(mu_);
        ++done_;
        done_cv_.notify_all();
    }

    HANDLE out_;
    HANDLE err_;
    std::mutex mu_;
    std::condition_variable done_cv_;
    int done_ = 0;
    // The threads stay the last members: they start during construction and use the handles, mutex
    // and counter declared above, which must exist by then.
    std::thread out_thread_;
    std::thread err_thread_;
};

base::Error timed_out(const Command& command, std::chrono::milliseconds limit) {
    return base::Error(fmt::format("{} did not end within {} ms and was killed", command.program, limit.count()));
}

class WindowsProcessRunner final : public base::CommandRunner {
public:
    explicit WindowsProcessRunner(std::chrono::milliseconds limit) : limit_(limit) {}

    // Runs the command to its end and returns its exit code and both output texts. The order is
    // job, pipes, handle list, suspended start, job assignment, resume, then waiting under one
    // deadline. Early returns rely on the Handle objects to close what was opened so far.
    Result<CommandOutput> run(const Command& command) override {
        // Closing the job's last handle ends whatever still runs in it.
        Handle job(::CreateJobObjectW(nullptr, nullptr));
        if (!job.valid()) return last_win32_error();
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION job_limits{};
        // This also covers our own end: the system then closes the job handle, and the child goes
        // with it.
        job_limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &job_limits,
                                       sizeof job_limits)) {
            return last_win32_error();
        }

        // TRUE makes the pipe ends and the NUL handle inheritable, which the handle list below
        // requires. The two read ends are made private again right after, as they belong to us
        // alone.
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

        // The first call is expected to fail; it only reports how many bytes the list needs.
        SIZE_T attr_size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
        std::vector<unsigned char> attr_buf(attr_size);
        auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
        if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return last_win32_error();
        // The attribute list keeps a pointer to this array rather than a copy, so the array has to
        // live until the list is deleted.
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

        // CreateProcessW may write into the command line, so it gets a mutable buffer of its own.
        std::wstring line = widen(windows_command_line(command));
        PROCESS_INFORMATION pi{};
        // Suspended until it is in the job, so that nothing it starts escapes.
        BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                                        nullptr, nullptr, &si.StartupInfo, &pi);
        // Saved at once, because deleting the attribute list may overwrite the thread's last
        // error.
        DWORD start_error = started ? 0 : ::GetLastError();
        ::DeleteProcThreadAttributeList(attrs);
        if (!started) return win32_error(start_error);
        Handle process(pi.hProcess);
        Handle thread(pi.hThread);
        // Our copies of the write ends must go before reading starts. While one stays open the
        // pipe never reaches end of file and the readers would wait until the deadline.
        out_w.reset();
        err_w.reset();
        in.reset();
        // The child is still suspended and outside the job here, so closing the job would not end
        // it and it has to be terminated directly.
        if (!::AssignProcessToJobObject(job.get(), process.get())) {
            auto e = last_win32_error();
            ::TerminateProcess(process.get(), 1);
            return e;
        }
        ::ResumeThread(thread.get());

        const auto deadline = std::chrono::steady_clock::now() + limit_;
        CommandOutput output;
        bool in_time = true;
        {
            PipeReaders readers(out_r.get(), err_r.get(), output);
            // Rounding up keeps a remainder such as 0.4 ms as a 1 ms wait instead of cutting it to
            // 0. A deadline already past gives 0, which only polls the process.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const DWORD wait_ms = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
            // Exit of the process and end of both pipes share one deadline: with a limit of 5000
            // ms and an exit after 4000, the readers have about 1000 left. A program that exits
            // but leaves a descendant holding its output therefore counts as late too.
            in_time = ::WaitForSingleObject(process.get(), wait_ms) == WAIT_OBJECT_0 && readers.wait_until(deadline);
            if (!in_time) {
                ::TerminateJobObject(job.get(), 1);
                // Ending the job normally closes the write ends, so the readers get a second to
                // finish by themselves. Without the cancel, the joins at the end of this block
                // could hang on a pipe held elsewhere.
                if (!readers.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(1))) readers.cancel();
            }
        }
        if (!in_time) return timed_out(command, limit_);
        DWORD code = 0;
        if (!::GetExitCodeProcess(process.get(), &code)) return last_win32_error();
        // Exit codes are unsigned in Windows, so 0xC0000005 becomes -1073741819 here.
        output.exit_code = static_cast<int>(code);
        return output;
    }

private:
    std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<base::CommandRunner> make_process_runner(std::chrono::milliseconds time_limit) {
    return std::make_unique<WindowsProcessRunner>(time_limit);
}

}  // namespace corvanta::platform
