/*
 * Runs table-driven checks of the Unicode text helpers: lowercasing, uppercasing, trimming and the
 * white-space test. Each table pairs a UTF-8 input with the exact bytes expected back, so changes
 * of length and handling of ill-formed input are compared too. The tests share no state and can
 * run in any order. The non-ASCII literals are plain narrow strings, so the tables hold only when
 * the compiler reads and emits UTF-8.
 */
#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace corvanta::base {
namespace {

TEST(ToLowercase, FullMappingTable) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Sigma needs context on both sides: in "ΑΣ'Β" the apostrophe is skipped and Β found, so the
    // sigma is not final, while "1Σ" has no letter before it and stays σ. For bad bytes, E2 82
    // could begin a character and gives one U+FFFD, but ED cannot be followed by A0, so ED A0 80
    // gives three. "\xE2\x82" "A" is split because A would otherwise be read as another hex digit
    // of the escape.
    const Case cases[] = {
        {"ascii", "Chrome.EXE", "chrome.exe"},
        {"empty", "", ""},
        {"latin-1", "ÀÉÎÕÜ", "àéîõü"},
        {"dotted capital I expands", "\u0130STANBUL", "i\u0307stanbul"},
        {"dotless capital stays plain i", "I", "i"},
        {"kelvin sign", "\u212A", "k"},
        {"titlecase digraph", "\u01C5", "\u01C6"},
        {"roman numeral", "\u216B", "\u217B"},
        {"georgian mtavruli", "\u1C90", "\u10D0"},
        {"deseret, four bytes", "\U00010400", "\U00010428"},
        {"cjk unchanged", "规则 Default", "规则 default"},
        {"fullwidth", "\uFF21\uFF22", "\uFF41\uFF42"},
        {"sharp s has no lower change", "STRASSE ß", "strasse ß"},
        // Capital sigma: final form only at the end of a word.
        {"sigma word-final", "ΟΔΟΣ", "οδος"},
        {"sigma alone", "Σ", "σ"},
        {"sigma word-initial", "ΣΑ", "σα"},
        {"sigma before punctuation", "ΑΣ.", "ας."},
        {"sigma before space and word", "ΑΣ ΒΑ", "ας βα"},
        {"sigma skips case-ignorable after", "ΑΣ'Β", "ασ'β"},
        {"sigma skips case-ignorable before", "Α'Σ", "α'ς"},
        {"two sigmas", "ΣΣ", "σς"},
        {"sigma after digit", "1Σ", "1σ"},
        // Ill-formed input: each maximal invalid prefix becomes one U+FFFD.
        {"stray continuation", "A\x80Z", "a\uFFFDz"},
        {"invalid lead byte", "\xFFX", "\uFFFDx"},
        {"truncated at end", "\xC3", "\uFFFD"},
        {"truncated three-byte before ascii", "\xE2\x82" "A", "\uFFFDa"},
        {"encoded surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"overlong slash", "\xC0\xAF", "\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the name tells which
    // row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(to_lowercase(c.in), c.out) << c.name;
    }
}

TEST(ToUppercase, FullMappingTable) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Uppercasing does not undo lowercasing: σ and ς both become Σ, dotless ı becomes I, and ß
    // grows to two letters.
    const Case cases[] = {
        {"ascii", "socks5", "SOCKS5"},
        {"empty", "", ""},
        {"mixed ascii", "hTtPs", "HTTPS"},
        {"latin-1", "àéîõü", "ÀÉÎÕÜ"},
        {"sharp s expands", "straße", "STRASSE"},
        {"ligature fi expands", "\uFB01le", "FILE"},
        {"n preceded by apostrophe", "\u0149", "\u02BCN"},
        {"dotless i", "\u0131", "I"},
        {"plain i has no dot", "i", "I"},
        {"final sigma", "οδος", "ΟΔΟΣ"},
        {"greek with ypogegrammeni expands", "\u1FB3", "\u0391\u0399"},
        {"titlecase digraph", "\u01C5", "\u01C4"},
        {"micro sign", "\u00B5", "\u039C"},
        {"deseret, four bytes", "\U00010428", "\U00010400"},
        {"cjk unchanged", "http 代理", "HTTP 代理"},
        {"fullwidth", "\uFF48\uFF54", "\uFF28\uFF34"},
        {"ill-formed kept as U+FFFD", "a\x80" "b", "A\uFFFDB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_uppercase(c.in), c.out) << c.name;
    }
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Unlike the case mappings, trimming puts no U+FFFD in place of a bad byte: " \xFF " loses
    // only its spaces.
    const Case cases[] = {
        {"  app.exe\t", "app.exe"},
        {"\u3000\u00A0 规则 \u2029\n", "规则"},
        {"\u0085x\u202F", "x"},
        {" a b ", "a b"},
        {"\u200Bx", "\u200Bx"},  // zero-width space is not White_Space
        {"\u1680\u2000\u200A\u205F\r\v\f", ""},
        {"", ""},
        {" \xFF ", "\xFF"},  // ill-formed bytes are kept, untouched
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.out) << c.in;
    }
}

TEST(IsWhitespace, PropertyBoundaries) {
    // Both ends of the ranges 09–0D and 2000–200A are probed here; the next list holds their outer
    // neighbours, such as 08, 0E and 200B.
    for (char32_t cp : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x3000u}) {
        // The cast makes a failure print the code point as a hex number.
        EXPECT_TRUE(is_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
    }
    for (char32_t cp : {0x08u, 0x0Eu, 0x1Fu, 0x21u, 0x200Bu, 0x180Eu, 0xFEFFu, 0xFFFDu, 0x10FFFFu}) {
        EXPECT_FALSE(is_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
    }
}

}  // namespace
}  // namespace corvanta::base
