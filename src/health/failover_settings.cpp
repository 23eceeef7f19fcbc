/*
 * Turns the failover settings into JSON text and back, and loads and saves their file. Loading
 * runs the file text through read_failover_settings and saving writes failover_settings_file_text,
 * so both sides rest on the same field record. Loading drops the cause of an error; saving hands
 * it to the caller.
 */
#include "health/failover_settings.hpp"

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/text_file.hpp"

namespace corvanta::health {

base::Result<FailoverSettings> read_failover_settings(std::string_view text) {
    return base::json::read<FailoverSettings>(text);
}

std::string failover_settings_json(const FailoverSettings& settings) { return base::json::write(settings); }

std::string failover_settings_file_text(const FailoverSettings& settings) {
    // The replace handler swaps invalid UTF-8 in `strategy` for U+FFFD; the default handler would
    // throw.
    return base::json::to_value(settings).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

FailoverSettings load_failover_settings(const std::filesystem::path& file) {
    auto text = base::read_utf8_file(file);
    if (!text) return {};
    auto settings = read_failover_settings(*text);
    return settings ? std::move(settings).value() : FailoverSettings{};
}

base::Result<void> save_failover_settings(const FailoverSettings& settings, const std::filesystem::path& file) {
    // A file the user made read-only keeps its content (permission denied).
    return base::replace_file_atomically(file, failover_settings_file_text(settings));
}

}  // namespace corvanta::health
