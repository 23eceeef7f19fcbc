// Network namespaces for tests that need root. A namespace made for one test
// is deleted afterwards, also when the test fails. Test code enters one on a
// thread of its own: namespaces belong to threads, so the rest of the test
// process (and the machine) stays untouched, and programs that thread starts
// run inside.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_runner.hpp"

namespace corvanta::testing {

// A command line run inside the named namespace by `ip netns exec`.
inline std::vector<std::string> in_network_namespace(const std::string& name, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name});
    return argv;
}

// Moves the calling thread into the named namespace (made by `ip netns`).
inline bool enter_network_namespace(const std::string& name) {
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

// Runs `body` on a new thread inside the named namespace and waits for it.
// Returns false, without running it, when the thread cannot enter.
inline bool run_in_network_namespace(const std::string& name, const std::function<void()>& body) {
    bool entered = false;
    std::thread t([&] {
        entered = enter_network_namespace(name);
        if (entered) body();
    });
    t.join();
    return entered;
}

class ScopedNetworkNamespace {
public:
    explicit ScopedNetworkNamespace(std::string name) : name_(std::move(name)) {
        auto runner = platform::make_process_runner();
        (void)runner->run({"ip", {"netns", "del", name_}});  // left over from a killed run
        auto out = runner->run({"ip", {"netns", "add", name_}});
        created_ = out && out->success();
    }
    ~ScopedNetworkNamespace() {
        if (created_) (void)platform::make_process_runner()->run({"ip", {"netns", "del", name_}});
    }
    ScopedNetworkNamespace(const ScopedNetworkNamespace&) = delete;
    ScopedNetworkNamespace& operator=(const ScopedNetworkNamespace&) = delete;

    bool created() const { return created_; }
    const std::string& name() const { return name_; }

    // Runs `body` on a new thread inside the namespace and waits for it.
    // Returns false, without running it, when the thread cannot enter.
    bool run_inside(const std::function<void()>& body) const { return run_in_network_namespace(name_, body); }

private:
    std::string name_;
    bool created_ = false;
};

}  // namespace corvanta::testing
