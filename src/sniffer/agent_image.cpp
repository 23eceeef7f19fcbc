#include "sniffer/agent_image.hpp"

#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "platform/path_text.hpp"

namespace corvanta::sniffer {

bool is_agent_image(const proto::ProcessInfo& process) {
    if (!process.path) return false;
    std::string name = base::ascii_lowercase(platform::path_to_utf8_lossy(process.path->filename()));
    // Linux names the image of a process whose file was replaced so.
    constexpr std::string_view kReplaced = " (deleted)";
    if (name.ends_with(kReplaced)) name.resize(name.size() - kReplaced.size());
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    return name == "corvanta-agent";
}

}  // namespace corvanta::sniffer
