#include "base/text_file.hpp"

#include "base/utf8.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace corvanta::base {

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec) return Error::from_error_code(ec);
    if (std::filesystem::is_directory(st))
        return Error::from_error_code(std::make_error_code(std::errc::is_a_directory));
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return errno ? Error::from_errno(errno) : Error("cannot open the file");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return errno ? Error::from_errno(errno) : Error("cannot read the file");
    if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
    return text;
}

}  // namespace corvanta::base
