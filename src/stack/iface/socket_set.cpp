#include "stack/iface/socket_set.hpp"

#include "base/log.hpp"
#include "stack/panic.hpp"

namespace brindle {
namespace {

spdlog::logger& set_log() {
    static spdlog::logger& lg = corvanta::base::log::target("brindle::iface::socket_set");
    return lg;
}

}  // namespace

SocketHandle SocketSet::add(Socket socket) {
    std::size_t index = 0;
    while (index < slots_.size() && slots_[index]) ++index;
    const SocketHandle handle{index};
    set_log().trace("[{}]: adding", index);
    if (index == slots_.size())
        slots_.emplace_back(SocketItem{SocketMeta(handle), std::move(socket)});
    else
        slots_[index].emplace(SocketItem{SocketMeta(handle), std::move(socket)});
    ++occupied_;
    return handle;
}

SocketItem& SocketSet::item(SocketHandle handle) {
    if (handle.index >= slots_.size())
        panic("index out of bounds: the len is " + std::to_string(slots_.size()) + " but the index is " +
              std::to_string(handle.index));
    std::optional<SocketItem>& slot = slots_[handle.index];
    if (!slot) panic("handle does not refer to a valid socket");
    return *slot;
}

void SocketSet::wrong_type() { panic("handle refers to a socket of a wrong type"); }

Socket SocketSet::remove(SocketHandle handle) {
    set_log().trace("[{}]: removing", handle.index);
    SocketItem& it = item(handle);
    Socket out = std::move(it.socket);
    slots_[handle.index].reset();
    --occupied_;
    return out;
}

}  // namespace brindle
