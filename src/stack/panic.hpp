// Caller errors inside the stack.
//
// The stack never fails on packet data; what it guards with a fatal check is a
// caller breaking a contract (a /33 prefix, mixed address families in one
// header, a sequence number advanced by more than half the number space, ...).
// Such a check throws StackPanic with the check's text. Nothing inside the
// stack catches it: it unwinds to the stack driver task, which treats it as the
// stack failing and restores the machine's normal routes.
#pragma once

#include <stdexcept>
#include <string>

namespace brindle {

class StackPanic : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Throws StackPanic carrying `message`.
[[noreturn]] inline void panic(const std::string& message) { throw StackPanic(message); }

}  // namespace brindle
