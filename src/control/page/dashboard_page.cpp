/*
 * Supplies the dashboard's HTML, from disk in developer mode when a file can be read and otherwise
 * from the bytes built into the program.
 */
#include "control/page/dashboard_page.hpp"

#include <cstddef>

#include "base/text_file.hpp"

namespace corvanta::control {

namespace page_bytes {
// Generated from ui/index.html (embed_text_crlf.cmake).
extern const unsigned char kDashboardPage[];
extern const std::size_t kDashboardPage_size;
}  // namespace page_bytes

// The view covers static data, so it never dangles; its length comes from the separate size
// constant, not from a terminating null.
std::string_view dashboard_page() {
    return {reinterpret_cast<const char*>(page_bytes::kDashboardPage), page_bytes::kDashboardPage_size};
}

std::string choose_dashboard_page(const std::optional<std::string>& dev_ui, const std::filesystem::path& work_dir) {
    if (dev_ui && *dev_ui == "1") {
        for (const char* file : {"ui/index.html", "../ui/index.html"}) {
            if (auto text = base::read_utf8_file(work_dir / file)) return std::move(*text);
        }
    }
    return std::string(dashboard_page());
}

}  // namespace corvanta::control
