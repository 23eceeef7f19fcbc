// The update path's HTTP/1.0 client and the manifest fetch with its local
// copy, against scripted servers on loopback.
#include <chrono>
#include <mutex>

#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "control/update/http_get.hpp"
#include "control/update/update_manifest.hpp"
#include "support/loopback.hpp"
#include "support/loopback_peers.hpp"
#include "control/signed_manifest.hpp"
#include "support/planted_file.hpp"
#include "support/temp_folder.hpp"
#include "support/update_signer.hpp"

namespace corvanta::control {
namespace {

using testing::update_manifest_json;

using asio::ip::tcp;
using namespace std::chrono_literals;

// Answers every request with `reply`, records the request head, and closes
// (or, with `hold`, waits for the client to close first).
class ScriptedServer {
public:
    // Only stores the script. `serve` is the connection callback for `server_` and uses the other
    // members, which the declaration order sets up before `server_` exists.
    explicit ScriptedServer(std::string reply, bool hold = false)
        : reply_(std::move(reply)), hold_(hold), server_([this](tcp::socket& s) { serve(s); }) {}

    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port()) + std::string(path); }
    std::uint16_t port() const { return server_.port(); }
    // The last complete request head, or an empty string while none has come in. `serve` stores it
    // before it writes the reply, so a client that already has its reply finds its own request
    // here.
    std::string request() {
        std::lock_guard g(mu_);
        return request_;
    }

private:
    void serve(tcp::socket& s) {
        std::string head;
        char buf[4096];
        std::error_code ec;
        // TCP may deliver the head in several pieces, so the search for the blank line runs over
        // all the bytes gathered so far. A client that leaves before finishing its head gets no
        // reply and leaves `request_` as it was.
        while (head.find("\r\n\r\n") == std::string::npos) {
            std::size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec) return;
            head.append(buf, n);
        }
        {
            // The lock covers the store alone. Held through the write and the wait below, it would
            // block `request()` for as long as the client stays connected.
            std::lock_guard g(mu_);
            request_ = head;
        }
        // The error code form is used and its result ignored, because a client may hang up in the
        // middle of the reply, as one does that stops at its size cap. The throwing form would
        // raise an exception out of the callback there.
        asio::write(s, asio::buffer(reply_), ec);
        if (hold_) s.read_some(asio::buffer(buf), ec);  // until the client gives up
    }

    std::string reply_;
    bool hold_;
    std::mutex mu_;
    std::string request_;
    // Kept last: members are built in declaration order and destroyed in reverse, so the
    // callback's reply, mutex and request exist before the server starts and outlast it.
    testing::ThreadedServer server_;
};

// The third field of a target is the authority as written, for the Host header, while the second
// is the port worked out from it. "h:+81" gives port 81 but keeps "h:+81"; "bad", "65536" (above
// the 16-bit range) and an empty port fall back to 80 with the text kept. The scheme has to match
// in lower case.
TEST(HttpUrl, SplitsHostPortAndPath) {
    struct Case {
        const char* url;
        // Null means that the URL is refused altogether, unlike a bad port, which still gives a
        // target.
        std::optional<HttpTarget> target;
    } cases[] = {
        {"http://updates.example/corvanta/update_manifest.json?x=1",
         HttpTarget{"updates.example", 80, "updates.example", "/corvanta/update_manifest.json?x=1"}},
        {"  http://127.0.0.1:8080  ", HttpTarget{"127.0.0.1", 8080, "127.0.0.1:8080", "/"}},
        {"http://h:+81/a", HttpTarget{"h", 81, "h:+81", "/a"}},
        {"http://h:bad/a", HttpTarget{"h", 80, "h:bad", "/a"}},
        {"http://h:65536/a", HttpTarget{"h", 80, "h:65536", "/a"}},
        {"http://h:/a", HttpTarget{"h", 80, "h:", "/a"}},
        {"HTTP://h/a", std::nullopt},
        {"https://h/a", std::nullopt},
        {"ftp://h/a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_http_url(c.url), c.target) << c.url;
    // The Host header repeats the unusable port text although the target's port is 80, and the
    // query stays part of the request path.
    EXPECT_EQ(http_request(*parse_http_url("http://h:bad/x?y")),
              "GET /x?y HTTP/1.0\r\nHost: h:bad\r\nUser-Agent: Corvanta/1.6.1\r\nConnection: close\r\n\r\n");
}

TEST(HttpGet, BodyOfA200ReplyReadToTheEnd) {
    // The reply claims 2 bytes but carries more, with a second blank line among them. The expected
    // body shows that Content-Length does not cut it short and that only the first blank line ends
    // the head.
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nbody\r\n\r\nafter");
    EXPECT_EQ(http_get(server.url("/m.json"), {5s}, 1024), "body\r\n\r\nafter");
    EXPECT_EQ(server.request(), "GET /m.json HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                    "\r\nUser-Agent: Corvanta/1.6.1\r\nConnection: close\r\n\r\n");
}

TEST(HttpGet, FailuresGiveNothing) {
    // A server that goes silent is let go at the read deadline, long before
    // the total one (an hour: the test would not end without the first).
    const FetchLimits silent_read{1h, 5s, 300ms};
    // Sets just the first limit, the total time. It ends the "never closes" case, where the body
    // has arrived but the server keeps the connection open, so its end is not known.
    const FetchLimits whole_second{1s};
    struct Case {
        const char* name;
        std::string reply;
        // With `hold` and an empty reply the server reads the request, sends nothing and stays
        // connected, so only a deadline can end the fetch.
        bool hold;
        // Counts body bytes without the head: 1025 bytes are refused here, while the `exact`
        // server below sends 1024 plus its head and passes.
        std::uint64_t cap;
        FetchLimits limits;
    } cases[] = {
        {"no reason phrase", "HTTP/1.1 200\r\n\r\nbody", false, 1024, whole_second},
        {"another status", "HTTP/1.0 404 Not Found\r\n\r\nbody", false, 1024, whole_second},
        {"no blank line", "HTTP/1.0 200 OK\r\nbody", false, 1024, whole_second},
        {"never closes", "HTTP/1.0 200 OK\r\n\r\nbody", true, 1024, whole_second},
        {"body above the cap", "HTTP/1.0 200 OK\r\n\r\n" + std::string(1025, 'x'), false, 1024, whole_second},
        {"silent from the start", "", true, 1024, silent_read},
        {"silent after the body", "HTTP/1.0 200 OK\r\n\r\nbody", true, 1024, silent_read},
    };
    for (const auto& c : cases) {
        // A server per case, built inside the loop, so that a held connection or an earlier reply
        // cannot reach the next case.
        ScriptedServer server(c.reply, c.hold);
        EXPECT_EQ(http_get(server.url("/"), c.limits, c.cap), std::nullopt) << c.name;
    }
    ScriptedServer exact("HTTP/1.0 200 OK\r\n\r\n" + std::string(1024, 'x'));
    EXPECT_EQ(http_get(exact.url("/"), {5s}, 1024), std::string(1024, 'x'));
    // Nothing listens on this port, so the failure comes from the connection itself, before any
    // reply could be judged.
    EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/", {5s}, 1024),
              std::nullopt);
    // The top-level domain "invalid" is reserved and does not resolve, so this one fails at the
    // name lookup.
    EXPECT_EQ(http_get("http://name.invalid/", {5s}, 1024), std::nullopt);
}

TEST(HttpDownload, StreamsIntoTheFileAndRemovesItOnFailure) {
    testing::TempFolder dir;
    const auto file = dir.path() / "download";
    ScriptedServer good("HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'b'));
    // The result is the number of body bytes written, and a body of exactly the cap is accepted.
    EXPECT_EQ(http_download(good.url("/bin"), {5s}, 5000, file), 5000u);
    EXPECT_EQ(dir.read("download"), std::string(5000, 'b'));
    ScriptedServer big("HTTP/1.0 200 OK\r\n\r\n" + std::string(5001, 'b'));
    // One byte above the cap. The target is the file that the good download has just filled, so
    // its absence afterwards shows that a failed download leaves neither its own partial data nor
    // the earlier content.
    EXPECT_EQ(http_download(big.url("/bin"), {5s}, 5000, file), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ManifestUrl, ChoiceAndEnding) {
    // The parsed manifests live in named variables because the table below holds plain pointers
    // into them.
    auto local = [](const char* text) { return UpdateManifest::parse(text); };
    auto https = local(R"({"update_server_url":" https://secure.example/u "})");
    auto http = local(R"({"update_server_url":" http://lan.example:8000/u/ "})");
    auto short_url = local(R"({"update_server_url":"http://"})");
    auto number = local(R"({"update_server_url":7})");
    struct Case {
        std::optional<std::string> env;
        // Null stands for no local copy. One whose `update_server_url` is not a string, like the 7
        // above, leads to the same default address.
        const UpdateManifest* local;
        const char* url;
    } cases[] = {
        {std::nullopt, nullptr, "http://127.0.0.1:39999/corvanta/update_manifest.json"},
        {"http://u.example/updates/", nullptr, "http://u.example/updates/update_manifest.json"},
        {"http://u.example/feed.json", &*http, "http://u.example/feed.json"},
        {"   ", &*http, "http://lan.example:8000/u/update_manifest.json"},
        {std::nullopt, &*https, "https://secure.example/u/update_manifest.json"},
        {std::nullopt, &*short_url, "http:/update_manifest.json"},
        {std::nullopt, &*number, "http://127.0.0.1:39999/corvanta/update_manifest.json"},
        {"x", nullptr, "x/update_manifest.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(manifest_url(c.env, c.local), c.url) << c.env.value_or("-");
}

TEST(FetchManifest, ServerCopyReplacesTheLocalOneSortedAndPretty) {
    const testing::UpdateSigner release;
    testing::TempFolder dir;
    std::filesystem::create_directory(dir.path() / "work");
    const auto work = dir.path() / "work";
    dir.write("work/update_manifest.json", R"({"latest_version":"1.6.5"})");
    // "z" is put before "a" on purpose: the saved file has to show them sorted, with "signature"
    // between them.
    const std::string served = update_manifest_json(R"("z":1,"a":[])", &release, R"("notes":"新",)");
    // Taken from the served text, since the expected file below has to contain the signature that
    // this run's signer produced.
    const auto signature =
        UpdateManifest::parse(served)->string_at({"packages", "windows_x64", "hotpatch", "signature"});
    ASSERT_TRUE(signature);
    ScriptedServer server("HTTP/1.0 200 OK\r\n\r\n  " + served + "\n");
    // `SideFiles` is given the configuration's path, and the manifest is looked for beside it. The
    // test never creates config.yaml itself.
    auto manifest = fetch_update_manifest(SideFiles{work / "config.yaml"}, server.url("/m.json"), release.public_key());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->latest_version(), "1.7.0");
    // The copy is written anew from the parsed manifest, not byte for byte: the spaces and newline
    // around the served text are gone, keys are sorted, the indent is two spaces, and "新" stays
    // unescaped.
    EXPECT_EQ(dir.read("work/update_manifest.json"),
              "{\n  \"latest_version\": \"1.7.0\",\n  \"notes\": \"新\",\n  \"packages\": {\n    \"windows_x64\": {\n"
              "      \"hotpatch\": {\n        \"a\": [],\n        \"signature\": \"" + *signature + "\",\n"
              "        \"z\": 1\n      }\n    }\n  }\n}");
}

TEST(FetchManifest, FallsBackToTheLocalCopy) {
    struct Case {
        const char* name;
        const char* reply;
        const char* here;    // "update_manifest.json" beside the configuration (null: none)
        const char* parent;  // "../update_manifest.json" (null: none)
        // Null means that no manifest comes back at all. In the last case the broken "{oops" ends
        // the search, so the parent's 1.6.7 is not reached.
        std::optional<std::string> latest;
    } cases[] = {
        {"latest_version not a string", "HTTP/1.0 200 OK\r\n\r\n{\"latest_version\":17}", R"({"latest_version":"1.6.5"})",
         nullptr, "1.6.5"},
        {"latest_version not a version", "HTTP/1.0 200 OK\r\n\r\n{\"latest_version\":\"<b>9</b>\"}",
         R"({"latest_version":"1.6.5"})", nullptr, "1.6.5"},
        {"not JSON, parent copy", "HTTP/1.0 200 OK\r\n\r\n<html>", nullptr, R"({"latest_version":"1.6.7"})", "1.6.7"},
        {"not UTF-8", "HTTP/1.0 200 OK\r\n\r\n{\"latest_version\":\"\xff\"}", nullptr, nullptr, std::nullopt},
        {"unparsable first copy stops there", "HTTP/1.1 200\r\n\r\n{}", "{oops", R"({"latest_version":"1.6.7"})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TempFolder dir;
        std::filesystem::create_directory(dir.path() / "work");
        if (c.here) dir.write("work/update_manifest.json", c.here);
        if (c.parent) dir.write("update_manifest.json", c.parent);
        ScriptedServer server(c.reply);
        auto manifest = fetch_update_manifest(SideFiles{dir.path() / "work/config.yaml"}, server.url("/m.json"), "");
        // Checked apart from the version, because a manifest without a usable version and no
        // manifest would both compare as null on the next line.
        EXPECT_EQ(manifest.has_value(), c.latest.has_value()) << c.name;
        EXPECT_EQ(manifest ? manifest->latest_version() : std::nullopt, c.latest) << c.name;
        // A served reply that was turned down must leave the local file's bytes alone, and must
        // not create one where there was none.
        EXPECT_EQ(dir.read("work/update_manifest.json"), c.here ? c.here : "") << c.name;
    }
}

// A local copy that another account wrote or could write must not decide
// where updates come from: it is passed over, for the parent folder's copy
// when that one may be read.
TEST(FetchManifest, ALocalCopyOthersCouldWriteIsNotRead) {
    const char* moved = R"({"latest_version":"1.6.5","update_server_url":"http://squatter.example/u"})";
    const char* parent = R"({"latest_version":"1.6.7"})";
    for (const auto& c : testing::planted_ways()) {
        testing::TempFolder dir;
        // Asserted, since a copy that could not be planted would leave an ordinary readable file
        // and the checks below would test something else.
        ASSERT_TRUE(testing::plant(dir.write("work/update_manifest.json", moved), c));
        const SideFiles files{dir.path() / "work/config.yaml"};
        // Has to run before the parent copy is written: with the planted file as the only one,
        // nothing may be found.
        EXPECT_FALSE(read_local_manifest(files)) << c.name;
        dir.write("update_manifest.json", parent);
        const auto found = read_local_manifest(files);
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->latest_version(), "1.6.7") << c.name;
    }
}

// Whoever serves on the update port (any local user, for the default
// address) gets nothing kept and nothing announced without the release
// key's signature: an unsigned manifest neither replaces the local copy nor
// moves the update server, and the check announces only a signed release.
TEST(FetchManifest, OnlyASignedManifestIsKeptAndAnnounced) {
    const testing::UpdateSigner release;
    // 64 characters, the length of a SHA-256 digest in hexadecimal.
    const std::string hash = R"("sha256":")" + std::string(64, 'A') + "\"";
    const std::string moved = R"("update_server_url":"http://squatter.example/u",)";
    const std::string unsigned_body = update_manifest_json(hash, nullptr, moved);
    const std::string signed_body = update_manifest_json(hash, &release, moved);
    const std::string local = R"({"latest_version":"1.6.0","update_server_url":"http://mine.example/u"})";
    struct Case {
        const char* name;
        const char* local;  // the local copy (null: none)
        std::string served;
        // The release key the client is given. When empty, even a properly signed manifest is
        // neither kept nor announced.
        std::string key;
        bool kept;       // the served manifest replaced the local copy
        bool announced;  // the check reports it as a new release
    } cases[] = {
        {"unsigned over a local copy", local.c_str(), unsigned_body, release.public_key(), false, false},
        {"unsigned, no local copy", nullptr, unsigned_body, release.public_key(), false, false},
        {"signed, but no key built in", nullptr, signed_body, "", false, false},
        {"signed by another key", local.c_str(), signed_body, testing::UpdateSigner().public_key(), false, false},
        {"signed", local.c_str(), signed_body, release.public_key(), true, true},
    };
    for (const auto& c : cases) {
        testing::TempFolder dir;
        if (c.local) dir.write("update_manifest.json", c.local);
        ScriptedServer server("HTTP/1.0 200 OK\r\n\r\n" + c.served);
        // Handed back either way, for the caller to refuse with the reason.
        const SideFiles files{dir.path() / "config.yaml"};
        auto manifest = fetch_update_manifest(files, server.url("/m.json"), c.key);
        ASSERT_TRUE(manifest) << c.name;
        EXPECT_EQ(manifest->latest_version(), "1.7.0") << c.name;
        if (c.kept) {
            // The server address in the local copy now comes from the served manifest, so a signed
            // one may move where later updates are fetched from.
            EXPECT_EQ(read_local_manifest(files)->string_at({"update_server_url"}), "http://squatter.example/u")
                << c.name;
        } else {
            EXPECT_EQ(dir.read("update_manifest.json"), c.local ? c.local : "") << c.name;
        }
        // Moves the manifest away, so the version check above has to come first.
        const std::string body = check_update_body(announced_manifest(std::move(manifest), c.key), "1.6.1");
        EXPECT_EQ(body.find(R"("has_update":true)") != std::string::npos, c.announced) << c.name << ": " << body;
        // A refused manifest has to give the same body as no manifest at all, so that none of its
        // fields, such as notes or version, show through.
        if (!c.announced) EXPECT_EQ(body, check_update_body(std::nullopt, "1.6.1")) << c.name;
    }
}

TEST(CheckUpdateBody, FromTheManifestOrTheBuiltInValues) {
    EXPECT_EQ(check_update_body(std::nullopt, "1.6.1"),
              "{\"channel\":\"stable\",\"current_version\":\"1.6.1\",\"download_url\":\"dist/Corvanta-Setup-v1.6.1.exe\","
              "\"has_update\":false,\"latest_version\":\"1.6.1\",\"level\":\"current\",\"packages\":null,"
              "\"release_date\":\"2026-10-14\",\"release_notes\":[\"优化界面布局与交互细节，视觉体验更加清爽流畅\","
              "\"升级在线更新体验，支持在应用内一键快速升级\",\"修复部分已知显示问题，提升软件整体运行稳定性\"]}");
    // The number among the notes is dropped and the strings around it stay in order. `packages` is
    // passed on as it stands, with 1.0 not shortened to 1.
    auto newer = UpdateManifest::parse(
        R"({"latest_version":"1.7.0","release_notes":["a",3,"b"],"packages":{"x":1.0},"release_date":"2027-01-01"})");
    EXPECT_EQ(check_update_body(newer, "1.6.1"),
              "{\"channel\":\"stable\",\"current_version\":\"1.6.1\",\"download_url\":\"dist/Corvanta-Setup-v1.5.0.exe\","
              "\"has_update\":true,\"latest_version\":\"1.7.0\",\"level\":\"recommend\",\"packages\":{\"x\":1.0},"
              "\"release_date\":\"2027-01-01\",\"release_notes\":[\"a\",\"b\"]}");
    // The leading "v" is ignored, so this equals the running version and is no update. Its notes
    // hold no string, so a fixed line naming the version takes their place.
    auto same = UpdateManifest::parse(R"({"latest_version":"v1.6.1","release_notes":[1],"download_url":"d.exe"})");
    EXPECT_EQ(check_update_body(same, "1.6.1"),
              "{\"channel\":\"stable\",\"current_version\":\"1.6.1\",\"download_url\":\"d.exe\",\"has_update\":false,"
              "\"latest_version\":\"1.6.1\",\"level\":\"current\",\"packages\":null,\"release_date\":\"2026-10-14\","
              "\"release_notes\":[\"当前已是最新稳定版本 (v1.6.1)\"]}");
    // Any JSON value may parse, not just an object; an array simply has no version to offer.
    auto not_object = UpdateManifest::parse("[1,2]");
    ASSERT_TRUE(not_object);
    EXPECT_EQ(not_object->latest_version(), std::nullopt);
}

TEST(ManifestParse, DeepNestingIsNoManifest) {
    // The nesting limit lies somewhere from 10 levels, which pass, to below 100, which do not.
    // Both texts are well-formed JSON, so depth alone decides.
    EXPECT_FALSE(UpdateManifest::parse(std::string(100, '[') + std::string(100, ']')));
    EXPECT_TRUE(UpdateManifest::parse(std::string(10, '[') + std::string(10, ']')));
    EXPECT_FALSE(UpdateManifest::parse("{} x"));
    // The length is given because a plain C string would end at the zero byte: 26 bytes of JSON,
    // the zero and 4 of "junk" make 31. Text after the zero counts as trailing data and spoils the
    // parse.
    EXPECT_FALSE(UpdateManifest::parse(std::string_view("{\"latest_version\":\"9.0.0\"}\0junk", 31)));
    // A repeated key is refused outright, so there is no question of which of the two versions
    // counts.
    EXPECT_FALSE(UpdateManifest::parse(R"({"latest_version":"1.0.0","latest_version":"9.0.0"})"));
}

}  // namespace
}  // namespace corvanta::control
