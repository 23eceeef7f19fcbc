// Windows error codes read with the system's message table, not the C run
// time's errno texts (which know none of them).
#include <gtest/gtest.h>

#include <asio/error.hpp>

#include "base/asio_await.hpp"
#include "base/error.hpp"

namespace corvanta::base {
namespace {

TEST(WindowsErrorText, SocketAndWin32CodesHaveTheSystemsText) {
    for (int code : {10061 /* WSAECONNREFUSED */, 10054 /* WSAECONNRESET */, 5 /* ERROR_ACCESS_DENIED */}) {
        const auto text = Error::from_system_error(code).message();
        const auto suffix = " (os error " + std::to_string(code) + ")";
        ASSERT_TRUE(text.ends_with(suffix)) << text;
        EXPECT_GT(text.size(), suffix.size()) << text;
        EXPECT_EQ(text.find("Unknown error"), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
    // What Asio reports goes the same way.
    EXPECT_EQ(io_error(asio::error::make_error_code(asio::error::connection_refused)).message(),
              Error::from_system_error(10061).message());
    // errno values keep the C run time's texts.
    EXPECT_EQ(Error::from_error_code(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
              Error::from_errno(ENOENT).message());
}

}  // namespace
}  // namespace corvanta::base
