// Error values with a chain of context messages.
//
// An Error holds its messages outermost first: the message of the step that
// failed last (the widest context) comes first, the root cause last. Callers
// add context on the way up with `context()`; nothing is thrown on the data
// path. The two text forms are the ones every program prints:
//
//   debug():   "outer\n\nCaused by:\n    root"            (one cause)
//              "outer\n\nCaused by:\n    0: mid\n    1: root" (several)
//   report():  "Error: " + debug()
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvanta::base {

class Error {
public:
    explicit Error(std::string message);

    // "<strerror text> (os error N)", the text the system gives for errno N.
    static Error from_errno(int errno_value);
    // "<text> (os error N)" for a code of the system's own error space (what
    // std::system_category holds): errno on Linux, a Win32 or Winsock code on
    // Windows, with the system's text for it.
    static Error from_system_error(int code);
    // The message of a std::error_code (system, generic or Asio category).
    static Error from_error_code(const std::error_code& ec);

    // Wraps this error in an outer message; the old outermost becomes a cause.
    Error& context(std::string outer) &;
    Error&& context(std::string outer) &&;

    // The outermost message.
    const std::string& message() const { return chain_.front(); }
    // Causes from the outermost to the root (the chain without its first entry).
    std::vector<std::string> causes() const;
    // Every message, outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // The innermost (root) message.
    const std::string& root_cause() const { return chain_.back(); }
    // Every message on one line, outermost first, joined by ": " (for log
    // records and reply messages).
    std::string one_line() const;

    // Multi-line debug form (message, then "Caused by:" with the causes).
    std::string debug() const;
    // The programs' error report: "Error: " followed by the debug form.
    std::string report() const;

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;  // never empty
};

}  // namespace corvanta::base
