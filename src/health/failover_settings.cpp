#include "health/failover_settings.hpp"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"

namespace corvanta::health {

base::Result<FailoverSettings> read_failover_settings(std::string_view text) {
    return base::json::read<FailoverSettings>(text);
}

std::string failover_settings_json(const FailoverSettings& settings) { return base::json::write(settings); }

std::string failover_settings_file_text(const FailoverSettings& settings) {
    return base::json::to_value(settings).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

FailoverSettings load_failover_settings(const std::filesystem::path& file) {
    std::string text;
    try {
        // Opening a folder succeeds and only reading it fails, by throwing.
        std::ifstream in(file, std::ios::binary);
        if (!in) return {};
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return {};
    } catch (const std::exception&) {
        return {};
    }
    if (!base::is_valid_utf8(text)) return {};
    auto settings = read_failover_settings(text);
    return settings ? std::move(settings).value() : FailoverSettings{};
}

void save_failover_settings(const FailoverSettings& settings, const std::filesystem::path& file) {
    // Written in place, not through a temporary file: a file the user made
    // read-only keeps its content, and the caller goes on regardless.
    const std::string text = failover_settings_file_text(settings);
    try {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    } catch (const std::exception&) {
    }
}

}  // namespace corvanta::health
