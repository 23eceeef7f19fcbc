// The way out for a one-shot command's own connection (`test-proxy`) while a
// service captures on this computer: its split routes would take the
// connection into the adapter, where the running engine would treat it as a
// captured flow and answer it itself, or send it through an outbound.
#pragma once

#include "proxy/direct_resolver.hpp"

namespace corvanta::apps::cli {

// When a capture's split routes are in place (the kernel's route into
// 0.0.0.0/1 leaves by another interface than the physical card), a path over
// the physical card, as the service's direct connections take: sockets tied
// to the card, names resolved past the fake-IP DNS. Otherwise none, and the
// connection takes the ordinary routing and the system resolver.
proxy::DirectPathHandle path_past_capture();

}  // namespace corvanta::apps::cli
