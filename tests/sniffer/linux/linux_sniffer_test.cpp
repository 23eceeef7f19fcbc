// The Linux back end against the real kernel: a child process holds
// connections to listeners this test opens on loopback, and the lookup must
// name it.
#include "linux_sniffer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sniffer/interface_counters.hpp"

#include "platform/linux/unique_fd.hpp"

#include "proc_fs.hpp"
#include "serving_processes.hpp"
#include "support/network_namespace.hpp"

extern char** environ;

namespace corvanta::sniffer {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Connects over IPv4, over a dual-stack IPv6 socket to the IPv4 listener,
// and over genuine IPv6 when a port for it is given; prints the three local
// ports (0 for the ones it could not open) and waits to be killed.
constexpr const char* kChildScript = R"(
import socket, sys, time
port4, port6 = int(sys.argv[1]), int(sys.argv[2])
a = socket.create_connection(('127.0.0.1', port4))
ports = [a.getsockname()[1], 0, 0]
try:
    b = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    b.connect(('::ffff:127.0.0.1', port4))
    ports[1] = b.getsockname()[1]
except OSError:
    pass
if port6:
    c = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    c.connect(('::1', port6))
    ports[2] = c.getsockname()[1]
print(*ports, flush=True)
time.sleep(60)
)";

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A listener on the loopback address of the family, on a free port; the port
// is 0 when the family is not available.
std::uint16_t listen_on_loopback(Fd& s, int family) {
    s.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return 0;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    }
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s.fd, 8) != 0) return 0;
    len = sizeof ss;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A connection of this process to `port` on 127.0.0.1; its local port, 0
// when it could not connect.
std::uint16_t connect_on_loopback(Fd& s, std::uint16_t port) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 0;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&from), &len);
    return ntohs(from.sin_port);
}

SocketEnds ends(const char* local, std::uint16_t local_port, const char* remote, std::uint16_t remote_port) {
    return SocketEnds{base::SocketAddr(*base::IpAddr::parse(local), local_port),
                      base::SocketAddr(*base::IpAddr::parse(remote), remote_port)};
}

// The child, ended by its pid when the test is over (also on failure).
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// One line from the pipe, waiting at most 10 s.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < 200) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        if (::read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

// Starts `script` in python3 with `args`, its standard output on `out` and,
// when given, its standard input on `in`; the child's pid, or -1.
pid_t spawn_python(const char* script, const std::vector<std::string>& args, int out, int in = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(script)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Starts `script` in python3 with `args` and returns the first line it
// prints ("" when it printed none within 10 s).
std::string run_python(Child& child, const char* script, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    Fd read_end{fds[0]};
    child.pid = spawn_python(script, args, fds[1]);
    ::close(fds[1]);
    if (child.pid < 0) return {};
    return read_line(read_end.fd);
}

// A python3 child that reads lines from the test and prints lines back.
struct Conversation {
    Child child;
    Fd to_child;
    Fd from_child;
    // Starts `script` with `args`; false when it could not be started.
    bool start(const char* script, const std::vector<std::string>& args) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        from_child.fd = out[0];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[1]);
            return false;
        }
        to_child.fd = in[1];
        child.pid = spawn_python(script, args, out[1], in[0]);
        ::close(out[1]);
        ::close(in[0]);
        return child.pid >= 0;
    }
    // Sends one line and returns the child's next line ("" after 10 s).
    std::string next_line(bool send_first = true) {
        if (send_first && ::write(to_child.fd, "\n", 1) != 1) return {};
        return read_line(from_child.fd);
    }
};

// The lookup tests run with either source of owners: the kernel's socket
// diagnostics and the /proc tables they fall back to.
class LinuxSnifferReal : public ::testing::TestWithParam<OwnerSource> {
protected:
    LinuxSniffer make(PortOwnerCache::Clock clock = &std::chrono::steady_clock::now) const {
        return LinuxSniffer(std::move(clock), GetParam());
    }

    void SetUp() override {
        if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is missing";
        listen4_port = listen_on_loopback(listen4, AF_INET);
        ASSERT_NE(listen4_port, 0);
        listen6_port = listen_on_loopback(listen6, AF_INET6);

        std::istringstream in(
            run_python(child, kChildScript, {std::to_string(listen4_port), std::to_string(listen6_port)}));
        in >> port4 >> port_mapped >> port6;
        ASSERT_NE(port4, 0) << "the child did not connect";
        python_image = std::filesystem::canonical(kPython);
    }

    SocketEnds client4() const { return ends("127.0.0.1", port4, "127.0.0.1", listen4_port); }
    SocketEnds listener4() const { return ends("127.0.0.1", listen4_port, "0.0.0.0", 0); }

    Fd listen4, listen6;
    std::uint16_t listen4_port = 0, listen6_port = 0;
    Child child;
    std::uint16_t port4 = 0, port_mapped = 0, port6 = 0;
    std::filesystem::path python_image;
};

TEST_P(LinuxSnifferReal, FindsTheProcessThatOwnsALocalPort) {
    LinuxSniffer sniffer = make();
    const auto info = sniffer.lookup_by_local_port(client4());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, static_cast<std::uint32_t>(child.pid));
    EXPECT_EQ(info->path, python_image);
    EXPECT_EQ(info->name, python_image.filename().string());
    EXPECT_EQ(info->extra, std::nullopt);

    if (port_mapped != 0) {
        // IPv4 carried by an IPv6 socket is still an IPv4 connection.
        const auto mapped = sniffer.lookup_by_local_port(ends("127.0.0.1", port_mapped, "127.0.0.1", listen4_port));
        ASSERT_TRUE(mapped);
        EXPECT_EQ(mapped->pid, static_cast<std::uint32_t>(child.pid));
    }
    if (port6 != 0) {
        // Genuine IPv6 is outside the lookup.
        EXPECT_EQ(sniffer.lookup_by_local_port(ends("::1", port6, "::1", listen6_port)), std::nullopt);
    }

    // Our own listener (and the connections it accepted) belong to us.
    const auto self = sniffer.lookup_by_local_port(listener4());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(self->path, std::filesystem::canonical("/proc/self/exe"));
}

// Who holds a connection, as a program started for it must run: the user of
// exactly that socket, never of a neighbour on the same port.
TEST_P(LinuxSnifferReal, ConnectionOwnerIsTheUserOfThatVerySocket) {
    LinuxSniffer sniffer = make();
    const auto owner = sniffer.connection_owner(client4());
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, ::geteuid());
    if (port_mapped != 0) {
        const auto mapped = sniffer.connection_owner(ends("127.0.0.1", port_mapped, "127.0.0.1", listen4_port));
        ASSERT_TRUE(mapped);
        EXPECT_EQ(mapped->uid, ::geteuid());
    }
    EXPECT_EQ(sniffer.connection_owner(listener4()), std::nullopt);
    EXPECT_EQ(sniffer.connection_owner(ends("127.0.0.1", port4, "127.0.0.1", std::uint16_t(listen4_port + 1))),
              std::nullopt);
    EXPECT_EQ(sniffer.connection_owner(ends("127.0.0.2", port4, "127.0.0.1", listen4_port)), std::nullopt);
}

// The quick way answers only what it can tell without a walk over the
// processes: nothing before any owner is known, then the sockets of the
// process that owned the last one found, and the cached answers.
TEST_P(LinuxSnifferReal, QuickLookupAnswersOnlyWhatItCanTellAtOnce) {
    LinuxSniffer sniffer = make();
    const SocketEnds mapped = ends("127.0.0.1", port_mapped, "127.0.0.1", listen4_port);
    EXPECT_EQ(sniffer.quick_lookup(client4()), std::nullopt);
    ASSERT_TRUE(sniffer.lookup_by_local_port(client4()));
    if (GetParam() == OwnerSource::ProcTables) {
        EXPECT_EQ(sniffer.quick_lookup(client4()), std::nullopt);
        return;
    }
    const auto cached = sniffer.quick_lookup(client4());
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ((*cached)->pid, static_cast<std::uint32_t>(child.pid));
    if (port_mapped == 0) return;
    const auto same_process = sniffer.quick_lookup(mapped);
    ASSERT_TRUE(same_process && *same_process);
    EXPECT_EQ((*same_process)->pid, static_cast<std::uint32_t>(child.pid));
    // A connection nobody holds: only the slow way can say so.
    EXPECT_EQ(sniffer.quick_lookup(ends("127.0.0.1", 9, "127.0.0.1", listen4_port)), std::nullopt);
}

// A busy process: one connection and hundreds of other sockets; on a line
// from the test, its newest connection. Prints each local port.
constexpr const char* kBusyScript = R"(
import socket, sys, time
port4 = int(sys.argv[1])
first = socket.create_connection(('127.0.0.1', port4))
others = [socket.socketpair() for _ in range(300)]
print(first.getsockname()[1], flush=True)
sys.stdin.readline()
newest = socket.create_connection(('127.0.0.1', port4))
print(newest.getsockname()[1], flush=True)
time.sleep(60)
)";

// The quick way reads a busy process's descriptors from the newest down:
// the connection it opened last is found even behind hundreds of sockets.
TEST(LinuxSnifferQuick, FindsTheNewestSocketOfABusyProcess) {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is missing";
    Fd listener;
    const std::uint16_t listen_port = listen_on_loopback(listener, AF_INET);
    ASSERT_NE(listen_port, 0);
    Conversation talk;
    ASSERT_TRUE(talk.start(kBusyScript, {std::to_string(listen_port)}));
    const auto first = static_cast<std::uint16_t>(std::stoi("0" + talk.next_line(false)));
    ASSERT_NE(first, 0) << "the child did not connect";

    LinuxSniffer sniffer;
    // The slow way finds the process (and remembers every socket it holds
    // now), which the quick way then looks at first.
    ASSERT_TRUE(sniffer.lookup_by_local_port(ends("127.0.0.1", first, "127.0.0.1", listen_port)));
    const auto newest = static_cast<std::uint16_t>(std::stoi("0" + talk.next_line()));
    ASSERT_NE(newest, 0);
    const auto found = sniffer.quick_lookup(ends("127.0.0.1", newest, "127.0.0.1", listen_port));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->pid, static_cast<std::uint32_t>(talk.child.pid));
}

// A busy process that opens connections one after another: 16 open at a
// time, each with its accepted end, beside 300 idle socket pairs that hold
// the higher numbers. On each line from the test it closes its oldest
// connection and opens a new one, which takes the numbers just freed, and
// prints "<local port> <listener port>".
constexpr const char* kChurnScript = R"(
import collections, socket, sys
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(64)
lport = listener.getsockname()[1]
def connect():
    c = socket.create_connection(('127.0.0.1', lport))
    a, _ = listener.accept()
    return c, a
held = collections.deque(connect() for _ in range(16))
others = [socket.socketpair() for _ in range(300)]
print(held[-1][0].getsockname()[1], lport, flush=True)
for line in sys.stdin:
    for s in held.popleft():
        s.close()
    held.append(connect())
    print(held[-1][0].getsockname()[1], lport, flush=True)
)";

// Each new connection of such a process is found by the quick way, which
// reads only a few of its 600 descriptors for it (the numbers it reuses).
TEST(LinuxSnifferQuick, FindsEachNewConnectionOfAProcessThatReusesItsNumbers) {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is missing";
    Conversation talk;
    ASSERT_TRUE(talk.start(kChurnScript, {}));
    const auto next_ends = [&talk](bool send_first) {
        std::istringstream in(talk.next_line(send_first));
        std::uint16_t port = 0, listen_port = 0;
        in >> port >> listen_port;
        return ends("127.0.0.1", port, "127.0.0.1", listen_port);
    };
    LinuxSniffer sniffer;
    const SocketEnds first = next_ends(false);
    ASSERT_NE(first.local.port, 0) << "the child did not connect";
    ASSERT_TRUE(sniffer.lookup_by_local_port(first));

    // Until the lookup has seen which numbers the process reuses (one round
    // of its 16 connections), the slow way may have to answer, as it does
    // in the engine when the quick way cannot.
    const auto owner = [&sniffer](const SocketEnds& e, bool quick_only) -> std::optional<proto::ProcessInfo> {
        if (auto found = sniffer.quick_lookup(e); found && *found) return *found;
        if (quick_only) return std::nullopt;
        return sniffer.lookup_by_local_port(e);
    };
    for (int round = 0; round < 16; ++round) {
        const auto found = owner(next_ends(true), false);
        ASSERT_TRUE(found) << "warm-up round " << round;
        EXPECT_EQ(found->pid, static_cast<std::uint32_t>(talk.child.pid));
    }
    constexpr int kRounds = 40;
    const std::uint64_t before = sniffer.descriptors_read();
    for (int round = 0; round < kRounds; ++round) {
        const SocketEnds e = next_ends(true);
        ASSERT_NE(e.local.port, 0);
        const auto found = owner(e, true);
        ASSERT_TRUE(found) << "round " << round;
        EXPECT_EQ(found->pid, static_cast<std::uint32_t>(talk.child.pid));
    }
    // Each new connection costs a handful of reads, not a scan of the
    // process's hundreds of sockets.
    EXPECT_LE(sniffer.descriptors_read() - before, std::uint64_t{kRounds} * 4);
}

// A listing of the connections, polled again and again, costs what it
// lists, not what the computer holds: a poll finds the owners it knows by
// their remembered holders, and a new connection by a look at the few
// processes new ones come from (one that started since, one whose new
// connections it found before), without a walk over every process. A walk,
// which a connection of any other process needs, comes at most once per
// few seconds.
TEST(LinuxSnifferListing, APollWalksOverEveryProcessAtMostOncePerFewSeconds) {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is missing";
    Fd listener;
    const std::uint16_t listen_port = listen_on_loopback(listener, AF_INET);
    ASSERT_NE(listen_port, 0);
    // A connection beside 600 other sockets; one more on each line.
    constexpr const char* kCrowdedScript = R"(
import socket, sys
port = int(sys.argv[1])
held = [socket.create_connection(('127.0.0.1', port))]
others = [socket.socketpair() for _ in range(300)]
print(held[-1].getsockname()[1], flush=True)
for line in sys.stdin:
    held.append(socket.create_connection(('127.0.0.1', port)))
    print(held[-1].getsockname()[1], flush=True)
)";
    Conversation crowded;
    ASSERT_TRUE(crowded.start(kCrowdedScript, {std::to_string(listen_port)}));
    const auto next_port = [&crowded](bool send_first) {
        return static_cast<std::uint16_t>(std::stoi("0" + crowded.next_line(send_first)));
    };
    const std::uint16_t first = next_port(false);
    ASSERT_NE(first, 0) << "the child did not connect";
    const auto crowded_pid = static_cast<std::uint32_t>(crowded.child.pid);

    PortOwnerCache::TimePoint now{};
    LinuxSniffer sniffer([&now] { return now; });
    // Each listing is one of a poll, which comes after the table's reuse.
    const auto owner_of = [&](std::uint16_t port) -> std::optional<std::uint32_t> {
        now += LinuxSniffer::kListingTableReuse;
        const proto::TargetAddr to(base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), listen_port));
        for (const auto& f : sniffer.list_connections())
            if (f.source.port == port && f.target == to) return f.process ? f.process->pid : 0;
        return std::nullopt;
    };
    EXPECT_EQ(owner_of(first), crowded_pid);
    EXPECT_EQ(sniffer.owner_walks(), 1u);
    EXPECT_EQ(owner_of(first), crowded_pid);

    // A process started since: found without a walk.
    Child late;
    std::istringstream in(run_python(late, kChildScript, {std::to_string(listen_port), "0"}));
    std::uint16_t late_port = 0;
    in >> late_port;
    ASSERT_NE(late_port, 0) << "the child did not connect";
    EXPECT_EQ(owner_of(late_port), static_cast<std::uint32_t>(late.pid));
    EXPECT_EQ(sniffer.owner_walks(), 1u);

    // A new connection of a process seen before only by the walk: without
    // an owner until the next walk is due.
    const std::uint16_t second = next_port(true);
    ASSERT_NE(second, 0);
    EXPECT_EQ(owner_of(second), 0u);
    EXPECT_EQ(sniffer.owner_walks(), 1u);
    now += linux_proc::SocketOwnerIndex::kListingWalkInterval;
    EXPECT_EQ(owner_of(second), crowded_pid);
    EXPECT_EQ(sniffer.owner_walks(), 2u);

    // Now a process new connections come from: its next one is found at
    // once.
    const std::uint16_t third = next_port(true);
    ASSERT_NE(third, 0);
    EXPECT_EQ(owner_of(third), crowded_pid);
    EXPECT_EQ(sniffer.owner_walks(), 2u);
}

// The kernel walks every namespace's connections for each read of the
// tables, so listings and counts, which any account may ask for as often as
// it likes, share one read for a while: a connection made meanwhile shows
// once it has passed.
TEST(LinuxSnifferListing, ListingsAndCountsShareOneReadOfTheTablesForAWhile) {
    Fd listener;
    const std::uint16_t listen_port = listen_on_loopback(listener, AF_INET);
    ASSERT_NE(listen_port, 0);
    PortOwnerCache::TimePoint now{};
    LinuxSniffer sniffer([&now] { return now; });
    const auto listed = [&sniffer, listen_port] {
        const proto::TargetAddr to(base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), listen_port));
        const auto flows = sniffer.list_connections();
        return std::any_of(flows.begin(), flows.end(), [&to](const proto::FlowMeta& f) { return f.target == to; });
    };
    const std::size_t counted = sniffer.count_connections();
    EXPECT_FALSE(listed());

    Fd client;
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listen_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    now += LinuxSniffer::kListingTableReuse - std::chrono::milliseconds(1);
    EXPECT_FALSE(listed());
    EXPECT_EQ(sniffer.count_connections(), counted);
    now += std::chrono::milliseconds(1);
    EXPECT_TRUE(listed());
}

// The body of the test below, run inside its namespace.
void closed_socket_calls_for_no_walk() {
    Fd listener;
    const std::uint16_t listen_port = listen_on_loopback(listener, AF_INET);
    ASSERT_NE(listen_port, 0);
    // One connection held; each line opens a second one, then closes it.
    constexpr const char* kOpenThenCloseScript = R"(
import socket, sys
port = int(sys.argv[1])
held = [socket.create_connection(('127.0.0.1', port))]
print(held[0].getsockname()[1], flush=True)
for line in sys.stdin:
    if len(held) == 1:
        held.append(socket.create_connection(('127.0.0.1', port)))
        print(held[-1].getsockname()[1], flush=True)
    else:
        held.pop().close()
        print('closed', flush=True)
)";
    Conversation talk;
    ASSERT_TRUE(talk.start(kOpenThenCloseScript, {std::to_string(listen_port)}));
    ASSERT_NE(talk.next_line(false), "") << "the child did not connect";

    PortOwnerCache::TimePoint now{};
    LinuxSniffer sniffer([&now] { return now; });
    (void)sniffer.list_connections();
    ASSERT_EQ(sniffer.owner_walks(), 1u);
    const auto second = static_cast<std::uint16_t>(std::stoi("0" + talk.next_line()));
    ASSERT_NE(second, 0);
    now += linux_proc::SocketOwnerIndex::kListingWalkInterval;
    (void)sniffer.count_connections();  // the table with the second connection
    ASSERT_EQ(talk.next_line(), "closed");

    const auto flows = sniffer.list_connections();
    const auto is_second = [second](const proto::FlowMeta& f) { return f.source.port == second; };
    EXPECT_TRUE(std::any_of(flows.begin(), flows.end(), is_second)) << "listed from the table read before it closed";
    EXPECT_EQ(sniffer.owner_walks(), 1u);
}

// A listing of a table read a moment ago may name a socket closed since:
// nobody holds it any more, and it calls for no walk over every process.
// Only our own connections may be new to it: any other program's would
// rightly call for a walk, so it runs in a network namespace of its own.
TEST(LinuxSnifferListing, ASocketClosedSinceTheTableWasReadCallsForNoWalk) {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is missing";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    corvanta::testing::ScopedNetworkNamespace ns("cv-sniffer-closed-" + std::to_string(::getpid()));
    ASSERT_TRUE(ns.created());
    const auto lo_up = platform::make_process_runner()->run({"ip", {"-n", ns.name(), "link", "set", "lo", "up"}});
    ASSERT_TRUE(lo_up && lo_up->success());
    ASSERT_TRUE(ns.run_inside([] { closed_socket_calls_for_no_walk(); }));
}

// The kernel gives pids upwards from the last one given and wraps at its
// limit: after a wrap the newest processes have the smallest numbers.
TEST(NewestProcesses, InTheOrderTheKernelGaveThemOut) {
    struct Case {
        std::uint32_t before, now;
        std::vector<std::uint32_t> pids, newest_first;
    };
    const std::vector<Case> cases = {
        {500, 900, {1, 300, 600, 800, 950}, {800, 600, 950, 300, 1}},  // no wrap
        {32700, 400, {5000, 320, 390, 32710, 32760, 32000}, {390, 320, 32760, 32710, 32000, 5000}},  // wrapped
        {100, 100, {1, 50, 200}, {200, 50, 1}},             // nothing given since
        {32767, 305, {300, 305, 32767}, {305, 300, 32767}},  // wrapped at the last pid
    };
    for (const auto& c : cases) {
        auto pids = c.pids;
        linux_proc::order_newest_first(pids, c.before, c.now, 32768);
        EXPECT_EQ(pids, c.newest_first) << c.before << " to " << c.now;
    }
    const auto given = linux_proc::last_given_pid();
    const auto limit = linux_proc::pid_limit();
    ASSERT_TRUE(given && limit);
    EXPECT_LT(*given, *limit);
}

// Binds 127.0.0.2 with the port we hold on 127.0.0.1, connects to our
// listener from there and prints "ok" once connected.
constexpr const char* kSamePortScript = R"(
import socket, sys, time
s = socket.socket()
s.bind(('127.0.0.2', int(sys.argv[1])))
s.connect(('127.0.0.1', int(sys.argv[2])))
print('ok', flush=True)
time.sleep(60)
)";

TEST_P(LinuxSnifferReal, SamePortOnAnotherAddressIsAnotherSocket) {
    // We hold 127.0.0.1:P, the child 127.0.0.2:P: like our own upstream
    // socket on the physical card and a captured application on the adapter.
    Fd ours;
    const std::uint16_t shared_port = listen_on_loopback(ours, AF_INET);
    ASSERT_NE(shared_port, 0);
    Child other;
    ASSERT_EQ(run_python(other, kSamePortScript, {std::to_string(shared_port), std::to_string(listen4_port)}), "ok");

    LinuxSniffer sniffer = make();
    const auto theirs = sniffer.lookup_by_local_port(ends("127.0.0.2", shared_port, "127.0.0.1", listen4_port));
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->pid, static_cast<std::uint32_t>(other.pid));
    const auto mine = sniffer.lookup_by_local_port(ends("127.0.0.1", shared_port, "0.0.0.0", 0));
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->pid, static_cast<std::uint32_t>(::getpid()));
}

TEST_P(LinuxSnifferReal, CachedAnswerOutlivesTheProcessOnlyForItsLifetime) {
    PortOwnerCache::TimePoint now{};
    LinuxSniffer sniffer = make([&now] { return now; });
    ASSERT_TRUE(sniffer.lookup_by_local_port(client4()));

    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    child.pid = -1;

    now += std::chrono::milliseconds(1499);
    EXPECT_TRUE(sniffer.lookup_by_local_port(client4()));
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(sniffer.lookup_by_local_port(client4()), std::nullopt);
}

TEST_P(LinuxSnifferReal, ListsTheConnectionAndTheProcess) {
    LinuxSniffer sniffer = make();
    const auto flows = sniffer.list_connections();
    // Matched on both ends: tests running beside this one may use the same
    // local port number towards another peer.
    const proto::TargetAddr listener(base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), listen4_port));
    const auto it = std::find_if(flows.begin(), flows.end(), [&](const proto::FlowMeta& f) {
        return f.source.port == port4 && f.source.ip == base::IpAddr(base::Ipv4Addr(127, 0, 0, 1)) &&
               f.target == listener;
    });
    ASSERT_NE(it, flows.end());
    ASSERT_TRUE(it->process);
    EXPECT_EQ(it->process->pid, static_cast<std::uint32_t>(child.pid));
    EXPECT_EQ(it->socket_uid, std::optional<std::uint32_t>(::geteuid()));
    for (const auto& f : flows) {
        EXPECT_TRUE(f.source.ip.is_v4());
        EXPECT_NE(f.target.port(), 0) << "a listener was listed";
        // Other tests' IPv4 connections may share the port number, so the
        // IPv6 connection is recognised by both of its ports.
        if (port6 != 0) {
            EXPECT_FALSE(f.source.port == port6 && f.target.port() == listen6_port)
                << "an IPv6 connection was listed";
        }
    }

    const auto procs = sniffer.list_processes();
    const auto p = std::find_if(procs.begin(), procs.end(),
                                [&](const proto::ProcessInfo& i) { return i.pid == std::uint32_t(child.pid); });
    ASSERT_NE(p, procs.end());
    EXPECT_EQ(p->name, python_image.filename().string());
    EXPECT_EQ(p->path, python_image);
    // Kernel threads have no image but are listed by their command name.
    const auto kthreadd = std::find_if(procs.begin(), procs.end(), [](const auto& i) { return i.pid == 2; });
    if (kthreadd != procs.end() && linux_proc::process_comm(2) == "kthreadd") {
        EXPECT_EQ(kthreadd->name, "kthreadd");
        EXPECT_EQ(kthreadd->path, std::nullopt);
    }
}

// Holds one connection, and on a line from stdin hands it to a forked
// process, prints that process's pid and exits.
constexpr const char* kHandOverScript = R"(
import os, socket, sys, time
a = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
print(a.getsockname()[1], flush=True)
sys.stdin.readline()
pid = os.fork()
if pid:
    print(pid, flush=True)
    os._exit(0)
sys.stdout.close()
time.sleep(60)
)";

TEST_P(LinuxSnifferReal, RemembersOwnersOnlyWhileTheyHoldTheSocket) {
    PortOwnerCache::TimePoint now{};
    LinuxSniffer sniffer = make([&now] { return now; });
    // Our own listener fills the remembered owners before the next process
    // starts.
    ASSERT_TRUE(sniffer.lookup_by_local_port(listener4()));

    Conversation talk;
    ASSERT_TRUE(talk.start(kHandOverScript, {std::to_string(listen4_port)}));
    Child& first = talk.child;
    Child second;
    const auto port = static_cast<std::uint16_t>(std::stoi("0" + talk.next_line(false)));
    ASSERT_NE(port, 0);

    // Started after the owners were remembered, and still found.
    auto info = sniffer.lookup_by_local_port(ends("127.0.0.1", port, "127.0.0.1", listen4_port));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, static_cast<std::uint32_t>(first.pid));

    second.pid = static_cast<pid_t>(std::stoi("0" + talk.next_line()));
    ASSERT_GT(second.pid, 0);
    ::waitpid(first.pid, nullptr, 0);
    first.pid = -1;

    // The remembered owner has gone; the process now holding the socket is
    // reported instead.
    now += std::chrono::seconds(2);
    info = sniffer.lookup_by_local_port(ends("127.0.0.1", port, "127.0.0.1", listen4_port));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, static_cast<std::uint32_t>(second.pid));
}

// A proxy's impostor: it listens at other addresses of the proxy's port
// (another loopback address, IPv6 loopback when there is one), connects to
// it and prints its local port.
constexpr const char* kImpostorScript = R"(
import socket, sys, time
port = int(sys.argv[1])
held = []
for family, address in ((socket.AF_INET, '127.0.0.2'), (socket.AF_INET6, '::1')):
    try:
        s = socket.socket(family, socket.SOCK_STREAM)
        s.bind((address, port))
        s.listen(1)
        held.append(s)
    except OSError:
        pass
c = socket.create_connection(('127.0.0.1', port))
print(c.getsockname()[1], flush=True)
time.sleep(60)
)";

// Only the listener at exactly the proxy's address counts: this process,
// which holds it, serves it (with its account); a process that holds a
// connection and listens at every other address of the port does not.
TEST_P(LinuxSnifferReal, ServesOnlyTheListenerAtTheExactAddress) {
    Child impostor;
    const auto impostor_port =
        static_cast<std::uint16_t>(std::stoi("0" + run_python(impostor, kImpostorScript, {std::to_string(listen4_port)})));
    ASSERT_NE(impostor_port, 0);
    Fd ours;
    const std::uint16_t our_port = connect_on_loopback(ours, listen4_port);
    ASSERT_NE(our_port, 0);

    LinuxSniffer sniffer = make();
    const auto at = [this](const char* ip) { return base::SocketAddr(*base::IpAddr::parse(ip), listen4_port); };
    const std::vector<base::SocketAddr> proxy{at("127.0.0.1")};
    const std::vector<base::SocketAddr> elsewhere{at("127.0.0.2"), at("::1"), at("127.0.0.1")};
    const SocketEnds own = ends("127.0.0.1", our_port, "127.0.0.1", listen4_port);
    const SocketEnds impostors = ends("127.0.0.1", impostor_port, "127.0.0.1", listen4_port);

    EXPECT_EQ(sniffer.served_listener(own, proxy), (ServedListener{0, Listener{::geteuid()}}));
    EXPECT_EQ(sniffer.served_listener(own, elsewhere), (ServedListener{2, Listener{::geteuid()}}));
    EXPECT_EQ(sniffer.served_listener(impostors, proxy), std::nullopt);
    EXPECT_EQ(sniffer.served_listener(impostors, elsewhere), (ServedListener{0, Listener{::geteuid()}}))
        << "it does serve 127.0.0.2";
    EXPECT_EQ(sniffer.served_listener(client4(), proxy), std::nullopt) << "a client of the proxy";
    EXPECT_EQ(sniffer.listener_at(at("127.0.0.1")), Listener{::geteuid()});
    EXPECT_EQ(sniffer.listener_at(at("127.0.0.3")), std::nullopt);
}

// A process is known by pid and start time: what was found of one process
// is never said of another that has its pid (here: the same pid number
// asked about with another process's descriptors).
TEST(ServingProcesses, KnowAProcessByPidAndStartTime) {
    if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is missing";
    Fd listener;
    ASSERT_NE(listen_on_loopback(listener, AF_INET), 0);
    std::uint64_t inode = 0;
    linux_proc::for_each_socket_fd(static_cast<std::uint32_t>(::getpid()), [&](std::uint32_t fd, std::uint64_t i) {
        if (fd == static_cast<std::uint32_t>(listener.fd)) inode = i;
        return inode == 0;
    });
    ASSERT_NE(inode, 0u);
    Child other;
    ASSERT_EQ(run_python(other, "print(1, flush=True)\nimport time\ntime.sleep(60)", {}), "1");
    const auto self_pid = static_cast<std::uint32_t>(::getpid());
    const auto other_pid = static_cast<std::uint32_t>(other.pid);
    const platform::UniqueFd self_dir(linux_proc::open_fd_dir(self_pid));
    const platform::UniqueFd other_dir(linux_proc::open_fd_dir(other_pid));
    ASSERT_TRUE(self_dir && other_dir);

    linux_proc::ServingProcesses serving;
    EXPECT_EQ(serving.held_listener(self_pid, self_dir.get(), {inode}), std::optional<std::uint64_t>(inode));
    EXPECT_EQ(serving.held_listener(other_pid, other_dir.get(), {inode}), std::nullopt);
    // Remembered, each by its own process.
    const auto reads = serving.descriptors_read();
    EXPECT_EQ(serving.held_listener(other_pid, other_dir.get(), {inode}), std::nullopt);
    EXPECT_EQ(serving.held_listener(self_pid, self_dir.get(), {inode}), std::optional<std::uint64_t>(inode));
    EXPECT_LE(serving.descriptors_read(), reads + 1) << "one check of what it held";
    // The same pids, other processes.
    EXPECT_EQ(serving.held_listener(self_pid, other_dir.get(), {inode}), std::nullopt);
    EXPECT_EQ(serving.held_listener(other_pid, self_dir.get(), {inode}), std::optional<std::uint64_t>(inode));
}

// A proxy that listens, over IPv6 when it can (a listener the IPv4 table
// does not show), and prints its port. On each line from the test it forks
// a worker, which shares the listener as a pre-forked server's workers do
// and connects to the test's port as it would to relay a client's request;
// it prints "<the worker's local port> <its pid>".
constexpr const char* kPreForkedProxyScript = R"(
import os, socket, sys, time
target = int(sys.argv[1])
try:
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener.bind(('::1', 0))
except OSError:
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
for line in sys.stdin:
    r, w = os.pipe()
    if os.fork() == 0:
        c = socket.create_connection(('127.0.0.1', target))
        os.write(w, ('%d %d\n' % (c.getsockname()[1], os.getpid())).encode())
        time.sleep(60)
        os._exit(0)
    print(os.read(r, 100).decode().strip(), flush=True)
)";

// The relay check looks among the candidates only and still finds each
// kind of relay: this process, a relay of ours by its image, and a worker
// that a proxy forked after the check had remembered who listens, over an
// IPv6 listener when there is one; a process that is none of these is no
// relay.
TEST_P(LinuxSnifferReal, RelayHoldingFindsEachKindOfRelay) {
    Conversation proxy;
    ASSERT_TRUE(proxy.start(kPreForkedProxyScript, {std::to_string(listen4_port)}));
    const auto proxy_port = static_cast<std::uint16_t>(std::stoi("0" + proxy.next_line(false)));
    ASSERT_NE(proxy_port, 0);
    Fd unused;
    const std::uint16_t unused_port = listen_on_loopback(unused, AF_INET);
    ASSERT_NE(unused_port, 0);

    LinuxSniffer sniffer = make();
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    const auto loopback = [](std::uint16_t port) { return base::SocketAddr(base::Ipv4Addr(127, 0, 0, 1), port); };
    // (The proxy listens at ::1 when it can.)
    const auto proxy_at = [&proxy_port]() {
        for (const char* ip : {"::1", "127.0.0.1"}) {
            const base::SocketAddr address(*base::IpAddr::parse(ip), proxy_port);
            if (LinuxSniffer().listener_at(address)) return address;
        }
        return base::SocketAddr();
    };
    RelayCandidates candidates{own_pid, [](const proto::ProcessInfo&) { return false; },
                               {loopback(unused_port), proxy_at()}};

    // Our own connection to our own listener.
    Fd ours;
    const std::uint16_t our_port = connect_on_loopback(ours, listen4_port);
    ASSERT_NE(our_port, 0);
    const auto own = sniffer.relay_holding(ends("127.0.0.1", our_port, "127.0.0.1", listen4_port),
                                           candidates);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->process.pid, own_pid);
    EXPECT_EQ(own->proxy, std::nullopt);

    // The child is none of them, unless its image is one of ours.
    EXPECT_EQ(sniffer.relay_holding(client4(), candidates), std::nullopt);
    RelayCandidates by_image = candidates;
    by_image.relays_by_image = [this](const proto::ProcessInfo& p) { return p.path == python_image; };
    const auto agent = sniffer.relay_holding(client4(), by_image);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->process.pid, static_cast<std::uint32_t>(child.pid));
    EXPECT_EQ(agent->proxy, std::nullopt);

    // A worker forked after the listeners were remembered.
    std::istringstream worker_line(proxy.next_line());
    std::uint16_t worker_port = 0;
    Child worker;
    worker_line >> worker_port >> worker.pid;
    ASSERT_NE(worker_port, 0);
    const SocketEnds relayed = ends("127.0.0.1", worker_port, "127.0.0.1", listen4_port);
    const auto found = sniffer.relay_holding(relayed, candidates);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->process.pid, static_cast<std::uint32_t>(worker.pid));
    EXPECT_EQ(found->proxy, std::optional<std::size_t>(1));
    // Not a relay for a configuration without that proxy.
    EXPECT_EQ(sniffer.relay_holding(relayed, RelayCandidates{own_pid, {}, {loopback(unused_port)}}), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Sources, LinuxSnifferReal,
                         ::testing::Values(OwnerSource::Diagnostics, OwnerSource::ProcTables),
                         [](const auto& info) {
                             return info.param == OwnerSource::Diagnostics ? "SockDiag" : "ProcTables";
                         });

TEST(LinuxSniffer, PortWithoutOwnerIsNone) {
    // A port we held a moment ago and let go of.
    std::uint16_t port = 0;
    {
        Fd s;
        port = listen_on_loopback(s, AF_INET);
    }
    ASSERT_NE(port, 0);
    LinuxSniffer sniffer;
    EXPECT_EQ(sniffer.lookup_by_local_port(ends("127.0.0.1", port, "0.0.0.0", 0)), std::nullopt);
}

// Who sent a datagram, by either source: the user of the socket an answer
// would reach (an IPv4 one, or a dual-stack one on every address), told at
// once only by the diagnostics; nothing once the socket is closed.
TEST(LinuxSniffer, DatagramOwnerIsTheUserOfTheSocketAnAnswerWouldReach) {
    for (const OwnerSource source : {OwnerSource::Diagnostics, OwnerSource::ProcTables}) {
        for (const int family : {AF_INET, AF_INET6}) {
            SCOPED_TRACE(std::string(source == OwnerSource::Diagnostics ? "diagnostics" : "/proc") +
                         (family == AF_INET ? ", IPv4 socket" : ", dual-stack socket"));
            Fd s;
            s.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (s.fd < 0) continue;  // no IPv6 here
            sockaddr_storage ss{};
            socklen_t len = sizeof(sockaddr_in);
            if (family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(&ss);
                a->sin_family = AF_INET;
                a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            } else {
                auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
                a->sin6_family = AF_INET6;
                a->sin6_addr = in6addr_any;
                len = sizeof(sockaddr_in6);
            }
            ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
            len = sizeof ss;
            ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&ss), &len);
            const std::uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                               : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
            const SocketEnds datagram = ends("127.0.0.1", port, "127.0.0.53", 53);

            LinuxSniffer sniffer(&std::chrono::steady_clock::now, source);
            const auto owner = sniffer.datagram_owner(datagram);
            ASSERT_TRUE(owner);
            EXPECT_EQ(owner->uid, ::geteuid());
            const auto quick = sniffer.quick_datagram_owner(datagram);
            if (source == OwnerSource::Diagnostics) {
                ASSERT_TRUE(quick && *quick);
                EXPECT_EQ((*quick)->uid, ::geteuid());
            } else {
                EXPECT_FALSE(quick);
            }
            EXPECT_EQ(sniffer.datagram_owner(ends("127.0.0.2", std::uint16_t(port + 1), "127.0.0.53", 53)),
                      std::nullopt);
            ::close(std::exchange(s.fd, -1));
            EXPECT_EQ(sniffer.datagram_owner(datagram), std::nullopt);
        }
    }
}

TEST(LinuxSniffer, InterfaceTrafficLeavesOutLoopback) {
    EXPECT_TRUE(linux_proc::is_loopback_interface("lo"));
    const auto text = linux_proc::read_text_file("/proc/net/dev");
    ASSERT_TRUE(text);
    for (const auto& i : parse_proc_net_dev(*text)) {
        if (i.name != "lo") {
            EXPECT_FALSE(linux_proc::is_loopback_interface(i.name)) << i.name;
        }
    }
    LinuxSniffer sniffer;
    const auto before = sniffer.total_traffic();
    const auto after = sniffer.total_traffic();
    EXPECT_GE(after.received, before.received);
    EXPECT_GE(after.sent, before.sent);
}

}  // namespace
}  // namespace corvanta::sniffer
