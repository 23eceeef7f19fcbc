// What tells a connection that is still reading its request that its slot
// was given to another connection (connection_slots.hpp): it stops reading
// and answers that its request was not served, rather than being closed
// without a word while its client waits.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace corvanta::control {

class SlotRecall : public std::enable_shared_from_this<SlotRecall> {
public:
    // `strand`: the connection's, where its task runs.
    static std::shared_ptr<SlotRecall> create(asio::any_io_executor strand) {
        return std::shared_ptr<SlotRecall>(new SlotRecall(std::move(strand)));
    }

    // From any thread: the connection learns it on its strand.
    void recall();
    // On the strand: completes once recalled (at once when it was), or
    // when cancelled; one waiter at a time.
    asio::awaitable<void> recalled();
    // On the strand.
    bool was_recalled() const { return recalled_; }

private:
    explicit SlotRecall(asio::any_io_executor strand);

    asio::steady_timer wake_;
    bool recalled_ = false;
};

}  // namespace corvanta::control
