#include "engine/fake_ip_pool.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "engine/process_state.hpp"
#include "log_capture.hpp"

namespace corvanta::engine {
namespace {

using base::Ipv4Addr;
using Bytes = std::vector<std::uint8_t>;

Bytes read_data(const std::string& name) {
    std::ifstream in(std::string(CORVANTA_TEST_DATA_DIR) + "/dns/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A query for `labels` with `qtype`, optionally followed by extra bytes
// (an additional record) counted in ARCOUNT.
Bytes make_query(std::vector<std::string> labels, std::uint16_t qtype, Bytes additional = {}) {
    Bytes q = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, std::uint8_t(additional.empty() ? 0 : 1)};
    for (auto& l : labels) {
        q.push_back(std::uint8_t(l.size()));
        q.insert(q.end(), l.begin(), l.end());
    }
    q.push_back(0);
    q.insert(q.end(), {std::uint8_t(qtype >> 8), std::uint8_t(qtype), 0x00, 0x01});
    q.insert(q.end(), additional.begin(), additional.end());
    return q;
}

std::uint16_t be16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] << 8 | b[at + 1]); }

// The reply read back as a resolver would: header counts, the question,
// then exactly one A record pointing at the question name.
struct ParsedReply {
    std::uint16_t id, flags, qd, an, ns, ar;
    std::string qname;
    std::uint16_t qtype;
    std::optional<Ipv4Addr> address;
    std::uint32_t ttl = 0;
};

ParsedReply parse_reply(const Bytes& r) {
    ParsedReply p{be16(r, 0), be16(r, 2), be16(r, 4), be16(r, 6), be16(r, 8), be16(r, 10), {}, 0, {}, 0};
    std::size_t pos = 12;
    while (r.at(pos) != 0) {
        if (!p.qname.empty()) p.qname += '.';
        p.qname.append(r.begin() + std::ptrdiff_t(pos + 1), r.begin() + std::ptrdiff_t(pos + 1 + r[pos]));
        pos += 1 + r[pos];
    }
    pos += 1;
    p.qtype = be16(r, pos);
    pos += 4;
    if (p.an == 1) {
        EXPECT_EQ(be16(r, pos), 0xC00C);
        EXPECT_EQ(be16(r, pos + 2), 1);  // A
        EXPECT_EQ(be16(r, pos + 4), 1);  // IN
        p.ttl = std::uint32_t(be16(r, pos + 6)) << 16 | be16(r, pos + 8);
        EXPECT_EQ(be16(r, pos + 10), 4);
        p.address = Ipv4Addr(r.at(pos + 12), r.at(pos + 13), r.at(pos + 14), r.at(pos + 15));
        pos += 16;
    }
    EXPECT_EQ(pos, r.size()) << "bytes after the last section";
    return p;
}

TEST(FakeIpPool, FirstAddressAndNormalisedNames) {
    FakeIpPool pool;
    EXPECT_EQ(pool.allocate("WWW.Example.COM."), Ipv4Addr(198, 18, 0, 2));
    EXPECT_EQ(pool.allocate("www.example.com"), Ipv4Addr(198, 18, 0, 2));
    EXPECT_EQ(pool.allocate("www.example.com.."), Ipv4Addr(198, 18, 0, 2));
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 2)), "www.example.com");
    EXPECT_EQ(pool.allocate("ÄPFEL.example"), Ipv4Addr(198, 18, 0, 3));
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 3)), "äpfel.example");
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 4)), std::nullopt);
    EXPECT_EQ(pool.len(), 2u);
}

TEST(FakeIpPool, WrapAroundReusesAddressesAndDropsTheOldMapping) {
    FakeIpPool pool;
    EXPECT_EQ(pool.allocate("first.example"), Ipv4Addr(198, 18, 0, 2));
    for (int i = 2; i < 65000; ++i) pool.allocate("d" + std::to_string(i) + ".example");
    EXPECT_EQ(pool.allocate("d65000.example"), Ipv4Addr(198, 18, 0, 1));  // n = 65,000
    EXPECT_EQ(pool.len(), 65000u);
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 253, 232)), "d64999.example");  // the last of the range

    EXPECT_EQ(pool.allocate("newest.example"), Ipv4Addr(198, 18, 0, 2));  // n = 65,001
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 2)), "newest.example");
    EXPECT_EQ(pool.len(), 65000u);
    // The first domain no longer owns 198.18.0.2: it gets a fresh address.
    auto again = pool.allocate("first.example");
    EXPECT_EQ(again, Ipv4Addr(198, 18, 0, 3));
    EXPECT_EQ(pool.lookup(again), "first.example");
    EXPECT_EQ(pool.allocate("newest.example"), Ipv4Addr(198, 18, 0, 2));
}

TEST(FakeIpPool, ClearKeepsTheCounter) {
    FakeIpPool pool;
    pool.allocate("a.example");
    pool.allocate("b.example");
    pool.clear();
    EXPECT_EQ(pool.len(), 0u);
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 2)), std::nullopt);
    EXPECT_EQ(pool.allocate("a.example"), Ipv4Addr(198, 18, 0, 4));
}

TEST(FakeIpPool, GlobalIsOneInstance) { EXPECT_EQ(FakeIpPool::global(), fake_ip_pool()); }

TEST(DnsResponder, DigQueryGetsHeaderQuestionAndOneAnswer) {
    testing::LogCapture logs;
    FakeIpPool pool;
    Bytes query = read_data("dig_a_example_com.bin");  // carries an EDNS OPT record with a cookie
    ASSERT_EQ(be16(query, 10), 1);
    auto reply = pool.answer_dns_query(query);
    ASSERT_TRUE(reply);
    auto p = parse_reply(*reply);
    EXPECT_EQ(p.id, be16(query, 0));
    EXPECT_EQ(p.flags, 0x8180);
    EXPECT_EQ(p.qd, 1);
    EXPECT_EQ(p.an, 1);
    EXPECT_EQ(p.ns, 0);
    EXPECT_EQ(p.ar, 0);
    EXPECT_EQ(p.qname, "WWW.Example.COM");
    EXPECT_EQ(p.qtype, 1);
    EXPECT_EQ(p.ttl, 1u);
    EXPECT_EQ(p.address, Ipv4Addr(198, 18, 0, 2));
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 2)), "www.example.com");

    auto recs = logs.records("corvanta_core::fake_ip");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, spdlog::level::info);
    EXPECT_EQ(recs[0].text, "[Fake-IP DNS] 解析域名: [WWW.Example.COM] -> Fake-IP [198.18.0.2]");
}

TEST(DnsResponder, OtherTypesAreAnsweredEmptyWithoutAllocating) {
    testing::LogCapture logs;
    FakeIpPool pool;
    Bytes query = read_data("dig_aaaa_example_com.bin");
    auto reply = pool.answer_dns_query(query);
    ASSERT_TRUE(reply);
    Bytes expected = query;
    expected[2] = 0x81, expected[3] = 0x80, expected[6] = 0, expected[7] = 0;
    EXPECT_EQ(*reply, expected);
    EXPECT_EQ(pool.len(), 0u);
    EXPECT_TRUE(logs.records("corvanta_core::fake_ip").empty());
}

TEST(DnsResponder, UnreadableQueriesGetNoReply) {
    FakeIpPool pool;
    Bytes a = make_query({"example", "com"}, 1);
    Bytes no_question = a;
    no_question[5] = 0;
    Bytes compressed = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01};
    Bytes bad_utf8 = make_query({"ex\xff" "ample"}, 1);
    Bytes name_only = Bytes(a.begin(), a.end() - 4);
    Bytes short_type = Bytes(a.begin(), a.end() - 1);
    Bytes label_past_end = Bytes(a.begin(), a.begin() + 15);
    struct Case {
        const char* what;
        Bytes q;
    };
    for (const auto& c : {Case{"11 bytes", Bytes(a.begin(), a.begin() + 11)}, Case{"no question", no_question},
                          Case{"compression pointer", compressed}, Case{"invalid UTF-8", bad_utf8},
                          Case{"ends after the name", name_only}, Case{"3 bytes after the name", short_type},
                          Case{"label past the end", label_past_end}}) {
        EXPECT_FALSE(pool.answer_dns_query(c.q)) << c.what;
    }
    EXPECT_EQ(pool.len(), 0u);
}

TEST(DnsResponder, RootNameAndCrafedAdditionalRecords) {
    FakeIpPool pool;
    auto root = pool.answer_dns_query(make_query({}, 1));
    ASSERT_TRUE(root);
    EXPECT_EQ(parse_reply(*root).qname, "");
    EXPECT_EQ(pool.lookup(Ipv4Addr(198, 18, 0, 2)), "");

    // Trailing junk after the question (claimed as an additional record)
    // never reaches the reply.
    Bytes q = make_query({"a", "example"}, 1, {0xde, 0xad, 0xbe, 0xef});
    auto reply = pool.answer_dns_query(q);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), q.size() - 4 + 16);
    auto p = parse_reply(*reply);
    EXPECT_EQ(p.ar, 0);
    EXPECT_EQ(p.address, Ipv4Addr(198, 18, 0, 3));
}

}  // namespace
}  // namespace corvanta::engine
