/*
 * Pins how CorvantaConfig::from_yaml turns YAML text into a configuration: what it refuses and in
 * which words, which defaults it fills in, how scalars are taken, and where nesting and alias
 * expansion stop. Small helpers put a protocol block or a rule into an otherwise minimal document,
 * so that a case shows just the part it is about, and must_read loads the documents that are
 * expected to be valid. Some tests also write the result with to_yaml and read it again, which
 * ties reader and writer together.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "proto/config.hpp"

namespace corvanta::proto {
namespace {

// A minimal valid document with one outbound and one rule; tests replace
// pieces of it.
constexpr const char* kBase = R"(tun:
  name: T
dns:
  fake_ip: true
outbounds:
  - tag: direct
    protocol:
      type: Direct
rules:
  - name: r
    outbound: direct
)";

std::string with_outbound(const std::string& protocol_block) {
    return "tun:\ndns:\noutbounds:\n  - tag: p\n    protocol:\n" + protocol_block + "rules: []\n";
}

std::string with_rule(const std::string& rule_body) {
    return "tun:\ndns:\noutbounds: []\nrules:\n  - " + rule_body;
}

// An ASSERT cannot be used in a function that returns a value. A failure is recorded here, and the
// caller goes on with a default configuration.
CorvantaConfig must_read(const std::string& text) {
    auto r = CorvantaConfig::from_yaml(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug()) << "\n--- in ---\n" << text;
    return r.ok() ? *r : CorvantaConfig{};
}

// Leaving a value out differs from writing a null: `tun:` alone is an empty record, while `tun: ~`
// is refused, and a bare dash under outbounds gets as far as the missing `tag`. Numbers, booleans
// and the texts inside protocol are not converted: a quoted '1500', the word yes and an unquoted
// password 123456 all fail.
TEST(ConfigYamlRead, RejectsWithAClearMessage) {
    struct Case {
        std::string text;
        std::string expect;  // a part of the error message
    };
    // In the sequence form of a protocol the length in the message leaves out the variant name:
    // [Socks5, a, 1] has two values after it, hence `invalid length 2` where four are needed, and
    // [Http, a, 1, ~, ~, x] has five. An alias inside the node its own anchor marks, as in &x
    // [*x], counts as unknown.
    const Case cases[] = {
        // Required keys, named in key order, at the mapping that lacks them.
        {"tun:\ndns:\nrules: []\n", "missing field `outbounds` at line 1 column 1"},
        {"tun:\ndns:\n", "missing field `outbounds`"},
        {"dns:\noutbounds: []\nrules: []\n", "missing field `tun`"},
        {"---\n", "missing field `tun`"},
        {"", "no YAML document"},
        {"# only a comment\n", "no YAML document"},
        {"- a\n- b\n", "invalid type: sequence, expected struct CorvantaConfig at line 1 column 1"},
        {"plain text\n", "expected struct CorvantaConfig"},
        {"tun: {}\n---\ntun: {}\n", "one YAML document; another begins at line 2 column 1"},
        // Records written as null forms, quoted empty texts or sequences.
        {"tun: ~\ndns:\noutbounds: []\nrules: []\n", "tun: invalid type: unit value, expected struct TunConfig at line 1 column 6"},
        {"tun: null\ndns:\noutbounds: []\nrules: []\n", "tun: invalid type: unit value, expected struct TunConfig"},
        {"tun: ''\ndns:\noutbounds: []\nrules: []\n", "tun: invalid type: string \"\", expected struct TunConfig"},
        {"tun:\ndns: []\noutbounds: []\nrules: []\n", "dns: invalid type: sequence, expected struct DnsConfig"},
        {"tun:\ndns:\noutbounds: [~]\nrules: []\n", "outbounds[0]: invalid type: unit value, expected struct OutboundConfig"},
        {"tun:\ndns:\noutbounds:\n  -\nrules: []\n", "outbounds[0]: missing field `tag`"},
        {"tun:\ndns:\noutbounds: []\nrules:\n  -\n", "rules[0]: missing field `name`"},
        {"tun:\ndns:\noutbounds: []\nrules: [[a]]\n", "rules[0]: invalid type: sequence, expected struct RuleConfig"},
        {"tun:\ndns:\noutbounds: ~\nrules: []\n", "outbounds: invalid type: unit value, expected a sequence"},
        // Keys: duplicates at their second occurrence; keys must be scalars.
        {"tun:\n  name: a\n  mtu: 1\n  name: b\ndns:\noutbounds: []\nrules: []\n",
         "tun: duplicate field `name` at line 4 column 3"},
        {"tun:\ndns:\noutbounds: []\nrules: []\nrules: []\n", "duplicate field `rules` at line 5 column 1"},
        {"tun:\n  [a]: 1\ndns:\noutbounds: []\nrules: []\n", "tun: invalid type: sequence, expected field identifier at line 2 column 3"},
        // mtu and fake_ip keep their YAML types.
        {"tun:\n  mtu: 70000\ndns:\noutbounds: []\nrules: []\n", "tun.mtu: invalid value: integer `70000`, expected u16 at line 2 column 8"},
        {"tun:\n  mtu: -1\ndns:\noutbounds: []\nrules: []\n", "invalid value: integer `-1`, expected u16"},
        {"tun:\n  mtu: '1500'\ndns:\noutbounds: []\nrules: []\n", "tun.mtu: invalid type: string \"1500\", expected u16"},
        {"tun:\n  mtu: 1500.0\ndns:\noutbounds: []\nrules: []\n", "invalid type: floating point `1500.0`, expected u16"},
        {"tun:\n  mtu: big\ndns:\noutbounds: []\nrules: []\n", "invalid type: string \"big\", expected u16"},
        {"tun:\n  mtu: 99999999999999999999999\ndns:\noutbounds: []\nrules: []\n", "expected u16"},
        {"tun:\ndns:\n  fake_ip: yes\noutbounds: []\nrules: []\n", "dns.fake_ip: invalid type: string \"yes\", expected a boolean"},
        {"tun:\ndns:\n  fake_ip: 'true'\noutbounds: []\nrules: []\n", "expected a boolean"},
        // upstream entries are socket addresses with a port.
        {"tun:\ndns:\n  upstream: [223.5.5.5]\noutbounds: []\nrules: []\n",
         "dns.upstream[0]: invalid socket address \"223.5.5.5\""},
        {"tun:\ndns:\n  upstream: ['1.2.3.4:53', 'dns.example:53']\noutbounds: []\nrules: []\n",
         "dns.upstream[1]: invalid socket address"},
        // protocol: variant names exactly, tagged and sequence forms.
        {with_outbound("      type: socks5\n      server: a\n      port: 1\n"),
         "outbounds[0].protocol: unknown variant `socks5`, expected one of `Direct`, `Block`, `Socks5`, `Http` at line 6 column 13"},
        {with_outbound("      type: HTTP\n"), "unknown variant `HTTP`"},
        {with_outbound("      server: a\n      port: 1\n"), "outbounds[0].protocol: missing field `type` at line 6 column 7"},
        {with_outbound("      type: Direct\n      type: Direct\n"), "duplicate field `type` at line 7 column 7"},
        {with_outbound("      type: [Direct]\n"), "invalid type: sequence, expected variant identifier"},
        {with_outbound("      {type: Http, server: a, port: 1, [k]: v}\n"), "invalid type: sequence, expected field identifier"},
        {with_outbound("      type: Socks5\n      server: a\n"), "outbounds[0].protocol: missing field `port`"},
        {with_outbound("      type: Socks5\n"), "missing field `server`"},
        {with_outbound("      port: 1\n      type: Http\n      port: 2\n      server: a\n"), "duplicate field `port` at line 8 column 7"},
        {"tun:\ndns:\noutbounds:\n  - tag: d\n    protocol: Direct\nrules: []\n",
         "outbounds[0].protocol: invalid type: string \"Direct\", expected internally tagged enum OutboundProtocol"},
        {"tun:\ndns:\noutbounds:\n  - tag: d\n    protocol:\nrules: []\n", "missing field `type`"},
        {with_outbound("      type: Socks5\n      server: a\n      port: 1\n      password: 123456\n"),
         "protocol.password: invalid type: integer `123456`, expected a string"},
        {with_outbound("      type: Socks5\n      server: 10\n      port: 1\n"), "protocol.server: invalid type: integer `10`, expected a string"},
        {with_outbound("      type: Http\n      server: true\n      port: 1\n"), "invalid type: boolean `true`, expected a string"},
        {with_outbound("      type: Http\n      server: ~\n      port: 1\n"), "invalid type: unit value, expected a string"},
        {with_outbound("      type: Http\n      server: a\n      port: '80'\n"), "protocol.port: invalid type: string \"80\", expected u16"},
        {with_outbound("      type: Http\n      server: a\n      port: 65536\n"), "invalid value: integer `65536`, expected u16"},
        {with_outbound("      [Socks5, a, 1]\n"), "invalid length 2, expected struct variant OutboundProtocol::Socks5 with 4 elements"},
        {with_outbound("      [Http, a, 1, ~, ~, x]\n"), "invalid length 5, expected struct variant OutboundProtocol::Http with 4 elements"},
        {with_outbound("      [Block, x]\n"), "invalid length 1"},
        {with_outbound("      []\n"), "missing field `type`"},
        {with_outbound("      [socks5, a, 1, ~, ~]\n"), "unknown variant `socks5`"},
        {with_outbound("      [Http, a, x, ~, ~]\n"), "protocol.port: invalid type: string \"x\", expected u16"},
        // Rule lists hold scalars.
        {with_rule("name: r\n    applications: [[a]]\n    outbound: d\n"), "rules[0].applications[0]: invalid type: sequence, expected a string"},
        {with_rule("name: r\n    ports: 443\n    outbound: d\n"), "rules[0].ports: invalid type: integer `443`, expected a sequence"},
        {with_rule("name: r\n"), "rules[0]: missing field `outbound` at line 5 column 5"},
        // YAML syntax, anchors and aliases.
        {"tun: [a\n", "line 2"},
        {"tun: *nothing\n", "unknown anchor `nothing`"},
        {"a: &x [*x]\n", "unknown anchor `x`"},
        {"tun:\n\tname: a\n", "line 2 column 1"},
    };
    for (const auto& c : cases) {
        auto r = CorvantaConfig::from_yaml(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        // Searches message() and not debug(), so the path and the position have to be in the
        // error's own message. A part is enough, which lets a case leave out what it is not about.
        EXPECT_NE(r.error().message().find(c.expect), std::string::npos)
            << "message: " << r.error().message() << "\nwanted: " << c.expect << "\n--- in ---\n" << c.text;
    }
}

TEST(ConfigYamlRead, EmptyRecordsTakeEveryDefault) {
    // Three spellings of an empty mapping. The missing values of `outbounds` and `rules` read as
    // empty lists in the same way, although `outbounds: ~` is refused above.
    for (const char* tun : {"tun:\n", "tun: {}\n", "tun: !!map {}\n"}) {
        auto cfg = must_read(std::string(tun) + "dns:\noutbounds:\nrules:\n");
        EXPECT_EQ(cfg.tun, TunConfig{});
        // The comparison with TunConfig{} would still hold if a default were changed; these
        // literals pin the values themselves.
        EXPECT_EQ(cfg.tun.name, "CorvantaTun");
        EXPECT_EQ(cfg.tun.address, "10.255.0.2/24");
        EXPECT_EQ(cfg.tun.mtu, 1500);
        EXPECT_EQ(cfg.tun.bypass_subnets,
                  (std::vector<std::string>{"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}));
        EXPECT_EQ(cfg.dns, DnsConfig{});
        ASSERT_EQ(cfg.dns.upstream.size(), 2u);
        EXPECT_EQ(cfg.dns.upstream[0].to_string(), "223.5.5.5:53");
        EXPECT_EQ(cfg.dns.upstream[1].to_string(), "119.29.29.29:53");
        EXPECT_TRUE(cfg.outbounds.empty());
        EXPECT_TRUE(cfg.rules.empty());
    }
}

TEST(ConfigYamlRead, DefaultsFillOnlyAbsentKeys) {
    // Zero is a value like others and is not replaced by the default of 1500; FALSE in capitals is
    // a boolean, unlike the `yes` refused above.
    auto cfg = must_read("tun:\n  mtu: 0\n  bypass_subnets:\ndns:\n  fake_ip: FALSE\noutbounds: []\nrules: []\n");
    EXPECT_EQ(cfg.tun.mtu, 0);
    EXPECT_TRUE(cfg.tun.bypass_subnets.empty());  // no value: an empty list, not the default
    EXPECT_EQ(cfg.tun.name, "CorvantaTun");
    EXPECT_FALSE(cfg.dns.fake_ip);
    EXPECT_EQ(cfg.dns.fake_ip_pool, "198.18.0.0/15");
    EXPECT_EQ(cfg.dns.upstream, DnsConfig{}.upstream);

    // An `upstream` key without a value empties the list, whereas the document above, which lacks
    // the key, gets the default servers.
    auto no_upstream = must_read("tun:\ndns:\n  upstream:\noutbounds: []\nrules: []\n");
    EXPECT_TRUE(no_upstream.dns.upstream.empty());

    // Four spellings of 1500: 0x5dc is 5*256 + 13*16 + 12, and 0o2734 is 2*512 + 7*64 + 3*8 + 4. A
    // leading zero alone does not mean octal, as 01500 would then be 832.
    for (const char* v : {"0x5dc", "0o2734", "+1500", "01500"}) {
        auto c = must_read(std::string("tun:\n  mtu: ") + v + "\ndns:\noutbounds: []\nrules: []\n");
        EXPECT_EQ(c.tun.mtu, 1500) << v;
    }
}

TEST(ConfigYamlRead, TextsOutsideProtocolTakeAnyScalar) {
    // These fields take the scalar as it is written, without interpreting it: ~ stays "~", 0x10
    // does not become 16, and a null inside a list is the text "null". A name without a value is
    // the empty string. This is the opposite of the protocol fields, where a number or a null in
    // place of the server is refused.
    auto cfg = must_read(
        "tun:\n  name: 123\n  address: ~\n  bypass_subnets: [true, 1.5, null, '']\n"
        "dns:\n  fake_ip_pool: 0x10\n"
        "outbounds:\n  - tag: 443\n    protocol: {type: Block}\n"
        "rules:\n  - name:\n    ports: [443, 8000-8080]\n    outbound: false\n");
    EXPECT_EQ(cfg.tun.name, "123");
    EXPECT_EQ(cfg.tun.address, "~");
    EXPECT_EQ(cfg.tun.bypass_subnets, (std::vector<std::string>{"true", "1.5", "null", ""}));
    EXPECT_EQ(cfg.dns.fake_ip_pool, "0x10");
    EXPECT_EQ(cfg.outbounds[0].tag, "443");
    EXPECT_EQ(cfg.rules[0].name, "");
    EXPECT_EQ(cfg.rules[0].ports, (std::vector<std::string>{"443", "8000-8080"}));
    EXPECT_EQ(cfg.rules[0].outbound, "false");
}

TEST(ConfigYamlRead, RuleListsAbsentVersusEmpty) {
    // An absent list sets no condition, while an empty one is a condition, so the two must not be
    // merged. No value and the four spellings of null mean absent; a quoted '~' is an ordinary
    // text.
    const std::pair<const char*, std::optional<std::vector<std::string>>> cases[] = {
        {"applications:", std::nullopt},
        {"applications: ~", std::nullopt},
        {"applications: null", std::nullopt},
        {"applications: Null", std::nullopt},
        {"applications: NULL", std::nullopt},
        {"applications: []", std::vector<std::string>{}},
        {"applications: [a.exe]", std::vector<std::string>{"a.exe"}},
        {"applications: ['~']", std::vector<std::string>{"~"}},
    };
    for (const auto& [line, want] : cases) {
        auto cfg = must_read(with_rule(std::string("name: r\n    ") + line + "\n    outbound: d\n"));
        ASSERT_EQ(cfg.rules.size(), 1u) << line;
        EXPECT_EQ(cfg.rules[0].applications, want) << line;
        EXPECT_FALSE(cfg.rules[0].target_ips) << line;
        auto text = cfg.to_yaml();
        ASSERT_TRUE(text.ok());
        // The writer has to keep the difference as well: null for an absent list, [] for an empty
        // one, and for a filled one a line break right after the key, with the items below it.
        EXPECT_NE(text->find(want ? (want->empty() ? "applications: []" : "applications:\n") : "applications: null"),
                  std::string::npos)
            << *text;
    }
}

TEST(ConfigYamlRead, ProtocolForms) {
    struct Case {
        std::string block;
        OutboundProtocol want;
    };
    auto proxy = [](std::string server, std::uint16_t port, std::optional<std::string> user,
                    std::optional<std::string> pass) {
        return ProxyServer{std::move(server), port, std::move(user), std::move(pass)};
    };
    // The type may come after the fields that depend on it. Direct and Block do not look at the
    // other entries, so even `port: not-a-port` passes. For a proxy, 0x50 is port 80, a null or
    // missing user name or password is unset, and !!str turns the 1 into a text. The sequence form
    // lists server, port, user name and password after the variant name.
    const Case cases[] = {
        {"      type: Direct\n", OutboundProtocol::direct()},
        {"      server: x\n      type: Direct\n      extra: [1, 2]\n", OutboundProtocol::direct()},
        {"      {type: Block, port: not-a-port}\n", OutboundProtocol::block()},
        {"      {[k]: v, type: Direct}\n", OutboundProtocol::direct()},
        {"      port: 1080\n      server: 127.0.0.1\n      type: Socks5\n",
         OutboundProtocol::socks5(proxy("127.0.0.1", 1080, std::nullopt, std::nullopt))},
        {"      type: Socks5\n      server: h\n      port: 1\n      username: ~\n      password: '123456'\n",
         OutboundProtocol::socks5(proxy("h", 1, std::nullopt, "123456"))},
        {"      type: Http\n      server: '10'\n      port: 0x50\n      username: !!str 1\n      password:\n      other: 5\n",
         OutboundProtocol::http(proxy("10", 80, "1", std::nullopt))},
        {"      [Socks5, h, 1080, u, p]\n", OutboundProtocol::socks5(proxy("h", 1080, "u", "p"))},
        {"      [Http, h, 8080, null, ~]\n", OutboundProtocol::http(proxy("h", 8080, std::nullopt, std::nullopt))},
        {"      [Direct]\n", OutboundProtocol::direct()},
        {"      - Block\n", OutboundProtocol::block()},
    };
    for (const auto& c : cases) {
        auto cfg = must_read(with_outbound(c.block));
        ASSERT_EQ(cfg.outbounds.size(), 1u) << c.block;
        // The entries a variant ignores are kept (UnknownKeysAreKept...).
        auto read = cfg.outbounds[0].protocol;
        // Cleared so that the comparison covers the fields named in `want`, which has no such
        // entries.
        read.unknown.clear();
        EXPECT_EQ(read, c.want) << c.block;
        EXPECT_EQ(read.kind, c.want.kind) << c.block;
    }
}

TEST(ConfigYamlRead, AnchorsAndAliases) {
    // Aliases stand for a scalar, a list and a whole outbound here. The second outbound thus
    // repeats the tag `p`, which the reader accepts.
    auto cfg = must_read(
        "tun:\n  name: &n shared\n  address: *n\n"
        "dns:\n"
        "outbounds:\n  - &o {tag: p, protocol: {type: Socks5, server: h, port: 1}}\n  - *o\n"
        "rules:\n  - {name: *n, applications: &apps [a, b], outbound: p}\n"
        "  - {name: s, applications: *apps, outbound: p}\n");
    EXPECT_EQ(cfg.tun.address, "shared");
    ASSERT_EQ(cfg.outbounds.size(), 2u);
    EXPECT_EQ(cfg.outbounds[0], cfg.outbounds[1]);
    EXPECT_EQ(cfg.rules[1].applications, (std::vector<std::string>{"a", "b"}));

    // Nested aliases that would expand to an enormous document are refused.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    // Each letter lists the one before it ten times. `a` holds 10 scalars and `b` 100, so `k`, the
    // eleventh, would expand to 10^11 from well under a kilobyte of text.
    for (char c = 'b'; c <= 'k'; ++c, ++prev) {
        bomb += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
        bomb += "]\n";
    }
    bomb += "tun:\n  bypass_subnets: *k\n";
    auto r = CorvantaConfig::from_yaml(bomb);
    ASSERT_FALSE(r.ok());
    // Under an unknown key too: its value is kept, to be written back whole.
    auto kept = CorvantaConfig::from_yaml(bomb.substr(0, bomb.find("tun:")) +
                                          "junk: *k\ntun:\ndns:\noutbounds: []\nrules: []\n");
    // The anchors are reused with `*k` under a key the reader does not know, and the rest of the
    // document is complete, so the expansion is what remains to be refused.
    ASSERT_FALSE(kept.ok());
    EXPECT_NE(kept.error().debug().find("aliases expand the document too far"), std::string::npos);
}

TEST(ConfigYamlRead, NestingAndAliasedTextHaveLimits) {
    // 128 levels of unknown nested lists are kept (and written back); 129
    // are refused.
    const auto nested = [](int depth) {
        // The document's own mapping is the first level, so depth - 1 brackets make `depth` levels
        // in total: nested(128) holds 127 lists.
        return "junk: " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "\n" + kBase;
    };
    const auto deepest = must_read(nested(128));
    auto written = deepest.to_yaml();
    ASSERT_TRUE(written.ok());
    // Equality after a second read shows that the unknown value came through the writer unharmed
    // at the full depth.
    EXPECT_EQ(must_read(*written), deepest);
    auto deep = CorvantaConfig::from_yaml(nested(129));
    ASSERT_FALSE(deep.ok());
    EXPECT_NE(deep.error().debug().find("nested deeper than 128"), std::string::npos) << deep.error().debug();
    // An alias cannot nest a kept value deeper than a document may be.
    auto aliased = CorvantaConfig::from_yaml("a: &a " + std::string(127, '[') + std::string(127, ']') +
                                             "\nb: [*a]\n" + kBase);
    // Here `a` is within the limit at 1 + 127 levels, but under `b` the same lists sit inside one
    // more: 1 + 1 + 127 = 129.
    ASSERT_FALSE(aliased.ok());
    EXPECT_NE(aliased.error().debug().find("b: collections nested deeper than 128"), std::string::npos)
        << aliased.error().debug();

    // Few aliases of one long scalar: few events, but many bytes.
    std::string text = "tun:\n  name: &big " + std::string(1 << 20, 'x') + "\n  bypass_subnets: [";
    // The scalar is 1 MiB long, so 17 aliases would add 17 MiB of text with just 17 more nodes. A
    // limit that counted nodes alone would let this pass.
    for (int i = 0; i < 17; ++i) text += i ? ", *big" : "*big";
    text += "]\ndns:\noutbounds: []\nrules: []\n";
    auto expanded = CorvantaConfig::from_yaml(text);
    ASSERT_FALSE(expanded.ok());
    EXPECT_NE(expanded.error().debug().find("aliases expand the document too far"), std::string::npos);
}

TEST(ConfigYamlRead, BaseDocumentAndByteOrderMark) {
    auto cfg = must_read(kBase);
    EXPECT_EQ(cfg.tun.name, "T");
    // A UTF-8 byte order mark in front of the document is skipped and changes nothing in the
    // result.
    auto bom = must_read(std::string("\xEF\xBB\xBF") + kBase);
    EXPECT_EQ(bom, cfg);
    // The invalid byte stands under an unknown key, and the document is refused even so.
    EXPECT_FALSE(CorvantaConfig::from_yaml(std::string(kBase) + "x: \xFF\n").ok());
}

TEST(ConfigYamlRead, BundledExampleLoads) {
    // CORVANTA_SOURCE_DIR has to be defined as a string literal when this test is built.
    std::ifstream in(std::string(CORVANTA_SOURCE_DIR) + "/config.yaml", std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream ss;
    ss << in.rdbuf();
    auto cfg = must_read(ss.str());
    // The counts are asserted before the lists are indexed. These checks are tied to the bundled
    // config.yaml, so a changed port, rule name or number of entries there has to be repeated
    // here.
    ASSERT_EQ(cfg.outbounds.size(), 3u);
    EXPECT_EQ(cfg.outbounds[0].tag, "direct");
    EXPECT_EQ(cfg.outbounds[1].protocol.kind, OutboundProtocol::Kind::Socks5);
    EXPECT_EQ(cfg.outbounds[1].protocol.proxy.port, 1080);
    ASSERT_EQ(cfg.rules.size(), 4u);
    EXPECT_EQ(cfg.rules[0].name, "浏览器走代理");
    EXPECT_FALSE(cfg.rules[3].applications);
    // Writing the example and reading it back has to give an equal configuration, which tries the
    // writer on a realistic file as well.
    auto again = cfg.to_yaml();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(must_read(*again), cfg);
}

}  // namespace
}  // namespace corvanta::proto
