// One service per network (Windows: per machine): a second `corvanta run`
// beside a running one could not open the adapter, and its clean-up would
// take the running one's routes away. The claim is a lock that the system
// lets go when the process ends, however it ends, so a crashed instance
// never blocks the next one.
//
// Linux: an flock lock on "<name>-<network namespace inode>.lock" in
// /run/corvanta (root) or the user's /tmp/corvanta-<uid> folder, one per
// network namespace; the file is removed when its guard lets go (a process
// that ends otherwise leaves it, and the next claim takes it over). Windows:
// the named mutex "Global\<name>".
#pragma once

#include <memory>
#include <string>

namespace corvanta::platform {

// Held by the running service until it is destroyed (or the process ends).
class ServiceInstanceGuard {
public:
    virtual ~ServiceInstanceGuard() = default;
};

struct ServiceClaim {
    enum class Outcome {
        held,             // this process is the service; `guard` holds it
        already_running,  // another process holds it
        unavailable,      // the system could not tell: go on unprotected
    };
    Outcome outcome = Outcome::unavailable;
    std::unique_ptr<ServiceInstanceGuard> guard;
};

inline constexpr const char* kServiceInstanceName = "Corvanta_Service_v1";

ServiceClaim claim_service_instance(const std::string& name = kServiceInstanceName);

}  // namespace corvanta::platform
