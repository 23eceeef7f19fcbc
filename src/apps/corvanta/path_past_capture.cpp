#include "apps/corvanta/path_past_capture.hpp"

#include "platform/default_route.hpp"
#include "platform/route_lookup.hpp"

namespace corvanta::apps::cli {

proxy::DirectPathHandle path_past_capture() {
    const auto card = platform::find_default_route();
    if (!card) return nullptr;
    // The middle of the split route 0.0.0.0/1, away from any private range.
    const auto chosen = platform::route_to(base::Ipv4Addr(64, 0, 0, 1));
    if (!chosen || !*chosen || (*chosen)->if_index == card->if_index) return nullptr;
    auto path = std::make_shared<proxy::DirectPath>();
    path->card.set_index(card->if_index);
    return path;
}

}  // namespace corvanta::apps::cli
