// Network namespaces for tests that need root. A namespace made for one test
// is deleted afterwards, also when the test fails. Test code enters one on a
// thread of its own: namespaces belong to threads, so the rest of the test
// process (and the machine) stays untouched, and programs that thread starts
// run inside.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_runner.hpp"
#include "support/child_process.hpp"

namespace corvanta::testing {

// A command line run inside the named namespace by `ip netns exec`.
inline std::vector<std::string> in_network_namespace(const std::string& name, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name});
    return argv;
}

// Runs the program inside the named namespace to its end (killed after
// `seconds`) and collects both outputs.
inline ProgramOutput run_program_in_namespace(const std::string& name, std::vector<std::string> argv,
                                              int seconds = 20) {
    return run_program(ProgramRun{in_network_namespace(name, std::move(argv)), {}, {}, {}, seconds});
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

// Joins two namespaces made by `ip netns` with a veth pair, "veth-h" in `a`
// and "veth-n" in `b`, with the given addresses (a.b.c.d/nn), both ends and
// both loopbacks up. False when a step failed.
inline bool join_by_veth(const std::string& a, const std::string& a_address, const std::string& b,
                         const std::string& b_address) {
    auto runner = platform::make_process_runner();
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", "veth-h", "netns", a, "type", "veth", "peer", "name", "veth-n", "netns", b},
        {"-n", a, "link", "set", "lo", "up"},
        {"-n", a, "addr", "add", a_address, "dev", "veth-h"},
        {"-n", a, "link", "set", "veth-h", "up"},
        {"-n", b, "link", "set", "lo", "up"},
        {"-n", b, "addr", "add", b_address, "dev", "veth-n"},
        {"-n", b, "link", "set", "veth-n", "up"},
    };
    for (const auto& args : steps) {
        auto out = runner->run({"ip", args});
        if (!out || !out->success()) return false;
    }
    return true;
}

// The process listening on the TCP port inside the named namespace, as `ss`
// reports it; 0 for none.
inline int listener_pid(const std::string& ns, int port) {
    auto out = platform::make_process_runner()->run(
        {"ip", {"netns", "exec", ns, "ss", "-ltnpH", "sport = :" + std::to_string(port)}});
    if (!out) return 0;
    const auto at = out->stdout_text.find("pid=");
    return at == std::string::npos ? 0 : std::atoi(out->stdout_text.c_str() + at + 4);
}

// Every namespace a test makes goes through this script, which records it
// as ours; the records are what lets a later run remove one that a killed
// run left, and nothing else (see the script).
inline constexpr const char* kTestNamespaces = CORVANTA_SOURCE_DIR "/scripts/test-netns.sh";

// Removes, once per test program, the namespaces (with the processes inside)
// of test runs that were killed on the spot (past CTest's limit); never a
// live run's, never one the tests did not make.
inline void remove_stale_namespaces() {
    static const bool removed = [] {
        (void)platform::make_process_runner(std::chrono::seconds(60))->run({kTestNamespaces, {"sweep"}});
        return true;
    }();
    (void)removed;
}

// Makes the named namespace as this test program's; false when it could not.
inline bool add_test_namespace(const std::string& name) {
    auto out = platform::make_process_runner()->run({kTestNamespaces, {"add", name, std::to_string(::getpid())}});
    return out && out->success();
}

// Deletes a namespace that add_test_namespace made, with whatever still runs
// inside it.
inline void delete_test_namespace(const std::string& name) {
    (void)platform::make_process_runner(std::chrono::seconds(60))->run({kTestNamespaces, {"del", name}});
}

class ScopedNetworkNamespace {
public:
    explicit ScopedNetworkNamespace(std::string name) : name_(std::move(name)) {
        remove_stale_namespaces();
        created_ = add_test_namespace(name_);
    }
    ~ScopedNetworkNamespace() {
        if (created_) delete_test_namespace(name_);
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
