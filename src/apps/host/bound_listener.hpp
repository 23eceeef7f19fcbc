// The inside of BoundListener (first_free_port.hpp), for the files of this
// folder that take its acceptor.
#pragma once

#include <asio/ip/tcp.hpp>

#include "apps/host/first_free_port.hpp"

namespace corvanta::apps::host {

struct BoundListener {
    asio::ip::tcp::acceptor acceptor;
};

}  // namespace corvanta::apps::host
