/*
 * Hands out one shared registry-backed proxy store, built on the first call.
 */
#include "platform/proxy_setting_store.hpp"

namespace corvanta::platform {

const ProxySettingStore& host_proxy_setting_store() {
    static const RegistryProxySetting store;
    return store;
}

}  // namespace corvanta::platform
