// Whether the system proxy is switched on, as the status route reports it,
// read from the system at most once per kFreshFor whoever asks: every local
// account may poll the status, and each read starts a tool (gsettings, reg)
// with the service's rights. A change the service makes is read at the next
// ask.
#pragma once

#include <chrono>
#include <memory>

#include "base/command_runner.hpp"
#include "base/reused_value.hpp"
#include "platform/proxy_setting_store.hpp"

namespace corvanta::control {

class SystemProxyReading {
public:
    using Clock = base::ReusedValue<bool>::Clock;

    // How long a read answers for, counted from its start.
    static constexpr std::chrono::seconds kFreshFor{1};

    explicit SystemProxyReading(std::shared_ptr<base::CommandRunner> runner,
                                Clock clock = &std::chrono::steady_clock::now,
                                const platform::ProxySettingStore& store = platform::host_proxy_setting_store());

    // What the last read found, when it began less than kFreshFor ago and
    // no change was made since; else a new read (system_proxy_enabled),
    // which blocks for the tool. While a read runs, a caller takes the
    // answer before it rather than wait (a tool that hangs until its time
    // limit holds one caller, not all), unless a change was made since that
    // answer or there is none yet.
    bool enabled();

    // The service has switched the setting, or tried to: the next ask reads
    // it again.
    void changed() { last_.forget(); }

private:
    const std::shared_ptr<base::CommandRunner> runner_;
    const platform::ProxySettingStore& store_;
    base::ReusedValue<bool> last_;
};

}  // namespace corvanta::control
