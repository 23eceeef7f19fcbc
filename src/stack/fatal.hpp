// The stack's fatal errors: a broken caller contract inside brindle.
//
// A violated precondition (a ring-buffer count beyond what is stored, a
// sequence-number addition that would overflow, ...) means the stack's own
// state can no longer be trusted. It is thrown as FatalError rather than
// aborting the process: the stack driver catches it, tears the stack down and
// restores the computer's normal routes. The message is the fixed text of the
// failed check, for example "assertion failed: count <= self.len()".
#pragma once

#include <stdexcept>
#include <string>

namespace brindle {

class FatalError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Throws FatalError with `message`.
[[noreturn]] inline void fatal(const char* message) { throw FatalError(message); }

}  // namespace brindle
