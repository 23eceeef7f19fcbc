// The runner: the task body that drives the stack.
//
// It owns the stack's interface, device and sockets on a thread of its own
// (an event loop that `executor()` names: the packet tasks run there too, so
// that the stack, its packet output and their wake-ups meet on one thread
// without a lock hand-off per packet) and loops: take the packets the sink handed in (a connection request
// first gets its listening socket; UDP datagrams go to the UDP side), poll
// the interface, move each connection's bytes between its socket and its
// stream's queues, hand newly established connections to the listener,
// remove closed sockets, pass the stack's output to the packet stream, and
// sleep until the stack's next timer (5 ms when no socket has one), cut
// short by any packet or application-side action.
//
// It ends normally once the sink has been dropped, and then ends the packet
// stream, the UDP side, the listener and every stream. A caller error inside
// the stack (brindle::StackPanic) escapes from `run` as an exception.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/result.hpp"

namespace corvanta::netstack {

namespace detail {
class RunnerCore;
}

class StackRunner {
public:
    explicit StackRunner(std::unique_ptr<detail::RunnerCore> core);
    StackRunner(StackRunner&&) noexcept;
    StackRunner& operator=(StackRunner&&) noexcept;
    ~StackRunner();

    // Runs the stack to its end (see above) on the stack's thread, which it
    // starts. Call once.
    asio::awaitable<base::VoidResult> run();

    // The stack's event loop, for the tasks that move packets in and out.
    // What is started there before `run` waits for it; the thread ends once
    // the stack has ended and those tasks are done.
    asio::any_io_executor executor() const;

private:
    struct Thread;
    std::unique_ptr<detail::RunnerCore> core_;
    std::shared_ptr<Thread> thread_;
};

// How many passes of any stack of the process have taken packets in: it
// stands still exactly while no traffic arrives (the engine watches it to
// hand memory back once the traffic is over).
std::uint64_t traffic_passes();

}  // namespace corvanta::netstack
