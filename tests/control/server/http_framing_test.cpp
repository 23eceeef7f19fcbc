// Request framing, the fixed reply forms, query keys and the Host/Origin
// check, without sockets.
#include <gtest/gtest.h>

#include "control/server/http_framing.hpp"
#include "control/server/http_replies.hpp"
#include "control/server/query_param.hpp"
#include "control/server/request_origin_check.hpp"

namespace corvanta::control {
namespace {

// Each chunk is one append, so a chunk boundary stands for the boundary between two socket reads.
RequestBuffer feed(std::initializer_list<std::string_view> chunks) {
    RequestBuffer b;
    for (auto c : chunks) b.append(c);
    return b;
}

// Within one append the CR LF blank line wins even when an LF LF stands before it. The end is the
// offset just past the terminator: 15 bytes of request line, 2 for LF LF, 1 for X and 4 for CR LF
// CR LF give 22, so "rest" is not part of the head.
TEST(HttpFraming, HeaderEndPrefersCrLfBlankLineOverEarlierLfBlankLine) {
    auto b = feed({"GET /a HTTP/1.1\n\nX\r\n\r\nrest"});
    ASSERT_TRUE(b.header_end());
    EXPECT_EQ(*b.header_end(), std::string("GET /a HTTP/1.1\n\nX\r\n\r\n").size());

    auto lf_only = feed({"GET /a HTTP/1.1\nHost: x\n\n"});
    ASSERT_TRUE(lf_only.header_end());
    EXPECT_EQ(*lf_only.header_end(), std::string("GET /a HTTP/1.1\nHost: x\n\n").size());
    EXPECT_FALSE(lf_only.head_wanted());
}

TEST(HttpFraming, TerminatorSplitAcrossReadsIsFound) {
    auto b = feed({"GET / HTTP/1.1\r", "\n\r", "\n"});
    ASSERT_TRUE(b.header_end());
    // The request line is 14 bytes and the terminator 4. None of the three reads holds the whole
    // terminator, so the search has to look back over bytes from earlier appends.
    EXPECT_EQ(*b.header_end(), 18u);
    // A CR LF CR LF that completes after an LF LF was already seen in an
    // earlier read does not move the end any more.
    auto lf_first = feed({"POST / HTTP/1.1\n\n", "abc\r\n\r\n"});
    // 15 bytes of request line plus LF LF. The end must stay put once found, because bytes after
    // it may already have been counted as body.
    EXPECT_EQ(*lf_first.header_end(), 17u);
}

// One leading plus sign is accepted, but digits must follow it, and blanks around the value are
// dropped. A blank before the colon makes it a different name. The two long numbers are the
// largest 64-bit value and the one after it, which must come back as no value instead of wrapping
// to 0.
TEST(HttpFraming, ContentLengthValues) {
    struct Case {
        std::string_view line;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"Content-Length: 16", 16},
        {"CONTENT-LENGTH: +16", 16},
        {"content-length:5", 5},
        {"Content-Length:  7 \t", 7},
        {"Content-Length: -5", std::nullopt},
        {"Content-Length: 5x", std::nullopt},
        {"Content-Length: ", std::nullopt},
        {"Content-Length: +", std::nullopt},
        {"Content-Length : 5", std::nullopt},
        {"Content-Length: 18446744073709551615", 18446744073709551615ull},
        {"Content-Length: 18446744073709551616", std::nullopt},
        {"X-Content-Length: 5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(content_length_value(c.line), c.value) << c.line;
}

// Of 2, bad and 4 the unparseable line is skipped and the later number replaces the earlier one.
// The buffer already holds 8 body bytes, so nothing more is wanted and framing keeps the first 4.
TEST(HttpFraming, LastParseableContentLengthWinsAndBodyIsCut) {
    auto b = feed({"POST /x HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: bad\r\nContent-Length: 4\r\n\r\nabcdefgh"});
    EXPECT_EQ(b.content_length(), 4u);
    EXPECT_FALSE(b.body_wanted(1000));
    auto req = frame_request(b);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->body, "abcd");
}

TEST(HttpFraming, TheHeadUpToItsCapThenTheBodyUpToTheRoutesLimit) {
    auto b = feed({"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd"});
    EXPECT_FALSE(b.head_wanted());
    // More is wanted while the body held is shorter than both the announced length and the route's
    // limit. With 4 bytes held and 10 announced, a limit of 10 leaves 6 to read and a limit of 5
    // leaves 1.
    EXPECT_TRUE(b.body_wanted(10));
    EXPECT_TRUE(b.body_wanted(5));
    EXPECT_FALSE(b.body_wanted(4)) << "a route taking 4 bytes has them";
    EXPECT_FALSE(b.body_wanted(0)) << "a route taking none reads none";
    // A body shorter than announced (the peer closed) is used as it is; one
    // longer than the route takes is cut.
    EXPECT_EQ(frame_request(b)->body, "abcd");
    EXPECT_EQ(frame_request(b, 3)->body, "abc");
    EXPECT_EQ(request_body(b, 2), "ab");

    // A head without its blank line reads on to the head cap, no further.
    RequestBuffer endless;
    endless.append("GET /x HTTP/1.1\r\nX: ");
    std::string chunk(kReadChunkSize, 'x');
    while (endless.head_wanted()) endless.append(chunk);
    // The loop asks before each append, so the last chunk was added while the size was still below
    // the cap. The overshoot is therefore less than one chunk, which the next check pins.
    EXPECT_GE(endless.bytes().size(), kHeadCap);
    EXPECT_LT(endless.bytes().size(), kHeadCap + kReadChunkSize);
    // Without a blank line there is no point at which a body could start, so none is wanted
    // whatever the limit.
    EXPECT_FALSE(endless.body_wanted(1000));
}

TEST(HttpFraming, NoContentLengthMeansEmptyBody) {
    auto b = feed({"POST /x HTTP/1.1\r\n\r\n{\"a\":1}"});
    EXPECT_FALSE(b.body_wanted(1000));
    EXPECT_EQ(frame_request(b)->body, "");
}

TEST(HttpFraming, RequestLineTokens) {
    // An empty buffer, a lone method and an empty request line all lack a second token, and
    // framing then gives no request at all.
    EXPECT_FALSE(frame_request(RequestBuffer{}));
    EXPECT_FALSE(frame_request(feed({"GET\r\n\r\n"})));
    EXPECT_FALSE(frame_request(feed({"\r\n\r\n"})));

    // Unicode white space separates tokens too (U+3000 IDEOGRAPHIC SPACE).
    auto req = frame_request(feed({"GET\xE3\x80\x80/api/status?x=1\tHTTP/1.1\r\n\r\n"}));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "GET");
    // The path keeps its query string; query_param picks it apart later.
    EXPECT_EQ(req->path, "/api/status?x=1");

    // Closed before the blank line: everything is the head.
    auto open = frame_request(feed({"POST /api/x HTTP/1.1\r\nContent-Length: 3\r\nabc"}));
    ASSERT_TRUE(open);
    // The bytes "abc" count as a last header line here, so the body stays empty although the head
    // announces 3 bytes.
    EXPECT_EQ(open->body, "");
}

TEST(HttpFraming, InvalidUtf8IsReplaced) {
    // The body is cut by its raw length, 3 bytes, and repaired afterwards: the lone lead byte C3
    // becomes the three bytes of U+FFFD, so the result is 5 bytes long. The z after it must
    // survive, since it is no continuation byte.
    auto req = frame_request(feed({"POST /\xFF HTTP/1.1\r\nContent-Length: 3\r\n\r\na\xC3z"}));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->path, "/\xEF\xBF\xBD");
    EXPECT_EQ(req->body, "a\xEF\xBF\xBDz");
}

TEST(HttpReplies, FixedFormsByteForByte) {
    EXPECT_EQ(kPreflightReply.size(), 176u);
    EXPECT_EQ(kNotFoundReply.size(), 77u);
    EXPECT_EQ(page_reply("").size(), 78u);

    const std::string body = "{\"message\":\"已保存\"}";
    const std::string reply = ApiReply(body);
    // 214 is the length of the fixed part up to and including "Content-Length: ". A changed header
    // shifts this offset, so both substr calls have to follow it.
    const std::string head_start = reply.substr(0, 214);
    EXPECT_EQ(head_start,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nAccess-Control-Allow-Origin: "
              "*\r\nAccess-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\nAccess-Control-Allow-Headers: "
              "Content-Type\r\nContent-Length: ");
    // Counted in bytes: the three Chinese characters are nine.
    EXPECT_EQ(reply.substr(214), "23\r\nConnection: close\r\n\r\n" + body);
}

TEST(HttpReplies, ForbiddenCarriesAJsonFailureBody) {
    const std::string reply = forbidden_reply("no");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n"));
    // The API reply allows any origin, but a refusal must not, or a script on another site's page
    // could read it.
    EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"message\":\"no\",\"success\":false}"));
}

// The first match wins, names are case-sensitive and values come back undecoded. A key without an
// equals sign counts as absent, while "index=" is present and empty. Only the first question mark
// starts the query, so in "a=1?index=2" the value of a is "1?index=2" and index does not exist.
TEST(QueryParam, RawValues) {
    struct Case {
        std::string_view path, key;
        std::optional<std::string> value;
    } cases[] = {
        {"/api/rules?index=2", "index", "2"},
        {"/api/x?a&index=3&index=4", "index", "3"},
        {"/api/x?index", "index", std::nullopt},
        {"/api/x?Index=1", "index", std::nullopt},
        {"/api/x?index=%32", "index", "%32"},
        {"/api/x?node=a+b=c#frag", "node", "a+b=c#frag"},
        {"/api/x?index=", "index", ""},
        {"/api/x", "index", std::nullopt},
        {"/api/x?a=1?index=2", "index", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(query_param(c.path, c.key), c.value) << c.path;
}

// A header that is absent does not count against the request, but one that is present has to pass.
// Host may leave out the port, whereas Origin must name it, since an http origin without a port
// means port 80. With two Host lines a good first one does not excuse the second.
TEST(RequestOriginCheck, LoopbackHostsAndOwnOriginOnly) {
    struct Case {
        std::string_view headers;
        bool allowed;
    } cases[] = {
        {"", true},
        {"Host: 127.0.0.1:9090\r\n", true},
        {"Host: 127.0.0.1\r\n", true},
        {"host: LOCALHOST:9090\r\n", true},
        {"Host: [::1]:9090\r\n", true},
        {"Host: localhost:9091\r\n", false},
        {"Host: evil.example\r\n", false},
        {"Host: evil.example:9090\r\n", false},
        {"Host: 127.0.0.1.evil.example\r\n", false},
        {"Host:\r\n", false},
        {"Host: 127.0.0.1\r\nHost: evil.example\r\n", false},
        {"Host: 127.0.0.1:9090\r\nOrigin: http://127.0.0.1:9090\r\n", true},
        {"Origin: http://localhost:9090\r\n", true},
        {"Origin: https://evil.example\r\n", false},
        {"Origin: null\r\n", false},
        {"Origin: http://127.0.0.1:9091\r\n", false},
        {"Origin: http://127.0.0.1\r\n", false},
        // An image or link of another site's page carries no Origin.
        {"Sec-Fetch-Site: cross-site\r\n", false},
        {"sec-fetch-site: Same-Site\r\n", false},
        {"Sec-Fetch-Site: same-origin\r\n", true},
        {"Sec-Fetch-Site: none\r\n", true},
    };
    for (const auto& c : cases) {
        // Each case's header lines bring their own CR LF, so the one added here forms the blank
        // line that ends the head.
        std::string head = "POST /api/rules HTTP/1.1\r\n" + std::string(c.headers) + "\r\n";
        EXPECT_EQ(request_from_own_site(head, 9090), c.allowed) << c.headers;
    }
}

}  // namespace
}  // namespace corvanta::control
