/*
 * Matches candidates and hosts against rule patterns by plain prefix, suffix and substring tests,
 * without copying text.
 */
#include "router/patterns.hpp"

namespace corvanta::router {
namespace {

// `text` ends with `sep` followed by `tail`.
bool ends_with_after(std::string_view text, char sep, std::string_view tail) {
    // The strict size test leaves room for the separator and keeps the index from going below
    // zero.
    return text.size() > tail.size() && text.ends_with(tail) && text[text.size() - tail.size() - 1] == sep;
}

}  // namespace

bool app_pattern_matches(std::string_view candidate, std::string_view pattern) {
    bool lead = pattern.starts_with('*');
    bool trail = pattern.ends_with('*');
    // A lone "*" is too short for this branch and falls to the next one, where the empty suffix
    // matches everything.
    if (lead && trail && pattern.size() >= 3)
        return candidate.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
    if (lead) return candidate.ends_with(pattern.substr(1));
    if (trail) return candidate.starts_with(pattern.substr(0, pattern.size() - 1));
    return candidate == pattern || ends_with_after(candidate, '\\', pattern) ||
           ends_with_after(candidate, '/', pattern);
}

bool domain_pattern_matches(std::string_view host, std::string_view pattern) {
    if (pattern.size() >= 2 && pattern.starts_with("*.")) {
        auto rest = pattern.substr(2);
        // With "*.a.b", both "a.b" and "x.a.b" match, while "xa.b" fails on the separator.
        return host == rest || ends_with_after(host, '.', rest);
    }
    return host == pattern;
}

}  // namespace corvanta::router
