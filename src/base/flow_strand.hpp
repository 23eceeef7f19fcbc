// The strand a flow (a captured connection and its relay) runs on.
//
// Asio copies a waiting operation's executor several times, with work
// tracking, and an any_io_executor keeps a copy inline only when it is small.
// A strand over the io_context's own executor is small enough; a strand over
// an any_io_executor (or a strand of a strand) is not, and each copy then
// costs a heap allocation that lives as long as the wait: a kilobyte or more
// for every idle connection. So where the executor runs on an io_context the
// strand is made over its own executor.
#pragma once

#include <asio/any_io_executor.hpp>

namespace corvanta::base {

// A new strand for one flow on the context of `ex`.
asio::any_io_executor make_flow_strand(const asio::any_io_executor& ex);

// `ex` itself when it is such a strand already, else a new one.
asio::any_io_executor flow_strand_of(const asio::any_io_executor& ex);

}  // namespace corvanta::base
