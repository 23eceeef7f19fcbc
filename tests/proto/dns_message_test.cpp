/*
 * Checks both ends of the DNS wire format byte by byte. The client half builds a query, turns it
 * into a reply through the test support, changes bytes at fixed offsets and gives reply and query
 * to parse_dns_answer, which yields no value when they do not match. The responder half takes a
 * query from a data file or from make_query, reads its question, builds a reply and decodes that
 * with parse_reply, a separate reader written here. The offsets rest on the 12-byte header: the
 * question name starts at byte 12.
 */
#include "proto/dns_message.hpp"

#include <fstream>
#include <iterator>
#include <optional>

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
    // The header is the id with its high byte first, flags 0x0100 (recursion desired) and a
    // question count of 1. The name follows as length-prefixed labels closed by a zero byte, then
    // type 1 (A) and class 1 (IN).
    EXPECT_EQ(*q, (Bytes{0xAE, 0x50, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,  //
                         2, 'a', 'b', 1, 'c', 0, 0, 1, 0, 1}));
}

TEST(DnsQuery, NamesWithoutAQuery) {
    // 63 is the longest label DNS can carry, because the top two bits of a length byte are
    // reserved; 64 would already set one of them.
    const std::string l63(63, 'x'), l64(64, 'x');
    EXPECT_TRUE(build_dns_query(l63 + ".com", 1));
    // A doubled, leading or final dot would give an empty label, and a zero length byte ends a
    // name early. A caller holding a name with a final dot therefore has to strip it first.
    for (std::string bad : {std::string(""), std::string("a..b"), std::string(".a"), std::string("a."), l64 + ".com"}) {
        EXPECT_FALSE(build_dns_query(bad, 1)) << bad;
    }
}

class DnsAnswerTest : public ::testing::Test {
protected:
    // 29 bytes: 12 of header, 13 of name and 4 of type and class. The tests below index into
    // replies by this layout.
    Bytes query = *build_dns_query("example.com", 0x1234);
    std::optional<DnsAnswer> parse(const Bytes& reply) { return parse_dns_answer(reply, query); }
};

TEST_F(DnsAnswerTest, TakesTheFirstARecordPastOthers) {
    // The two A records differ in address, so taking the last one instead of the first would show.
    auto a = parse(make_reply(query, {cname_record(), a_record(base::Ipv4Addr(192, 0, 2, 7), 42),
                                      a_record(base::Ipv4Addr(192, 0, 2, 8))}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->address, base::Ipv4Addr(192, 0, 2, 7));
    EXPECT_EQ(a->ttl, 42u);
}

TEST_F(DnsAnswerTest, RecordsThatAreNotUsableAnswers) {
    // Each record has one defect: class 3 with a proper 4-byte address here, and type and class
    // right but 5 data bytes in the next.
    const Record wrong_class{1, 3, 60, {1, 2, 3, 4}};
    const Record wrong_length{1, 1, 60, {1, 2, 3, 4, 5}};
    EXPECT_FALSE(parse(make_reply(query, {})));
    EXPECT_FALSE(parse(make_reply(query, {cname_record()})));
    EXPECT_FALSE(parse(make_reply(query, {wrong_class, wrong_length})));
}

TEST_F(DnsAnswerTest, RepliesThatDoNotAnswerOurQuery) {
    const Bytes good = make_reply(query, {a_record(base::Ipv4Addr(192, 0, 2, 1))});
    // The unaltered reply has to parse, or the refusals below would prove nothing about the byte
    // that was changed.
    ASSERT_TRUE(parse(good));
    struct Case {
        const char* what;
        Bytes reply;
    };
    std::vector<Case> cases;
    Bytes other_id = good;
    // Low byte of the id: 0x34 becomes 0xCB.
    other_id[1] ^= 0xFF;
    cases.push_back({"another id", other_id});
    Bytes not_response = good;
    not_response[2] &= 0x7F;
    cases.push_back({"QR clear", not_response});
    // The last argument is the RCODE. A usable A record is still inside, so the refusal comes from
    // the code alone.
    cases.push_back({"NXDOMAIN", make_reply(query, {a_record(base::Ipv4Addr(192, 0, 2, 1))}, 3)});
    cases.push_back({"SERVFAIL", make_reply(query, {a_record(base::Ipv4Addr(192, 0, 2, 1))}, 2)});
    Bytes other_name = good;
    other_name[13] = 'E';  // "Example" is the same name: case is folded
    EXPECT_TRUE(parse(other_name));
    other_name[13] = 'z';
    cases.push_back({"another name", other_name});
    Bytes other_type = good;
    // The question ends in two type bytes and two class bytes, so size - 3 is the low byte of the
    // type: 29 - 3 = 26.
    other_type[query.size() - 3] = 28;  // AAAA question
    cases.push_back({"another type", other_type});
    Bytes two_questions = good;
    // Low byte of the question count; the body still holds one question.
    two_questions[5] = 2;
    cases.push_back({"two questions", two_questions});
    cases.push_back({"header only", Bytes(good.begin(), good.begin() + 12)});
    // The record's length field still says 4, but just three address bytes are left.
    cases.push_back({"cut in the record", Bytes(good.begin(), good.end() - 1)});
    cases.push_back({"short", Bytes{0x12, 0x34, 0x81}});
    for (const auto& c : cases) EXPECT_FALSE(parse(c.reply)) << c.what;
}

TEST_F(DnsAnswerTest, NamesInAnswersAreSkippedNotFollowed) {
    // Answer name written out in labels, then one written as a pointer that
    // points outside the message (never followed, so harmless).
    Bytes reply = make_reply(query, {});
    // Low byte of the answer count. make_reply was given no records, so the two appended by hand
    // have to be counted here.
    reply[7] = 2;
    // A CNAME whose name takes 13 bytes, then 10 bytes of fixed fields and 2 of data. The parser
    // must step over exactly 25 bytes to land on the next record.
    const Bytes first{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 5, 0, 1, 0, 0, 0, 9, 0, 2, 0xC0, 0x0C};
    reply.insert(reply.end(), first.begin(), first.end());
    // 0xC0FF is a pointer to offset 255. Its two bytes are stepped over and the type follows
    // directly.
    const Bytes second{0xC0, 0xFF, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 192, 0, 2, 55};
    reply.insert(reply.end(), second.begin(), second.end());
    auto a = parse(reply);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->address, base::Ipv4Addr(192, 0, 2, 55));
}

TEST_F(DnsAnswerTest, TooManyLabelsInOneName) {
    Bytes reply = make_reply(query, {});
    reply[7] = 1;
    // 65 one-letter labels and the closing zero make 131 bytes, well under the 255 that DNS allows
    // for a name, so it is the number of labels that gets the reply refused.
    for (int i = 0; i < 65; ++i) reply.insert(reply.end(), {1, 'a'});
    // The zero closes the name, and what follows is a well-formed A record, leaving the name as
    // the one reason to refuse.
    reply.insert(reply.end(), {0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 192, 0, 2, 1});
    EXPECT_FALSE(parse(reply));
}

TEST_F(DnsAnswerTest, TtlWithTheTopBitSetReadsAsZero) {
    // The address is still accepted; the lifetime becomes 0 instead of some 68 years.
    auto a = parse(make_reply(query, {a_record(base::Ipv4Addr(192, 0, 2, 1), 0x80000001u)}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ttl, 0u);
}

// ---- The responder's side.

Bytes read_data(const std::string& name) {
    // Binary mode keeps Windows from translating line-end bytes inside the message.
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

// Reads two bytes in network order, so 0x81, 0x80 gives 0x8180. The index is not checked: both
// bytes must lie inside the message.
std::uint16_t be16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] << 8 | b[at + 1]); }

// The reply read back as a resolver would: header counts, the question,
// then exactly one A record pointing at the question name.
struct ParsedReply {
    std::uint16_t id, flags, qd, an, ns, ar;
    std::string qname;
    std::uint16_t qtype;
    // Stays empty unless the answer count is 1, so comparing it with an address also fails when
    // the answer is missing.
    std::optional<base::Ipv4Addr> address;
    std::uint32_t ttl = 0;
};

// Walks the reply from front to back with one position, so a section of the wrong length shifts
// the reads after it or trips the size check at the end.
ParsedReply parse_reply(const Bytes& r) {
    ParsedReply p{be16(r, 0), be16(r, 2), be16(r, 4), be16(r, 6), be16(r, 8), be16(r, 10), {}, 0, {}, 0};
    std::size_t pos = 12;
    // at() throws when the closing zero is missing, which ends the test instead of reading on past
    // the buffer.
    while (r.at(pos) != 0) {
        if (!p.qname.empty()) p.qname += '.';
        p.qname.append(r.begin() + std::ptrdiff_t(pos + 1), r.begin() + std::ptrdiff_t(pos + 1 + r[pos]));
        pos += 1 + r[pos];
    }
    pos += 1;
    p.qtype = be16(r, pos);
    pos += 4;
    if (p.an == 1) {
        // A compression pointer: the two top bits mark it, and the remaining 0x0C is offset 12,
        // where the question name begins.
        EXPECT_EQ(be16(r, pos), 0xC00C);
        EXPECT_EQ(be16(r, pos + 2), 1);  // A
        EXPECT_EQ(be16(r, pos + 4), 1);  // IN
        // The cast comes before the shift so that the high half is moved in 32 unsigned bits;
        // 0x0102 and 0x0304 join to 0x01020304.
        p.ttl = std::uint32_t(be16(r, pos + 6)) << 16 | be16(r, pos + 8);
        EXPECT_EQ(be16(r, pos + 10), 4);
        p.address = base::Ipv4Addr(r.at(pos + 12), r.at(pos + 13), r.at(pos + 14), r.at(pos + 15));
        // Name pointer 2, type 2, class 2, TTL 4, length 2 and address 4 make 16 bytes.
        pos += 16;
    }
    EXPECT_EQ(pos, r.size()) << "bytes after the last section";
    return p;
}

TEST(DnsResponderWire, DigQueryGetsHeaderQuestionAndOneAnswer) {
    Bytes query = read_data("dig_a_example_com.bin");  // carries an EDNS OPT record with a cookie
    // Makes sure the query does carry an additional record; otherwise the zero count expected in
    // the reply would say nothing.
    ASSERT_EQ(be16(query, 10), 1);
    auto question = read_dns_question(query);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->name, "WWW.Example.COM");
    EXPECT_EQ(question->type, kDnsTypeA);

    auto p = parse_reply(build_dns_a_answer(query, *question, base::Ipv4Addr(198, 18, 0, 2), 1));
    EXPECT_EQ(p.id, be16(query, 0));
    // Response, recursion desired and recursion available, with RCODE 0.
    EXPECT_EQ(p.flags, 0x8180);
    EXPECT_EQ(p.qd, 1);
    EXPECT_EQ(p.an, 1);
    EXPECT_EQ(p.ns, 0);
    EXPECT_EQ(p.ar, 0);
    EXPECT_EQ(p.qname, "WWW.Example.COM");
    EXPECT_EQ(p.qtype, 1);
    EXPECT_EQ(p.ttl, 1u);
    EXPECT_EQ(p.address, base::Ipv4Addr(198, 18, 0, 2));

    // Four different bytes, so a swapped order in the written TTL cannot go unnoticed.
    auto long_lived = parse_reply(build_dns_a_answer(query, *question, base::Ipv4Addr(198, 18, 0, 2), 0x01020304));
    EXPECT_EQ(long_lived.ttl, 0x01020304u);
}

TEST(DnsResponderWire, EmptyAnswerAndServerFailureAreTheQueryWithTheirFlags) {
    Bytes query = read_data("dig_aaaa_example_com.bin");
    auto question = read_dns_question(query);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->type, 28);
    Bytes expected = query;
    // Bytes 2 and 3 are the flags, 6 and 7 the answer count. Everything else, including what
    // follows the question, is expected back as it came.
    expected[2] = 0x81, expected[3] = 0x80, expected[6] = 0, expected[7] = 0;
    EXPECT_EQ(build_dns_empty_answer(query), expected);
    expected[3] = 0x82;  // RCODE 2
    EXPECT_EQ(build_dns_server_failure(query), expected);
}

TEST(DnsResponderWire, MessageKindsAndTheNotImplementedReplyToAnUpdate) {
    const Bytes query = make_query({"example", "com"}, 1);
    const struct {
        std::uint8_t flags;
        std::optional<DnsMessageKind> kind;
    } cases[] = {
        {0x01, DnsMessageKind::query},         {0x00, DnsMessageKind::query},
        {0x81, DnsMessageKind::response},      {0x80 | 5 << 3, DnsMessageKind::response},
        {5 << 3, DnsMessageKind::other_opcode}, {1 << 3 | 0x01, DnsMessageKind::other_opcode},
    };
    for (const auto& c : cases) {
        Bytes m = query;
        // Byte 2 holds the response bit on top, then four bits of opcode, with recursion desired
        // lowest. The response bit decides first: 0x80 | 5 << 3 is a response despite its opcode.
        m[2] = c.flags;
        EXPECT_EQ(dns_message_kind(m), c.kind) << int(c.flags);
    }
    // One byte short of a header gives no kind at all, not a default one.
    EXPECT_EQ(dns_message_kind(Bytes(query.begin(), query.begin() + 11)), std::nullopt);

    // An UPDATE (opcode 5, RD set, AA set, one zone, one update record):
    // its header alone comes back, as a response with its id, opcode and
    // RD, RA set and RCODE 4, every count 0.
    Bytes update = query;
    update[2] = 5 << 3 | 0x04 | 0x01;
    // Low byte of the third count, which an UPDATE uses for its update records.
    update[9] = 1;
    // Byte 2 goes from 0x2D to 0xA9: the response bit is added, opcode and RD stay, and AA is
    // dropped.
    EXPECT_EQ(build_dns_not_implemented(update),
              (Bytes{query[0], query[1], 0x80 | 5 << 3 | 0x01, 0x84, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DnsResponderWire, UnreadableQuestions) {
    Bytes a = make_query({"example", "com"}, 1);
    Bytes no_question = a;
    no_question[5] = 0;
    // The pointer sits at offset 12 and points to offset 12, so a reader that followed it would go
    // round for ever.
    Bytes compressed = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01};
    // The literal is split because a hex escape takes every hex digit after it, and the "a" of
    // "ample" is one.
    Bytes bad_utf8 = make_query({"ex\xff" "ample"}, 1);
    Bytes name_only = Bytes(a.begin(), a.end() - 4);
    Bytes short_type = Bytes(a.begin(), a.end() - 1);
    // 12 header bytes, the length 7 and just two of the seven letters it announces.
    Bytes label_past_end = Bytes(a.begin(), a.begin() + 15);
    struct Case {
        const char* what;
        Bytes q;
    };
    for (const auto& c : {Case{"11 bytes", Bytes(a.begin(), a.begin() + 11)}, Case{"no question", no_question},
                          Case{"compression pointer", compressed}, Case{"invalid UTF-8", bad_utf8},
                          Case{"ends after the name", name_only}, Case{"3 bytes after the name", short_type},
                          Case{"label past the end", label_past_end}}) {
        EXPECT_FALSE(read_dns_question(c.q)) << c.what;
    }
}

TEST(DnsResponderWire, RootNameAndCraftedAdditionalRecords) {
    Bytes root_query = make_query({}, 1);
    auto root = read_dns_question(root_query);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "");
    EXPECT_EQ(parse_reply(build_dns_a_answer(root_query, *root, base::Ipv4Addr(198, 18, 0, 2), 1)).qname, "");

    // Trailing junk after the question (claimed as an additional record)
    // never reaches the reply.
    Bytes q = make_query({"a", "example"}, 1, {0xde, 0xad, 0xbe, 0xef});
    auto question = read_dns_question(q);
    ASSERT_TRUE(question);
    // `end` is the offset just past the question, where the answer is attached: 31 bytes of query
    // less 4 of junk give 27, and the reply is 27 + 16 = 43 bytes long.
    EXPECT_EQ(question->end, q.size() - 4);
    auto reply = build_dns_a_answer(q, *question, base::Ipv4Addr(198, 18, 0, 3), 1);
    EXPECT_EQ(reply.size(), q.size() - 4 + 16);
    auto p = parse_reply(reply);
    EXPECT_EQ(p.ar, 0);
    EXPECT_EQ(p.address, base::Ipv4Addr(198, 18, 0, 3));
}

}  // namespace
}  // namespace corvanta::proto
