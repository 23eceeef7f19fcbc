#include "support/x_session.hpp"

#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace corvanta::testing {

XSession::XSession() {
    for (const char* tool : {"Xvfb", "openbox", "trayer", "xdotool", "xprop", "xwininfo", "wmctrl", "import", "convert"}) {
        if (!have_program(tool)) {
            problem_ = std::string(tool) + " is not installed (scripts/deps.sh)";
            return;
        }
    }
    server_ = std::make_unique<RunningProgram>(ProgramRun{
        {"Xvfb", "-displayfd", "1", "-screen", "0", std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
         "-nolisten", "tcp"},
        {}, {}, {}, 0});
    if (!server_->wait_for_output("\n", kPatience)) {
        problem_ = "Xvfb did not report its display";
        return;
    }
    std::smatch number;
    const std::string out = server_->output_so_far();
    if (!std::regex_search(out, number, std::regex(R"((\d+)\s*\n)"))) {
        problem_ = "Xvfb reported no display number: " + out;
        return;
    }
    display_ = ":" + number[1].str();
    ::setenv("DISPLAY", display_.c_str(), 1);

    window_manager_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{"openbox"});
    if (!eventually([&] { return tool({"wmctrl", "-m"}).status == 0; })) {
        problem_ = "openbox did not start";
        return;
    }
    tray_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{
        "trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "32", "--heighttype",
        "pixel", "--height", "32", "--SetDockType", "true", "--transparent", "false"});
    if (!eventually([&] { return !tool({"xdotool", "search", "--class", "trayer"}).out.empty(); })) {
        problem_ = "trayer did not start";
        return;
    }
    ready_ = true;
}

XSession::~XSession() {
    tray_.reset();
    window_manager_.reset();
    if (server_) {
        server_->signal(SIGTERM);
        server_->finish(5);
    }
}

ProgramOutput XSession::tool(std::vector<std::string> argv, int seconds) const {
    return run_program(ProgramRun{std::move(argv), {}, {}, {}, seconds});
}

bool XSession::screenshot(const std::filesystem::path& file) const {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    return tool({"import", "-window", "root", file.string()}, 20).status == 0;
}

std::optional<std::array<int, 3>> XSession::pixel(const std::filesystem::path& png, int x, int y) {
    const std::string at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
    const std::string format =
        "%[fx:round(255*" + at + ".r)],%[fx:round(255*" + at + ".g)],%[fx:round(255*" + at + ".b)]";
    const auto out = run_program(ProgramRun{{"convert", png.string(), "-format", format, "info:"}, {}, {}, {}, 20});
    std::smatch m;
    if (out.status != 0 || !std::regex_search(out.out, m, std::regex(R"((\d+),(\d+),(\d+))"))) return std::nullopt;
    return std::array<int, 3>{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

std::optional<XSession::Geometry> XSession::geometry(const std::string& window) const {
    const auto out = tool({"xwininfo", "-id", window}).out;
    std::smatch m;
    Geometry g;
    const auto number = [&](const char* label, int& value) {
        if (!std::regex_search(out, m, std::regex(std::string(label) + R"(:\s+(-?\d+))"))) return false;
        value = std::stoi(m[1]);
        return true;
    };
    if (!number("Absolute upper-left X", g.x) || !number("Absolute upper-left Y", g.y) || !number("Width", g.width) ||
        !number("Height", g.height))
        return std::nullopt;
    return g;
}

namespace {

// `%k` (colours) or `%#` (pixel digest) of a region of a PNG file.
ProgramOutput region_info(const std::filesystem::path& png, const XSession::Geometry& r, const char* format) {
    const std::string crop = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) +
                             "+" + std::to_string(r.y);
    return run_program(ProgramRun{{"convert", png.string(), "-crop", crop, "-format", format, "info:"}, {}, {}, {}, 20});
}

}  // namespace

int XSession::colours(const std::filesystem::path& png, const Geometry& r) {
    const auto out = region_info(png, r, "%k");
    try {
        return out.status == 0 ? std::stoi(out.out) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

std::string XSession::digest(const std::filesystem::path& png, const Geometry& r) {
    const auto out = region_info(png, r, "%#");
    return out.status == 0 ? out.out : std::string();
}

std::vector<std::string> XSession::visible_windows(const std::string& title) const {
    const auto out = tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    std::vector<std::string> ids;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) ids.push_back(line);
    }
    return ids;
}

std::filesystem::path desktop_artifacts() { return std::filesystem::path(CORVANTA_BINARY_DIR) / "artifacts/desktop"; }

}  // namespace corvanta::testing
