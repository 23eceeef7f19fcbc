#include "platform/file_hash.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "platform/linux/unique_fd.hpp"

namespace corvanta::platform {

base::Result<std::string> file_sha256(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return base::Error::from_errno(errno);
    sha256_ctx ctx;
    sha256_init(&ctx);
    std::array<std::uint8_t, 65536> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error::from_errno(errno);
        }
        if (n == 0) break;
        sha256_update(&ctx, static_cast<std::size_t>(n), chunk.data());
    }
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&ctx, digest.size(), digest.data());
    std::string hex;
    for (auto b : digest) hex += fmt::format("{:02X}", b);
    return hex;
}

}  // namespace corvanta::platform
