// The single error of the wire layer and the result type of every parse.
//
// A refusal carries no detail: whoever asked (the interface) knows which step
// it ran and logs that. The result type stores the value in place and never
// allocates, so parsing stays allocation-free.
#pragma once

#include <cassert>
#include <optional>
#include <string_view>
#include <utility>

namespace brindle {

struct WireError {
    // The display text of the error.
    static constexpr std::string_view text() { return "wire::Error"; }
    friend constexpr bool operator==(WireError, WireError) { return true; }
};

template <class T>
class [[nodiscard]] WireResult {
public:
    using value_type = T;

    constexpr WireResult(const T& value) : v_(value) {}
    constexpr WireResult(T&& value) : v_(std::move(value)) {}
    constexpr WireResult(WireError) {}

    constexpr bool ok() const { return v_.has_value(); }
    constexpr explicit operator bool() const { return ok(); }

    constexpr T& value() & { assert(ok()); return *v_; }
    constexpr const T& value() const& { assert(ok()); return *v_; }
    constexpr T&& value() && { assert(ok()); return std::move(*v_); }
    constexpr T& operator*() & { return value(); }
    constexpr const T& operator*() const& { return value(); }
    constexpr T&& operator*() && { return std::move(*this).value(); }
    constexpr T* operator->() { return &value(); }
    constexpr const T* operator->() const { return &value(); }

    constexpr WireError error() const { assert(!ok()); return {}; }

private:
    std::optional<T> v_;
};

}  // namespace brindle
