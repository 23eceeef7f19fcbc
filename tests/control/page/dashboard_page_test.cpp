// The dashboard page as the server sends it: the reply head, which source
// the body comes from (the built-in page or the development file under
// CORVANTA_DEV_UI), and the built-in bytes themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/text_file.hpp"
#include "control/page/dashboard_page.hpp"
#include "control/server/http_replies.hpp"
#include "control/server_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::control {
namespace {

using testing::exchange;
using testing::get_request;

const std::string kPageHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n";

// The server's folder is <root>/work, so "../ui/index.html" is <root>/ui.
class DashboardPageTest : public ::testing::Test {
protected:
    DashboardPageTest() {
        std::filesystem::create_directories(work());
        server = std::make_unique<testing::RunningServer>(work());
    }

    std::filesystem::path work() const { return root.path() / "work"; }
    // The development file in the server's folder, or in the one above it.
    void write_page(std::string_view text) const { root.write("work/ui/index.html", text); }
    void write_parent_page(std::string_view text) const { root.write("ui/index.html", text); }
    std::string get(std::string_view path) const { return exchange(server->port(), get_request(path)); }
    std::string page_body(std::string_view path = "/") const {
        std::string reply = get(path);
        EXPECT_TRUE(reply.starts_with(kPageHead)) << reply.substr(0, 200);
        return reply.substr(std::min(reply.size(), kPageHead.size()));
    }

    testing::TempFolder root;
    std::unique_ptr<testing::RunningServer> server;
};

TEST_F(DashboardPageTest, ServesTheBuiltInPageAtBothPathsWithThePageHead) {
    for (const char* path : {"/", "/index.html"}) {
        std::string reply = get(path);
        ASSERT_TRUE(reply.starts_with(kPageHead)) << path;
        EXPECT_EQ(reply.substr(kPageHead.size()), dashboard_page()) << path;
        // The page head carries neither a length nor CORS headers.
        std::string head = reply.substr(0, reply.find("\r\n\r\n"));
        EXPECT_EQ(head.find("Content-Length"), std::string::npos);
        EXPECT_EQ(head.find("Access-Control"), std::string::npos);
    }
    // Exact paths only.
    for (const char* path : {"/index.html?x=1", "/index.htm", "/?x=1", "/index.html/"})
        EXPECT_EQ(get(path), kNotFoundReply) << path;
}

TEST_F(DashboardPageTest, OnlyExactlyOneSwitchesToTheDevelopmentFile) {
    write_page("<p>from ui/index.html</p>");
    struct Case {
        std::optional<std::string> value;
        bool from_file;
    } cases[] = {
        {std::nullopt, false}, {"0", false}, {"true", false}, {" 1", false}, {"1 ", false}, {"", false}, {"1", true},
    };
    for (const auto& c : cases) {
        std::optional<testing::ScopedEnv> env;
        if (c.value) env.emplace(kDevUiVariable, *c.value);
        else ::unsetenv(kDevUiVariable);
        EXPECT_EQ(page_body(), c.from_file ? "<p>from ui/index.html</p>" : dashboard_page())
            << (c.value ? "\"" + *c.value + "\"" : "unset");
    }
}

TEST_F(DashboardPageTest, DevelopmentFileFallsBackToTheParentFolderThenTheBuiltInPage) {
    testing::ScopedEnv env(kDevUiVariable, "1");
    // Nothing on disk: the built-in page, without an error.
    EXPECT_EQ(page_body("/index.html"), dashboard_page());

    write_parent_page("parent page");
    EXPECT_EQ(page_body(), "parent page");

    // A file that is not UTF-8 counts as missing.
    write_page("bad \xC3\x28 bytes");
    EXPECT_EQ(page_body(), "parent page");

    // Read afresh on every request: an edit shows at once.
    write_page("first");
    EXPECT_EQ(page_body(), "first");
    write_page("second, edited");
    EXPECT_EQ(page_body(), "second, edited");

    std::filesystem::remove(root.path() / "ui/index.html");
    std::filesystem::remove(work() / "ui/index.html");
    std::filesystem::create_directories(work() / "ui/index.html");  // a folder, not a file
    EXPECT_EQ(page_body(), dashboard_page());
}

TEST(DashboardPageBytes, AreTheSourceFileWithCrLfLineEnds) {
    auto read = base::read_utf8_file(std::filesystem::path(CORVANTA_SOURCE_DIR) / "ui/index.html");
    ASSERT_TRUE(read);
    const std::string& source = *read;
    std::string expected;
    for (std::size_t i = 0; i < source.size(); ++i) {
        char c = source[i];
        if (c == '\r') {
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
            expected += "\r\n";
        } else if (c == '\n') {
            expected += "\r\n";
        } else {
            expected += c;
        }
    }
    std::string_view page = dashboard_page();
    EXPECT_EQ(page, expected);
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (page[i] == '\n') {
            ASSERT_TRUE(i > 0 && page[i - 1] == '\r') << "bare LF at byte " << i;
        }
        if (page[i] == '\r') {
            ASSERT_TRUE(i + 1 < page.size() && page[i + 1] == '\n') << "bare CR at byte " << i;
        }
    }
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\r\n"));
}

}  // namespace
}  // namespace corvanta::control
