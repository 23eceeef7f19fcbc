/*
 * Yields queued connections oldest first: each round takes one under the stack's lock, builds its
 * stream outside it, and otherwise parks until the queue fills or the stack ends.
 */
#include "netstack/tcp_listener.hpp"

#include "netstack/shared_state.hpp"

namespace corvanta::netstack {

asio::awaitable<std::optional<base::Result<AcceptedStream>>> TcpListener::accept() {
    using Item = std::optional<base::Result<AcceptedStream>>;
    auto& s = *shared_;
    for (;;) {
        std::optional<detail::AcceptedConn> a;
        bool ended = false;
        {
            std::lock_guard g(s.mu);
            if (!s.accepted.empty()) {
                a.emplace(std::move(s.accepted.front()));
                s.accepted.pop_front();
            } else {
                // Looked at only when the queue is empty, so connections accepted before the stack
                // ended are still yielded before the empty value.
                ended = s.ended;
            }
        }
        if (a) {
            Item item(AcceptedStream{TcpStream(std::move(a->conn), a->local, a->remote), a->local, a->remote});
            co_return item;
        }
        if (ended) co_return Item();
        auto [ec] = co_await s.accepts.wait(shared_, s.mu, [&s] { return s.ended || !s.accepted.empty(); });
        if (ec) {
            Item item(base::Error::from_error_code(ec));
            co_return item;
        }
    }
}

}  // namespace corvanta::netstack
