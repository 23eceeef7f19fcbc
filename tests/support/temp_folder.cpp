#include "support/temp_folder.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace corvanta::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    // A random name that nobody else has made yet (create_directory is false
    // for a folder that exists), readable by its owner only.
    std::random_device random;
    const auto base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("corvanta-test-" + std::to_string(random()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempFolder::~TempFolder() {
    // A test may have taken away our own permissions; give them back first,
    // or the removal would stop half-way.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        ec.clear();
    }
    fs::remove_all(path_, ec);
}

fs::path TempFolder::write(const std::string& name, std::string_view text) const {
    auto p = path_ / name;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return p;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string TempFolder::read(const std::string& name) const { return read_file(path_ / name); }

}  // namespace corvanta::testing
