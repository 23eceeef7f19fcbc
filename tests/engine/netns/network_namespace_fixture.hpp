// A network namespace made for one test and deleted afterwards, also when the
// test fails. The test body runs on a thread that has entered the namespace:
// namespaces belong to threads, so the rest of the test process (and the
// machine) stays untouched, and programs that thread starts run inside.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process_runner.hpp"

namespace corvanta::testing {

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
    bool created() const { return created_; }
    const std::string& name() const { return name_; }

    // Runs `body` on a new thread inside the namespace and waits for it.
    // Returns false, without running it, when the thread cannot enter.
    bool run_inside(const std::function<void()>& body) const {
        bool entered = false;
        std::thread t([&] {
            int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (entered) body();
        });
        t.join();
        return entered;
    }

private:
    std::string name_;
    bool created_ = false;
};

}  // namespace corvanta::testing
