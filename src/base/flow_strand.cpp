/*
 * Gives a flow a strand of its own or keeps the one it has, by looking for the concrete executor
 * type inside the type-erased one.
 */
#include "base/flow_strand.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace corvanta::base {

using IoStrand = asio::strand<asio::io_context::executor_type>;

asio::any_io_executor make_flow_strand(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return IoStrand(*io);
    // A strand built on the old strand would still be serialized with it.
    if (const auto* strand = ex.target<IoStrand>()) return IoStrand(strand->get_inner_executor());
    return asio::make_strand(ex);
}

asio::any_io_executor flow_strand_of(const asio::any_io_executor& ex) {
    if (ex.target<IoStrand>() != nullptr) return ex;
    return make_flow_strand(ex);
}

}  // namespace corvanta::base
