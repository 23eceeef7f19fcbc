// A control-API server running on loopback for the tests, in a folder of its
// own, with a recording command runner and a fixed process lookup; and a raw
// socket client that sends exact bytes and reads the reply to the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "control/api_server.hpp"
#include "fakes/recording_command_runner.hpp"

namespace corvanta::testing {

// A server listening on 127.0.0.1 on a free port, run by two threads until
// the object is destroyed. The side files live in `dir`; the process lookup
// is `sniffer`, or when null one that reports `connections` TCP connections,
// no traffic, and every request as sent by the account this test runs as.
class RunningServer {
public:
    explicit RunningServer(const std::filesystem::path& dir, control::ApiServer::Options options = {},
                           std::size_t connections = 0, std::shared_ptr<sniffer::ProcessSniffer> sniffer = nullptr);
    ~RunningServer();

    std::uint16_t port() const { return port_; }
    control::ApiServer& server() { return *server_; }
    RecordingCommandRunner& commands() { return *commands_; }

private:
    asio::io_context io_;
    std::shared_ptr<RecordingCommandRunner> commands_;
    std::shared_ptr<control::ApiServer> server_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// Connects to 127.0.0.1:port, sends `request`, half-closes when `close_after`
// is set, and reads until the server closes (or `limit` passes). Returns what
// was read.
// `timed_out` tells whether the read ended by `limit` rather than by the server.
std::string exchange(std::uint16_t port, std::string_view request, bool close_after = true,
                     std::chrono::milliseconds limit = std::chrono::seconds(10), bool* timed_out = nullptr,
                     const char* source = "127.0.0.1");

// A connected socket that sends `bytes` and then holds the connection open
// without reading, until destroyed; the test may send more and read later.
// It connects from the loopback address `source` (a test's fake process
// lookup may tell clients apart by it).
class IdleClient {
public:
    IdleClient(std::uint16_t port, std::string_view bytes = "", const char* source = "127.0.0.1");
    ~IdleClient();
    // False when the connection failed before every byte was sent.
    bool send(std::string_view bytes);
    // Reads until the server closes (or `limit` passes, then `timed_out`).
    std::string read_reply(std::chrono::milliseconds limit = std::chrono::seconds(10), bool* timed_out = nullptr);

private:
    int fd_ = -1;
};

// The body of an HTTP reply (after the blank line).
std::string reply_body(std::string_view reply);

// "GET <path> HTTP/1.1" with a loopback Host and the given extra header lines.
std::string get_request(std::string_view path, std::string_view extra_headers = "");
std::string post_request(std::string_view path, std::string_view body, std::string_view extra_headers = "");

}  // namespace corvanta::testing
