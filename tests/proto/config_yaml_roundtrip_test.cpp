// Writing a configuration and reading the text back gives an equal
// configuration, for a corpus of generated configurations full of texts that
// YAML would otherwise read as something else.
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "proto/config.hpp"

namespace corvanta::proto {
namespace {

// Each entry is a text that a careless writer would lose or change: words and numbers that read as
// null, booleans or other types, indicators, surrounding spaces, line breaks, control characters,
// a byte order mark. The entry with a NUL gives its length, since a constructor taking only a
// pointer would stop at the NUL. The byte order mark and "bom" are separate literals because the
// hex escape would otherwise swallow the letter b.
const std::string kAwkward[] = {
    "", " ", "null", "Null", "NULL", "~", "true", "False", "yes", "no", "on", "OFF", "y", "n",
    "0", "-0", "+1", "0x10", "0o17", "0b101", "017", "1e3", "1.5", "-.5", ".inf", "-.INF", ".nan",
    "1_000", "1:20", "12:30:45.5", "<<", "=", "0.", "1.2.3.4", "[::1]:53", "[a, b]", "{a: b}",
    ":", "a: b", "a:b", "#", "a #b", "a#b", "- ", "-", "--", "---", "...", "- x", "? x", "?",
    "&a", "*a", "!tag", "!!str", "|", ">", "%YAML", "@x", "`x", "'", "\"", "'q'", "\"q\"",
    " lead", "trail ", "  both  ", "\t", "a\tb", "line\nbreak", "\n", "\r\n", "a\r", "end\n",
    "\n\nlead", "x\n\n\ny", "  \n  ", "back\\slash", "\\n", "\x01\x7f", std::string("nul\0x", 5),
    "中文规则", "默认直连", "emoji 🙂", "é", "\xC2\x85nel", "ls\xE2\x80\xA8ps\xE2\x80\xA9",
    "\xEF\xBB\xBF" "bom", "\xEF\xBF\xBE", "ends with colon:", "key: value: more", ",", "a, b",
    "%", "@", "10.0.0.0/8", "*.example.com", "8000-8080", "C:\\Program Files\\x.exe",
};

// Random configurations drawn from one engine seeded by the caller, so a seed printed by a failing
// test rebuilds the same configuration. Each draw moves the engine on: adding, dropping or
// reordering a draw changes what a seed yields from there on. The standard leaves the algorithm of
// uniform_int_distribution open, so another standard library may give other configurations for the
// same seed.
class Gen {
public:
    explicit Gen(unsigned seed) : rng_(seed) {}

    // The distribution includes both ends, hence n - 1: below(4) gives 0 to 3. n must be at least
    // 1, or the range would be empty.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool coin() { return below(2) == 0; }

    // Half of the draws come from kAwkward. Joining two entries makes cases the list lacks: "?"
    // and " lead" give "? lead", which starts like an explicit key. The other draws are random
    // code points and harmless names from "name-0" to "name-999", so awkward and ordinary texts
    // stand side by side in one document.
    std::string text() {
        switch (below(4)) {
            case 0: return kAwkward[below(int(std::size(kAwkward)))];
            case 1: return kAwkward[below(int(std::size(kAwkward)))] +
                           kAwkward[below(int(std::size(kAwkward)))];
            case 2: return random_code_points();
            default: return "name-" + std::to_string(below(1000));
        }
    }

    // Gives 0 to 3 texts. The empty list matters, as it must read back as an empty list and not as
    // an absent one.
    std::vector<std::string> texts() {
        std::vector<std::string> v(below(4));
        for (auto& t : v) t = text();
        return v;
    }

    // A third of the draws are absent and a quarter of the others are empty lists, so both states
    // turn up often. They are different values and are written differently: null for absent, []
    // for empty.
    std::optional<std::vector<std::string>> optional_texts() {
        if (below(3) == 0) return std::nullopt;
        return texts();
    }

    // A present text can itself be "null", "~" or empty, so the reader must tell these from an
    // absent value. That works only if the writer quotes them.
    std::optional<std::string> optional_text() {
        if (coin()) return std::nullopt;
        return text();
    }

    base::SocketAddr socket_addr() {
        // Draws from the whole 16-bit range, 0 and 65535 included.
        auto port = std::uint16_t(below(65536));
        if (coin()) return {base::Ipv4Addr::from_u32(std::uint32_t(rng_())), port};
        std::array<std::uint8_t, 16> o{};
        // Zero is forced for a third of the bytes so that runs of zero groups occur, which the
        // text form of an IPv6 address shortens to "::". With evenly random bytes such runs would
        // be very rare.
        for (auto& b : o) b = below(3) == 0 ? 0 : std::uint8_t(rng_());
        // The last value is 0 in at least half of the draws and otherwise at most 99, so addresses
        // with and without it are both tried.
        return {base::IpAddr(base::Ipv6Addr(o)), port, 0, coin() ? 0u : std::uint32_t(below(100))};
    }

    CorvantaConfig config() {
        CorvantaConfig c;
        c.tun.name = text();
        c.tun.address = text();
        c.tun.mtu = std::uint16_t(below(65536));
        c.tun.bypass_subnets = texts();
        c.dns.fake_ip = coin();
        c.dns.fake_ip_pool = text();
        // A fresh configuration already holds two default upstreams. The resize cuts the list to
        // 0, 1 or 2 entries and the loop overwrites those that stay, so no default is left, and an
        // empty list must read back as empty instead of turning into the defaults again.
        c.dns.upstream.resize(below(3));
        for (auto& a : c.dns.upstream) a = socket_addr();
        c.outbounds.resize(below(4));
        for (auto& o : c.outbounds) {
            o.tag = text();
            // Drawn for every outbound, though direct and block do not use it. The number of
            // values taken from the engine here therefore does not depend on the protocol picked
            // afterwards.
            ProxyServer p{text(), std::uint16_t(below(65536)), optional_text(), optional_text()};
            switch (below(4)) {
                case 0: o.protocol = OutboundProtocol::direct(); break;
                case 1: o.protocol = OutboundProtocol::block(); break;
                case 2: o.protocol = OutboundProtocol::socks5(p); break;
                default: o.protocol = OutboundProtocol::http(p); break;
            }
        }
        c.rules.resize(below(4));
        // The four optional lists are drawn independently, so one rule can mix absent, empty and
        // filled lists.
        for (auto& r : c.rules) {
            r.name = text();
            r.applications = optional_texts();
            r.target_ips = optional_texts();
            r.domains = optional_texts();
            r.ports = optional_texts();
            r.outbound = text();
        }
        return c;
    }

private:
    // Valid UTF-8 from all planes, control characters included.
    std::string random_code_points() {
        // Builds 0 to 5 code points. Each case covers one encoded length, from one byte to four,
        // so short and long sequences are equally likely. A single draw over the whole code space
        // would almost always give four bytes.
        std::string s;
        int n = below(6);
        for (int i = 0; i < n; ++i) {
            char32_t cp;
            switch (below(4)) {
                case 0: cp = char32_t(below(0x80)); break;
                case 1: cp = char32_t(0x80 + below(0x800 - 0x80)); break;
                case 2: cp = char32_t(0x800 + below(0x10000 - 0x800)); break;
                // The upper bound is exclusive, so the highest result is 0x10FFFF, the last code
                // point of Unicode.
                default: cp = char32_t(0x10000 + below(0x110000 - 0x10000)); break;
            }
            // Surrogates fall within the three-byte range above but have no valid UTF-8 form. Left
            // in, they would make the text invalid, and the corpus test expects each write to
            // succeed.
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = U'x';
            append_utf8(s, cp);
        }
        return s;
    }

    // Expects a code point up to 0x10FFFF that is no surrogate; random_code_points sees to both.
    // The first byte carries the length mark and the top bits, each following byte six more bits.
    // For U+00E9, 0xE9 >> 6 is 3 and gives 0xC3, and the low six bits, 0x29, give 0xA9.
    static void append_utf8(std::string& s, char32_t cp) {
        if (cp < 0x80) {
            s += char(cp);
        } else if (cp < 0x800) {
            s += char(0xC0 | (cp >> 6));
            s += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += char(0xE0 | (cp >> 12));
            s += char(0x80 | ((cp >> 6) & 0x3F));
            s += char(0x80 | (cp & 0x3F));
        } else {
            // For U+1F642 the shifts by 18, 12, 6 and 0 leave 0, 0x1F, 0x19 and 0x02 after
            // masking, which gives the bytes F0 9F 99 82.
            s += char(0xF0 | (cp >> 18));
            s += char(0x80 | ((cp >> 12) & 0x3F));
            s += char(0x80 | ((cp >> 6) & 0x3F));
            s += char(0x80 | (cp & 0x3F));
        }
    }

    std::mt19937 rng_;
};

// The assertions end the test at the first bad seed, and the message holds the seed and the YAML
// text. To look into a failure, build Gen with that seed alone.
TEST(ConfigYamlRoundTrip, GeneratedCorpusReadsBackEqual) {
    for (unsigned seed = 1; seed <= 3000; ++seed) {
        Gen gen(seed);
        const CorvantaConfig cfg = gen.config();
        auto text = cfg.to_yaml();
        ASSERT_TRUE(text.ok()) << "seed " << seed << ": " << text.error().debug();
        auto back = CorvantaConfig::from_yaml(*text);
        ASSERT_TRUE(back.ok()) << "seed " << seed << ": " << back.error().debug() << "\n" << *text;
        ASSERT_EQ(*back, cfg) << "seed " << seed << "\n" << *text;
        // Writing what was read must give the same bytes, so loading and saving a file the service
        // wrote leaves it unchanged. Equal values alone would not show a difference in quoting or
        // order.
        auto again = back->to_yaml();
        ASSERT_TRUE(again.ok());
        ASSERT_EQ(*again, *text) << "seed " << seed;
    }
}

// Complements the random corpus, which may never put a given text into a given field. Here each
// entry of kAwkward stands alone in every such place: as tag, server, user name, password, rule
// name, list item and outbound.
TEST(ConfigYamlRoundTrip, EveryAwkwardTextInEveryTextPlace) {
    // Inside `protocol` typed values matter; outside any scalar is a text.
    for (const std::string& t : kAwkward) {
        CorvantaConfig cfg;
        cfg.tun.name = t;
        cfg.dns.fake_ip_pool = t;
        cfg.outbounds.push_back({t, OutboundProtocol::socks5({t, 1, t, t})});
        // The lists cover four shapes at once: one item, empty, absent, and two equal items. The
        // equal pair shows that duplicates are kept.
        cfg.rules.push_back({t, std::vector<std::string>{t}, std::vector<std::string>{}, std::nullopt,
                             std::vector<std::string>{t, t}, t});
        auto text = cfg.to_yaml();
        ASSERT_TRUE(text.ok()) << t;
        auto back = CorvantaConfig::from_yaml(*text);
        ASSERT_TRUE(back.ok()) << back.error().debug() << "\n" << *text;
        // This check only records a failure, so the loop goes on and reports every text that comes
        // back changed. The checks above it must stop the test instead, because the lines after
        // them use the result.
        EXPECT_EQ(*back, cfg) << *text;
    }
}

// The default `bypass_subnets` as the writer puts them.
const std::string kDefaultSubnets =
    "    - 127.0.0.0/8\n"
    "    - 10.0.0.0/8\n"
    "    - 172.16.0.0/12\n"
    "    - 192.168.0.0/16\n";

TEST(ConfigYamlRoundTrip, WrittenForm) {
    CorvantaConfig cfg;
    // Given with capitals and all its zero groups, the address is written as '[2001:db8::1]:53',
    // after the two default upstreams. The quotes are needed because a plain scalar cannot start
    // with "[", which opens a flow list.
    cfg.dns.upstream.push_back(*base::SocketAddr::parse("[2001:DB8:0:0:0:0:0:1]:53"));
    cfg.outbounds.push_back({"direct", OutboundProtocol::direct()});
    // The password consists of digits and is therefore written as "123" in quotes, since a plain
    // 123 would read as a number. The port is a number and stays plain. The absent user name is
    // written as null.
    cfg.outbounds.push_back({"p", OutboundProtocol::http({"proxy.example", 8080, std::nullopt, "123"})});
    // Shows the three states of a list: null for absent, [] for empty, and block items for a
    // filled one. The port text "443" is quoted like the password.
    cfg.rules.push_back({"默认直连", std::nullopt, std::vector<std::string>{}, std::nullopt,
                         std::vector<std::string>{"443"}, "direct"});
    auto text = cfg.to_yaml();
    ASSERT_TRUE(text.ok());
    // Lists stand indented under their keys, as in the bundled file.
    EXPECT_EQ(*text,
              "tun:\n"
              "  name: CorvantaTun\n"
              "  address: 10.255.0.2/24\n"
              "  mtu: 1500\n"
              "  bypass_subnets:\n" +
              kDefaultSubnets +
              "dns:\n"
              "  fake_ip: true\n"
              "  fake_ip_pool: 198.18.0.0/15\n"
              "  upstream:\n"
              "    - 223.5.5.5:53\n"
              "    - 119.29.29.29:53\n"
              "    - '[2001:db8::1]:53'\n"
              "outbounds:\n"
              "  - tag: direct\n"
              "    protocol:\n"
              "      type: Direct\n"
              "  - tag: p\n"
              "    protocol:\n"
              "      type: Http\n"
              "      server: proxy.example\n"
              "      port: 8080\n"
              "      username: null\n"
              "      password: \"123\"\n"
              "rules:\n"
              "  - name: 默认直连\n"
              "    applications: null\n"
              "    target_ips: []\n"
              "    domains: null\n"
              "    ports:\n"
              "      - \"443\"\n"
              "    outbound: direct\n");
}

// The README's first rule, as a user pastes it under `rules:` of a file the
// service wrote, reads as the README says: the written lists stand where a
// hand-written rule expects them.
TEST(ConfigYamlRoundTrip, TheReadmesFirstRulePastesIntoAWrittenFile) {
    // Binary mode takes the bytes as they are, without translating line ends.
    std::ifstream in(std::string(CORVANTA_SOURCE_DIR) + "/README.md", std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream readme;
    readme << in.rdbuf();
    const std::string text = readme.str();
    const std::string open = "```yaml\nrules:\n";
    // The inner search finds the heading, the outer one the first matching code block after it. If
    // the heading is gone, the outer search starts at npos and also returns npos, so the single
    // check below covers both cases.
    const auto at = text.find(open, text.find("**Your first rule.**"));
    ASSERT_NE(at, std::string::npos);
    const auto body = at + open.size();
    // Starts after the "rules:" line and ends before the closing fence, so the snippet is whole
    // lines with their own indentation and can be inserted at the start of any line.
    const std::string snippet = text.substr(body, text.find("```", body) - body);

    CorvantaConfig cfg;
    cfg.outbounds.push_back({"local-socks", OutboundProtocol::socks5({"127.0.0.1", 1080, std::nullopt, std::nullopt})});
    cfg.rules.push_back({"局域网直连", std::nullopt, std::vector<std::string>{"10.0.0.0/8"}, std::nullopt,
                         std::nullopt, "direct"});
    cfg.rules.push_back({"默认直连", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "direct"});
    auto written = cfg.to_yaml();
    ASSERT_TRUE(written.ok());
    // Pastes the snippet once before the first rule and once between the two. The search strings
    // include the leading spaces, so the insertion point is the start of a line.
    for (const char* above : {"  - name: 局域网直连\n", "  - name: 默认直连\n"}) {
        std::string pasted = *written;
        const auto place = pasted.find(above);
        ASSERT_NE(place, std::string::npos) << *written;
        pasted.insert(place, snippet);
        auto back = CorvantaConfig::from_yaml(pasted);
        ASSERT_TRUE(back.ok()) << back.error().debug() << "\n" << pasted;
        ASSERT_EQ(back->rules.size(), 3u);
        // place was found before the insertion, so it is still an offset into the untouched text.
        // If it is where the first written rule starts, the pasted rule has index 0, otherwise 1.
        const auto& rule = back->rules[place == written->find("  - name: 局域网直连\n") ? 0 : 1];
        EXPECT_EQ(rule.name, "curl 走代理");
        EXPECT_EQ(rule.applications, std::vector<std::string>{"curl"});
        EXPECT_EQ(rule.outbound, "local-socks");
    }
}

// Keys that no record defines are written back where they stood, with their
// values as written: at the top level, in tun, dns, an outbound, a protocol
// (also the entries that Direct ignores) and a rule.
TEST(ConfigYamlRoundTrip, UnknownKeysAreWrittenBackWhereTheyStood) {
    // Covers the cases where a key is easily lost or merged: colour appears twice in tun, note has
    // no value, [k] is a list used as a key, aplications differs from a real key by one letter,
    // and Tun differs from tun only in case.
    const char* text =
        "extra: {deep: [1, {a: b}]}\n"
        "tun:\n  colour: blue\n  name: T\n  colour: 'red'\n"
        "dns:\n  x: 1\n"
        "outbounds:\n"
        "  - tag: d\n    note:\n    protocol: {type: Direct, server: h, [k]: v}\n"
        "  - protocol:\n      weight: 3\n      type: Socks5\n      server: h\n      port: 1\n      usr: u\n"
        "    tag: p\n"
        "rules:\n"
        "  - name: python 屏蔽\n    aplications: [python3*]\n    outbound: block\n"
        "  - name: b\n    outbound: d\n    enabled: !!bool false\n    limits:\n      up: 1\n"
        "Tun:\n  - not\n  - a record\n";
    auto cfg = CorvantaConfig::from_yaml(text);
    ASSERT_TRUE(cfg.ok()) << cfg.error().debug();
    auto written = cfg->to_yaml();
    ASSERT_TRUE(written.ok());
    // Known keys left out of the input are filled in with their defaults, and unknown ones keep
    // their place after the key they followed. Known keys take the writer's order, so the second
    // outbound's tag moves ahead of its protocol. The flow mapping of the first protocol becomes a
    // block one, where the key [k] needs the "? key" form.
    EXPECT_EQ(*written,
              "extra: {deep: [1, {a: b}]}\n"
              "tun:\n"
              "  colour: blue\n"
              "  name: T\n"
              "  colour: 'red'\n"
              "  address: 10.255.0.2/24\n"
              "  mtu: 1500\n"
              "  bypass_subnets:\n" +
              kDefaultSubnets +
              "dns:\n"
              "  x: 1\n"
              "  fake_ip: true\n"
              "  fake_ip_pool: 198.18.0.0/15\n"
              "  upstream:\n"
              "    - 223.5.5.5:53\n"
              "    - 119.29.29.29:53\n"
              "outbounds:\n"
              "  - tag: d\n"
              "    note:\n"
              "    protocol:\n"
              "      type: Direct\n"
              "      server: h\n"
              "      ? [k]\n"
              "      : v\n"
              "  - tag: p\n"
              "    protocol:\n"
              "      weight: 3\n"
              "      type: Socks5\n"
              "      server: h\n"
              "      port: 1\n"
              "      usr: u\n"
              "      username: null\n"
              "      password: null\n"
              "rules:\n"
              "  - name: python 屏蔽\n"
              "    aplications: [python3*]\n"
              "    applications: null\n"
              "    target_ips: null\n"
              "    domains: null\n"
              "    ports: null\n"
              "    outbound: block\n"
              "  - name: b\n"
              "    applications: null\n"
              "    target_ips: null\n"
              "    domains: null\n"
              "    ports: null\n"
              "    outbound: d\n"
              "    enabled: !!bool false\n"
              "    limits:\n"
              "      up: 1\n"
              "Tun:\n"
              "  - not\n"
              "  - a record\n");
    auto back = CorvantaConfig::from_yaml(*written);
    ASSERT_TRUE(back.ok()) << back.error().debug();
    EXPECT_EQ(*back, *cfg);

    // The Direct outbound made a proxy, its kept entries moved over (as a
    // node saved over it does): the kept `server` gives way to its own, and
    // `[k]: v`, which no proxy record reads, goes.
    auto proxy = OutboundProtocol::socks5({"198.51.100.9", 1080, std::nullopt, std::nullopt});
    // The entries must be moved out before the next line replaces the old protocol, or they would
    // be lost with it.
    proxy.unknown = std::move(cfg->outbounds.at(0).protocol.unknown);
    cfg->outbounds.at(0).protocol = std::move(proxy);
    auto resaved = cfg->to_yaml();
    ASSERT_TRUE(resaved.ok());
    auto reread = CorvantaConfig::from_yaml(*resaved);
    ASSERT_TRUE(reread.ok()) << reread.error().debug() << "\n" << *resaved;
    EXPECT_EQ(reread->outbounds.at(0).protocol.proxy.server, "198.51.100.9");
    EXPECT_EQ(resaved->find("[k]"), std::string::npos) << *resaved;
}

// Every shape of value under an unknown key, in every kind of record, reads
// back equal after a write, and a second write gives the same text.
TEST(ConfigYamlRoundTrip, UnknownValuesOfEveryShapeReadBackEqual) {
    // Block values continue on the lines after the key, indented by the
    // marker "|" (two columns more than the key).
    const char* values[] = {
        "1", "", "~", "'quoted'", "\"line\\nbreak\"", "!!str 5", "!custom x", "a:b #c", "[]", "{}",
        "[a, [b, {c: d}], '', \"e,f\"]", "{a: 1, b: [x, {c: d}], 'k': !!str 2}",
        "\n|- a\n|- - b\n|  - c\n|- k: v\n|  l:\n|  - m",
        "\n|k: v\n|l:\n|- m\n|n:\n|  o: p",
        "&x [1, 2]",
        "|\n|  literal\n|  block",
        "tab\there",  // plain, but written quoted: no tab may stand in a plain scalar the emitter writes
        "{k, l: , m: ''}",  // nulls that may not stand empty in a flow mapping, and a text that is empty
    };
    // One spot in a document where an unknown key can stand. The text is put together as before,
    // indent, the key with its value, then after; indent must match the sibling keys in that
    // record. kept counts the unknown entries of the record the key belongs to, and is a plain
    // function pointer, so its lambdas cannot capture.
    struct Place {
        const char* what;
        const char* before;  // the document up to the key's line
        const char* indent;
        const char* after;
        std::size_t (*kept)(const CorvantaConfig&);
    } places[] = {
        {"top level", "", "", "tun:\ndns:\noutbounds: []\nrules: []\n",
         [](const CorvantaConfig& c) { return c.unknown.size(); }},
        {"tun", "tun:\n", "  ", "dns:\noutbounds: []\nrules: []\n",
         [](const CorvantaConfig& c) { return c.tun.unknown.size(); }},
        {"dns", "tun:\ndns:\n  fake_ip: false\n", "  ", "outbounds: []\nrules: []\n",
         [](const CorvantaConfig& c) { return c.dns.unknown.size(); }},
        {"outbound", "tun:\ndns:\noutbounds:\n  - tag: p\n", "    ", "    protocol: {type: Block}\nrules: []\n",
         [](const CorvantaConfig& c) { return c.outbounds.at(0).unknown.size(); }},
        {"proxy protocol", "tun:\ndns:\noutbounds:\n  - tag: p\n    protocol:\n      type: Http\n", "      ",
         "      server: h\n      port: 8\nrules: []\n",
         [](const CorvantaConfig& c) { return c.outbounds.at(0).protocol.unknown.size(); }},
        {"direct protocol", "tun:\ndns:\noutbounds:\n  - tag: p\n    protocol:\n", "      ",
         "      type: Direct\nrules: []\n",
         [](const CorvantaConfig& c) { return c.outbounds.at(0).protocol.unknown.size(); }},
        {"rule", "tun:\ndns:\noutbounds: []\nrules:\n  - name: r\n", "    ", "    outbound: direct\n",
         [](const CorvantaConfig& c) { return c.rules.at(0).unknown.size(); }},
    };
    for (const auto& place : places) {
        for (const char* value : values) {
            std::string v = value;
            // Turns each marker into the place's indent plus two spaces: with an indent of four,
            // "\n|- a" becomes a new line, six spaces and "- a". The inserted text holds no
            // marker, so searching again from the same position comes to an end.
            for (std::size_t at = 0; (at = v.find('|', at)) != std::string::npos;)
                v.replace(at, 1, std::string(place.indent) + "  ");
            const std::string text = std::string(place.before) + place.indent + "unknown: " + v + "\n" + place.after;
            const std::string where = std::string(place.what) + ":\n" + text;
            auto cfg = CorvantaConfig::from_yaml(text);
            ASSERT_TRUE(cfg.ok()) << where << cfg.error().debug();
            // Without this check, a reader that dropped the key would still pass: both
            // configurations would lack it and compare equal. It also shows that the key ended up
            // in the intended record.
            EXPECT_EQ(place.kept(*cfg), 1u) << where;
            auto written = cfg->to_yaml();
            ASSERT_TRUE(written.ok()) << where;
            auto back = CorvantaConfig::from_yaml(*written);
            ASSERT_TRUE(back.ok()) << where << back.error().debug() << "\n" << *written;
            EXPECT_EQ(*back, *cfg) << where << "\n" << *written;
            EXPECT_EQ(back->to_yaml().value_or(""), *written) << where;
        }
    }
    // Quoted, a plain text that reads as a string keeps its meaning; a
    // plain number would not.
    const auto with = [](const char* value) {
        return CorvantaConfig::from_yaml(std::string("unknown: ") + value + "\ntun:\ndns:\noutbounds: []\nrules: []\n");
    };
    // These three comparisons also show that equality looks at unknown values and their types. If
    // it ignored them, the equality checks above would prove nothing about them.
    EXPECT_EQ(with("a b").value(), with("'a b'").value());
    EXPECT_NE(with("1").value(), with("'1'").value());
    EXPECT_NE(with("~").value(), with("'~'").value());

    // A key too long for the simple form is written "? key", its value
    // after ": " on the next line, where it must stay.
    const std::string long_key(200, 'k');
    // An empty list, a block list and a flow mapping are written in different ways after a long
    // key. The items of the block list are indented by four, deeper than the key's two.
    for (const char* value : {"[]", "\n    - a\n    - [b]", "{c: d}"}) {
        const std::string text = "tun:\ndns:\n  " + long_key + ": " + value + "\noutbounds: []\nrules: []\n";
        auto cfg = CorvantaConfig::from_yaml(text);
        ASSERT_TRUE(cfg.ok()) << text << cfg.error().debug();
        auto written = cfg->to_yaml();
        ASSERT_TRUE(written.ok()) << text;
        auto back = CorvantaConfig::from_yaml(*written);
        ASSERT_TRUE(back.ok()) << back.error().debug() << "\n" << *written;
        EXPECT_EQ(*back, *cfg) << *written;
    }

    // Unknown keys among the record's own ones in another order than the
    // writer's: written each after the key it followed, read back the same.
    const std::string shuffled =
        "tun:\ndns:\noutbounds: []\nrules:\n  - name: r\n    domains: [a]\n    x: 1\n    target_ips: null\n"
        "    y: 2\n    outbound: direct\n";
    // Here x follows domains and y follows target_ips, but the writer puts target_ips before
    // domains. Staying behind their keys, x and y swap places in the written text, and the
    // configurations must still compare equal.
    auto cfg = CorvantaConfig::from_yaml(shuffled);
    ASSERT_TRUE(cfg.ok()) << cfg.error().debug();
    auto back = CorvantaConfig::from_yaml(cfg->to_yaml().value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *cfg);
}

// The default is filled in on reading and then written out, so a saved file shows the value in use
// even where the user gave none.
TEST(ConfigYamlRoundTrip, OmittedMtuIsWrittenBack) {
    auto cfg = CorvantaConfig::from_yaml("tun:\n  name: x\ndns:\noutbounds: []\nrules: []\n");
    ASSERT_TRUE(cfg.ok());
    auto text = cfg->to_yaml();
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("  mtu: 1500\n"), std::string::npos);
}

TEST(ConfigYamlRoundTrip, WriterRefusesInvalidUtf8) {
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. The writer has to report an error
    // through its result instead of producing a text; this is why Gen produces valid UTF-8 only.
    CorvantaConfig cfg;
    cfg.tun.name = "\xFF\xFE";
    EXPECT_FALSE(cfg.to_yaml().ok());
}

}  // namespace
}  // namespace corvanta::proto
