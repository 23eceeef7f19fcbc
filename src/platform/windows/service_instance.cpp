/*
 * Lets one service instance run per machine by means of a named mutex.
 */
#include <windows.h>

#include "platform/service_instance.hpp"
#include "platform/windows/win32_error.hpp"

namespace corvanta::platform {
namespace {

// The claim rests on the mutex existing, not on a thread owning it. Windows removes the name once
// the last handle closes, so destroying the guard, or the process ending, frees it.
class MutexGuard final : public ServiceInstanceGuard {
public:
    explicit MutexGuard(HANDLE mutex) : mutex_(mutex) {}
    ~MutexGuard() override { ::CloseHandle(mutex_); }

private:
    HANDLE mutex_;
};

}  // namespace

ServiceClaim claim_service_instance(const std::string& name) {
    // Routes are the machine's: one service for every session.
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, (L"Global\\" + widen(name)).c_str());
    if (mutex == nullptr) return {};
    // CreateMutexW also succeeds when the name exists, and only the last error tells the cases
    // apart. Our extra handle must be closed, or it would keep the name taken.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        return {ServiceClaim::Outcome::already_running, nullptr};
    }
    return {ServiceClaim::Outcome::held, std::make_unique<MutexGuard>(mutex)};
}

}  // namespace corvanta::platform
