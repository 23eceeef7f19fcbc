// The workers that carry traffic while capture is up: one system thread and,
// for each lane of the stack (netstack/flow_lane.hpp), these tasks, started
// by the engine's run and never awaited by it:
//
//   tun_reader_thread      adapter session -> each lane's packet queue
//                          (blocking thread; a TCP packet goes to the lane of
//                          its connection)
//   adapter_to_stack_task  packet queue -> the lane's packet sink
//   stack_to_adapter_task  the lane's packet stream -> adapter session
//   stack_driver_task      runs the lane's stack; when it stops while the
//                          engine runs, removes the routes (fail-safe)
//   udp_dns_task           DNS datagrams through the fake-IP responder (the
//                          first lane, which takes every UDP packet), each
//                          query for its sender's account
//   tcp_accept_task        each connection the lane accepted into its flow task
//                          (on the lane's thread, like the flow it starts)
//
// They end in a chain: the reader ends when the engine stops (or a queue's
// receiver is gone) and closes the queues; the sink tasks then end and drop
// the sinks, which ends the stacks; their ends end the stream, UDP and
// accept tasks. Log records carry the target `corvanta_core::engine`.
//
// Packets move in batches: the reader takes what the adapter holds at once,
// a sink task hands a batch to its stack with one wake-up, and a stream task
// writes every packet a pass of its stack produced. The sink and stream
// tasks run on their lane's own thread (netstack::StackRunner::executor), so
// that a stack, its adapter writes and their wake-ups stay on one thread,
// and the lanes' writes run side by side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/bounded_queue.hpp"
#include "base/descriptor_budget.hpp"
#include "base/ip_packet.hpp"
#include "base/result.hpp"
#include "base/spare_buffers.hpp"
#include "engine/fake_ip_pool.hpp"
#include "engine/flow_handler.hpp"
#include "engine/engine_control.hpp"
#include "engine/route_manager.hpp"
#include "netstack/packet_io.hpp"
#include "netstack/tcp_listener.hpp"
#include "netstack/udp_socket.hpp"
#include "platform/tun_adapter.hpp"
#include "sniffer/process_sniffer.hpp"

namespace corvanta::base {
class BlockingPool;
}

namespace corvanta::engine {

// The name the log records give the user-space stack.
inline constexpr const char* kStackName = "Brindle";

// Packets between the reader thread and the stack.
inline constexpr std::size_t kPacketQueueCapacity = 1024;
// Packets read from the adapter, and handed to the stack, in one go.
inline constexpr std::size_t kReadBatch = 256;

// The packets from the reader thread to the stack, and back the other way
// the emptied buffers of packets the stack is done with, which the reader
// fills again: a packet's buffer is then neither made on one thread and
// freed on the other (the allocator's lock between them) nor made anew.
class PacketQueue : public base::BoundedQueue<base::IpPacket> {
public:
    using BoundedQueue::BoundedQueue;
    // Keeps `buffers` for the reader (a bounded number; more are freed);
    // `buffers` is left empty.
    void give_spare(std::vector<std::vector<std::uint8_t>>& buffers);
    // Appends every buffer kept to `out`.
    void take_spare(std::vector<std::vector<std::uint8_t>>& out);

private:
    std::mutex spare_mu_;
    base::SpareBuffers spare_;
};

// The engine's live flag (EngineControl::live_flag): the workers go on
// while it holds.
using RunningFlag = std::shared_ptr<const std::atomic<bool>>;

// One queue per lane, in lane order.
using PacketQueues = std::vector<std::shared_ptr<PacketQueue>>;

void tun_reader_thread(RunningFlag running, std::shared_ptr<platform::TunSession> session, PacketQueues queues);

asio::awaitable<void> adapter_to_stack_task(netstack::PacketSink sink, std::shared_ptr<PacketQueue> queue);

// The stack-to-adapter tasks still running. The stacks reset every
// connection as they end, and a stop waits (for a bounded time) until these
// tasks have written that to the adapter, before the adapter may go.
using WritersLeft = std::shared_ptr<std::atomic<std::size_t>>;

// Counted in `writers` until it ends (the caller counts it in before it
// starts).
asio::awaitable<void> stack_to_adapter_task(netstack::PacketStream stream,
                                           std::shared_ptr<platform::TunSession> session, WritersLeft writers);

// Until every writer has ended, or `limit` has passed.
asio::awaitable<void> wait_for_writers(WritersLeft writers, std::chrono::milliseconds limit);

// Runs the stack to its end; a thrown exception counts as a panic of the
// stack. `cleanup_split` is the stateless clean-up of the split routes. The
// fail-safe runs once: the first lane to stop while capture is active runs
// it (the capture flag tells).
using StackRun = std::function<asio::awaitable<base::VoidResult>()>;
asio::awaitable<void> stack_driver_task(StackRun run, RunningFlag running, std::shared_ptr<CaptureFlag> capture,
                                        std::shared_ptr<SharedRouteManager> routes,
                                        std::function<void()> cleanup_split);

// Who sent each DNS query: the fake-IP pool shares its addresses between
// them, charged as captured flows are (the account, where the lookup names
// one, else the process; one owner for every query whose sender is gone).
struct QueryOwners {
    std::shared_ptr<sniffer::ProcessSniffer> sniffer;
    // Where a lookup that must read a system table waits (the runtime's
    // blocking pool).
    std::shared_ptr<base::BlockingPool> blocking;
};

// A query whose owner only a table read can tell waits in a queue of this
// many for one of a few lookups of its own on the blocking pool; one more
// is dropped (its sender asks again), so that neither the DNS task nor the
// blocking pool waits on a flood.
inline constexpr std::size_t kOwnerLookupQueue = 64;
inline constexpr std::size_t kOwnerLookups = 2;

// A query the pool would hand an address for is answered for its owner,
// found at once where the lookup has a quick way, else by the lookups
// above; every other datagram to or from port 53 is answered at once.
asio::awaitable<void> udp_dns_task(netstack::UdpSocket udp, std::shared_ptr<FakeIpPool> pool, QueryOwners owners);

// Each connection that the budget admits (flow_admission.hpp) goes to its
// flow task; the others are reset.
asio::awaitable<void> tcp_accept_task(netstack::TcpListener listener, FlowContext context,
                                      std::shared_ptr<base::DescriptorBudget> descriptors);

}  // namespace corvanta::engine
