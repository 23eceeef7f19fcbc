#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/utf8.hpp"
#include "launcher/launcher_host.hpp"
#include "platform/process_runner.hpp"
#include "platform/process_start.hpp"
#ifdef _WIN32
#include "platform/windows/win32_error.hpp"
#endif

namespace corvanta::launcher {
namespace {

std::filesystem::path from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

class SystemLauncherHost final : public LauncherHost {
public:
    HostRules rules() const override {
#ifdef _WIN32
        return HostRules::Windows;
#else
        return HostRules::Linux;
#endif
    }

    bool exists(const std::string& path) override {
        if (path.empty()) return false;
        std::error_code ec;
        return std::filesystem::exists(from_utf8(path), ec);
    }

    std::optional<std::string> env(const std::string& name) override {
#ifdef _WIN32
        // The narrow environment is in the ANSI code page; ask for UTF-16.
        const wchar_t* value = ::_wgetenv(platform::widen(name).c_str());
        if (value == nullptr) return std::nullopt;
        std::wstring_view w(value);
        return base::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
#else
        const char* value = std::getenv(name.c_str());
        if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
        return std::string(value);
#endif
    }

    base::CommandRunner& runner() override { return platform::system_command_runner(); }

    void create_directories(const std::string& path) override {
        std::error_code ec;
        std::filesystem::create_directories(from_utf8(path), ec);
    }

    base::Result<std::uint32_t> start(const std::string& path, const std::vector<std::string>& args) override {
        // The path was found as given (relative to the working directory);
        // a bare name must not be searched in PATH again when started.
        std::error_code ec;
        auto program = std::filesystem::absolute(from_utf8(path), ec);
        return platform::start_detached(ec ? from_utf8(path) : program, args);
    }
};

}  // namespace

LauncherHost& system_launcher_host() {
    static SystemLauncherHost host;
    return host;
}

}  // namespace corvanta::launcher
