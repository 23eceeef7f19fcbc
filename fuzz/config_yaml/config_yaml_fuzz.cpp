// Any text either fails to read with an error, or reads into a configuration
// whose written form reads back to the same configuration.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cfg = corvanta::proto::CorvantaConfig::from_yaml(text);
    if (!cfg) return 0;
    auto written = cfg->to_yaml();
    if (!written) std::abort();  // texts read from YAML are UTF-8, so the writer must not fail
    auto back = corvanta::proto::CorvantaConfig::from_yaml(*written);
    if (!back || !(*back == *cfg)) std::abort();
    return 0;
}
