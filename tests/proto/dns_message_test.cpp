#include "proto/dns_message.hpp"

#include <gtest/gtest.h>

#include "support/dns_replies.hpp"

namespace corvanta::proto {
namespace {

using testing::a_record;
using testing::Bytes;
using testing::cname_record;
using testing::make_reply;
using testing::Record;

TEST(DnsQuery, LayoutOfAnAQuery) {
    auto q = build_dns_query("ab.c", 0xAE50);
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (Bytes{0xAE, 0x50, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,  //
                         2, 'a', 'b', 1, 'c', 0, 0, 1, 0, 1}));
}

TEST(DnsQuery, NamesWithoutAQuery) {
    const std::string l63(63, 'x'), l64(64, 'x');
    EXPECT_TRUE(build_dns_query(l63 + ".com", 1));
    for (std::string bad : {std::string(""), std::string("a..b"), std::string(".a"), std::string("a."), l64 + ".com"}) {
        EXPECT_FALSE(build_dns_query(bad, 1)) << bad;
    }
}

class DnsAnswerTest : public ::testing::Test {
protected:
    Bytes query = *build_dns_query("example.com", 0x1234);
    std::optional<DnsAnswer> parse(const Bytes& reply) { return parse_dns_answer(reply, query); }
};

TEST_F(DnsAnswerTest, TakesTheFirstARecordPastOthers) {
    auto a = parse(make_reply(query, {cname_record(), a_record(base::Ipv4Addr(192, 0, 2, 7), 42),
                                      a_record(base::Ipv4Addr(192, 0, 2, 8))}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->address, base::Ipv4Addr(192, 0, 2, 7));
    EXPECT_EQ(a->ttl, 42u);
}

TEST_F(DnsAnswerTest, RecordsThatAreNotUsableAnswers) {
    const Record wrong_class{1, 3, 60, {1, 2, 3, 4}};
    const Record wrong_length{1, 1, 60, {1, 2, 3, 4, 5}};
    EXPECT_FALSE(parse(make_reply(query, {})));
    EXPECT_FALSE(parse(make_reply(query, {cname_record()})));
    EXPECT_FALSE(parse(make_reply(query, {wrong_class, wrong_length})));
}

TEST_F(DnsAnswerTest, RepliesThatDoNotAnswerOurQuery) {
    const Bytes good = make_reply(query, {a_record(base::Ipv4Addr(192, 0, 2, 1))});
    ASSERT_TRUE(parse(good));
    struct Case {
        const char* what;
        Bytes reply;
    };
    std::vector<Case> cases;
    Bytes other_id = good;
    other_id[1] ^= 0xFF;
    cases.push_back({"another id", other_id});
    Bytes not_response = good;
    not_response[2] &= 0x7F;
    cases.push_back({"QR clear", not_response});
    cases.push_back({"NXDOMAIN", make_reply(query, {a_record(base::Ipv4Addr(192, 0, 2, 1))}, 3)});
    cases.push_back({"SERVFAIL", make_reply(query, {a_record(base::Ipv4Addr(192, 0, 2, 1))}, 2)});
    Bytes other_name = good;
    other_name[13] = 'E';  // "Example" is the same name: case is folded
    EXPECT_TRUE(parse(other_name));
    other_name[13] = 'z';
    cases.push_back({"another name", other_name});
    Bytes other_type = good;
    other_type[query.size() - 3] = 28;  // AAAA question
    cases.push_back({"another type", other_type});
    Bytes two_questions = good;
    two_questions[5] = 2;
    cases.push_back({"two questions", two_questions});
    cases.push_back({"header only", Bytes(good.begin(), good.begin() + 12)});
    cases.push_back({"cut in the record", Bytes(good.begin(), good.end() - 1)});
    cases.push_back({"short", Bytes{0x12, 0x34, 0x81}});
    for (const auto& c : cases) EXPECT_FALSE(parse(c.reply)) << c.what;
}

TEST_F(DnsAnswerTest, NamesInAnswersAreSkippedNotFollowed) {
    // Answer name written out in labels, then one written as a pointer that
    // points outside the message (never followed, so harmless).
    Bytes reply = make_reply(query, {});
    reply[7] = 2;
    const Bytes first{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 5, 0, 1, 0, 0, 0, 9, 0, 2, 0xC0, 0x0C};
    reply.insert(reply.end(), first.begin(), first.end());
    const Bytes second{0xC0, 0xFF, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 192, 0, 2, 55};
    reply.insert(reply.end(), second.begin(), second.end());
    auto a = parse(reply);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->address, base::Ipv4Addr(192, 0, 2, 55));
}

TEST_F(DnsAnswerTest, TooManyLabelsInOneName) {
    Bytes reply = make_reply(query, {});
    reply[7] = 1;
    for (int i = 0; i < 65; ++i) reply.insert(reply.end(), {1, 'a'});
    reply.insert(reply.end(), {0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 192, 0, 2, 1});
    EXPECT_FALSE(parse(reply));
}

TEST_F(DnsAnswerTest, TtlWithTheTopBitSetReadsAsZero) {
    auto a = parse(make_reply(query, {a_record(base::Ipv4Addr(192, 0, 2, 1), 0x80000001u)}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ttl, 0u);
}

}  // namespace
}  // namespace corvanta::proto
