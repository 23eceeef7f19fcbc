#include "proxy/physical_interface.hpp"

#include <atomic>

namespace corvanta::proxy {
namespace {
// Process-wide: the outbounds bind to it in the agent too, which has no
// engine runtime to hold it (engine::CaptureStatus publishes it).
std::atomic<std::uint32_t> g_index{0};
}

void set_physical_interface_index(std::uint32_t index) { g_index.exchange(index); }

std::uint32_t physical_interface_index() { return g_index.load(); }

}  // namespace corvanta::proxy
