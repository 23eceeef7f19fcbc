#include "control/server/slot_recall.hpp"

#include <asio/post.hpp>

#include "base/asio_await.hpp"

namespace corvanta::control {

SlotRecall::SlotRecall(asio::any_io_executor strand) : wake_(std::move(strand), asio::steady_timer::time_point::max()) {}

void SlotRecall::recall() {
    asio::post(wake_.get_executor(), [self = shared_from_this()] {
        self->recalled_ = true;
        self->wake_.cancel();
    });
}

asio::awaitable<void> SlotRecall::recalled() {
    // Ends when woken, or when the wait is cancelled because another
    // operation it raced with won: only the flag says the slot is gone.
    if (!recalled_) co_await wake_.async_wait(base::use_tuple);
}

}  // namespace corvanta::control
