// The bounds every control-API connection is held to, and what one client
// account may hold of the server.
#pragma once

#include <chrono>
#include <cstddef>

namespace corvanta::control {

// How long a route's handler may take before the request is answered in the
// route's failure form and its work is let go. Each bound covers the limits
// of what the route waits for, so a handler meets it unless something it
// queues behind is held up.
struct RouteDeadlines {
    using Duration = std::chrono::steady_clock::duration;
    // Reads, edits and reports: memory, a side file, a lock held briefly,
    // a short job on the blocking pool.
    Duration ordinary = std::chrono::seconds(10);
    // Routes that run a system tool (gsettings, resolvectl, reg, ...), which
    // is ended after 15 s (platform::kToolTimeLimit), with room for the
    // route's own work around it.
    Duration tool = std::chrono::seconds(20);
    // A node probe takes at most 3.5 s (2 s to connect, 1.5 s for the
    // SOCKS5 reply), the probes of a pass run at once, and the pass may end
    // with a configuration save.
    Duration probe = std::chrono::seconds(15);
    // The update check: the manifest fetch ends within 10 s
    // (kManifestFetch), as long again for a lane thread held by a fetch
    // ahead of it, and the local copy's file work.
    Duration update_check = std::chrono::seconds(30);
    // Upgrade and restart: the manifest (10 s), the download (120 s,
    // kDownloadFetch), hashing the candidates, the engine's stop (5 s)
    // and the start of the hand-over.
    Duration install = std::chrono::seconds(180);
};

struct ConnectionLimits {
    // The head (request line and headers) must be in within `head_time`, the
    // whole request within `request_time`, both counted from the accept.
    std::chrono::steady_clock::duration head_time = std::chrono::seconds(3);
    std::chrono::steady_clock::duration request_time = std::chrono::seconds(15);
    std::chrono::steady_clock::duration reply_time = std::chrono::seconds(10);
    // After a reply to a request whose body was not read (its route takes
    // none, or less than announced), the rest of the body is read and
    // dropped for at most this long before the connection is closed:
    // closed with bytes unread, the connection would be reset, and a client
    // still sending would lose the reply.
    std::chrono::steady_clock::duration drain_time = std::chrono::seconds(2);
    RouteDeadlines deadlines{};
    // Connections served at once. `owner_reserve` of them only the owners
    // (the service's account and config.yaml's owner) may take, and any
    // other account holds at most `account_share`: no local user can lock
    // the owner out of the dashboard.
    std::size_t max_connections = 256;
    std::size_t owner_reserve = 32;
    std::size_t account_share = 64;
    // Places in the long-job lane (update fetches, downloads, the
    // hand-over), queued and running together, and how many one account
    // may hold: more are answered as busy at once. At most half of the
    // process's four lane threads, so one account's stalled fetches never
    // hold every thread.
    std::size_t long_job_places = 8;
    std::size_t long_job_share = 2;
    std::chrono::steady_clock::duration accept_backoff = std::chrono::milliseconds(100);
};

}  // namespace corvanta::control
