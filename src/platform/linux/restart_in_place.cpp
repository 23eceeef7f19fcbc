/*
 * Replaces the running process image through execve, so the pid stays the same and a successful
 * restart never returns to its caller. The argument list is built first; then descriptors and the
 * signal mask are prepared, because both carry over into the new image.
 */
#include "platform/restart_in_place.hpp"

#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/current_process.hpp"

extern char** environ;

namespace corvanta::platform {
namespace {

// The name the program was started with (argv[0]), as `ps` shows it.
std::string started_name() {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string name;
    std::getline(cmdline, name, '\0');
    if (!name.empty()) return name;
    const auto exe = current_executable_path();
    return exe ? exe->string() : std::string("corvanta");
}

}  // namespace

bool restart_in_place_supported() { return current_executable_path().has_value(); }

base::Error restart_in_place(const std::vector<std::string>& arguments) {
    std::vector<std::string> texts{started_name()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers reach into `texts`, which must stay unchanged until execve; the null entry
    // ends the list.
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // A kernel without the flag fails it; every descriptor of ours is
    // close-on-exec already.
    (void)::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    // The signal mask survives execve: a SIGTERM blocked in this thread would stay blocked in the
    // restarted program.
    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

    // execve returns only on failure, so the next call is the fallback, and the errno reported
    // comes from that one.
    if (const auto exe = current_executable_path()) ::execve(exe->c_str(), argv.data(), environ);
    ::execve("/proc/self/exe", argv.data(), environ);
    return base::Error::from_error_code(std::error_code(errno, std::system_category()))
        .context("无法重新执行程序 " + std::string(argv.front()));
}

}  // namespace corvanta::platform
