/*
 * Turns system codes into messages and renders a chain of them as text. The factories start a
 * chain of one entry and context() adds only in front, so the root stays last and front() has an
 * entry to read. debug() picks its layout by the chain's length, and report() builds on it.
 */
#include "base/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/os_error_text.hpp"

namespace corvanta::base {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::from_errno(int errno_value) {
    return Error(fmt::format("{} (os error {})", std::strerror(errno_value), errno_value));
}

Error Error::from_system_error(int code) {
    std::string text = os_error_text(code);
    if (text.empty()) text = "Unknown error";
    return Error(fmt::format("{} (os error {})", text, code));
}

Error Error::from_error_code(const std::error_code& ec) {
    // The category is checked before the value, since one number can mean different errors in the
    // system and generic spaces. Other categories keep their message alone, without a number.
    if (ec.category() == std::system_category()) return from_system_error(ec.value());
    if (ec.category() == std::generic_category()) return from_errno(ec.value());
    return Error(ec.message());
}

Error& Error::context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
}

Error&& Error::context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

// A chain of one message gives an empty range, so no causes.
std::vector<std::string> Error::causes() const { return {chain_.begin() + 1, chain_.end()}; }

std::string Error::one_line() const {
    std::string out = chain_.front();
    for (std::size_t i = 1; i < chain_.size(); ++i) out += ": " + chain_[i];
    return out;
}

namespace {

// Appends `text`, putting `indent` in front of every line after the first, so
// that a multi-line cause stays lined up under its first line.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.append(indent);
    }
}

}  // namespace

std::string Error::debug() const {
    std::string out = chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
        out += "\n    ";
        append_indented(out, chain_[1], "    ");
        return out;
    }
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        // The first cause prints as "    0: ", five columns plus two, which matches the seven
        // spaces given to its continuation lines.
        out += fmt::format("\n{:>5}: ", i - 1);
        append_indented(out, chain_[i], "       ");
    }
    return out;
}

std::string Error::report() const { return "Error: " + debug(); }

}  // namespace corvanta::base
