// Tables generated at build time from the Unicode Character Database
// (gen_unicode_tables.py); used only by unicode.cpp. All arrays are sorted by
// code point.
#pragma once

#include <cstddef>

namespace corvanta::base::unicode_tables {

struct SimpleMapping {
    char32_t from;
    char32_t to;
};

// A case mapping to a text that is not the simple one-code-point mapping.
struct FullMapping {
    char32_t from;
    const char* utf8;
};

struct CodePointRange {
    char32_t first;
    char32_t last;  // inclusive
};

extern const SimpleMapping kLower[];
extern const std::size_t kLower_size;
extern const FullMapping kLowerFull[];
extern const std::size_t kLowerFull_size;
extern const SimpleMapping kUpper[];
extern const std::size_t kUpper_size;
extern const FullMapping kUpperFull[];
extern const std::size_t kUpperFull_size;
extern const CodePointRange kWhiteSpace[];
extern const std::size_t kWhiteSpace_size;
extern const CodePointRange kCased[];
extern const std::size_t kCased_size;
extern const CodePointRange kCaseIgnorable[];
extern const std::size_t kCaseIgnorable_size;

}  // namespace corvanta::base::unicode_tables
