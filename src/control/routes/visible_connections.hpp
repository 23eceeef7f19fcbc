// Which of the computer's connections a request may see in the flows and
// the traffic statistics: the owners (the service's account and the
// configuration file's owner, as found when the connection was accepted)
// see them all; any other account only its own, a connection being the
// account's whose socket it is (Linux: the socket's user; Windows: the user
// of the process that holds it); a client whose account cannot be told,
// none. Which process a connection goes to and which domain it named are
// nobody else's business.
#pragma once

#include <vector>

#include "control/server/request_client.hpp"
#include "platform/accounts.hpp"
#include "proto/model.hpp"

namespace corvanta::control {

// The connections of `live` that `client` may see, in their order. Asks
// `accounts` (Windows opens each holder's token once): run it where
// blocking is allowed.
std::vector<proto::FlowMeta> visible_connections(std::vector<proto::FlowMeta> live, const RequestClient& client,
                                                 platform::Accounts& accounts);

}  // namespace corvanta::control
