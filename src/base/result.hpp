// Result<T>: a value or an Error, the return type of every fallible operation.
//
//   Result<Config> load(...);
//   auto cfg = load(path);
//   if (!cfg) return std::move(cfg).error().context("读取配置失败");
//   use(*cfg);
//
// CV_TRY / CV_TRY_ASSIGN propagate an error to the caller (CV_CO_TRY /
// CV_CO_TRY_ASSIGN inside coroutines); `context` / `with_context` wrap it.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace corvanta::base {

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    // addressof: a value type may overload unary & (a COM pointer does).
    T* operator->() { return std::addressof(value()); }
    const T* operator->() const { return std::addressof(value()); }

    Error& error() & { assert(!ok()); return std::get<1>(v_); }
    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

    // Adds an outer message to an error; a value passes unchanged.
    Result context(std::string outer) && {
        if (!ok()) std::get<1>(v_).context(std::move(outer));
        return std::move(*this);
    }
    // As context(), but the message is only built when there is an error.
    template <class F>
    Result with_context(F&& make_message) && {
        if (!ok()) std::get<1>(v_).context(std::forward<F>(make_message)());
        return std::move(*this);
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }

    Error& error() & { assert(!ok()); return *e_; }
    const Error& error() const& { assert(!ok()); return *e_; }
    Error&& error() && { assert(!ok()); return std::move(*e_); }

    Result context(std::string outer) && {
        if (e_) e_->context(std::move(outer));
        return std::move(*this);
    }
    template <class F>
    Result with_context(F&& make_message) && {
        if (e_) e_->context(std::forward<F>(make_message)());
        return std::move(*this);
    }

private:
    std::optional<Error> e_;
};

using VoidResult = Result<void>;

inline Result<void> ok() { return {}; }

}  // namespace corvanta::base

#define CV_CONCAT_INNER(a, b) a##b
#define CV_CONCAT(a, b) CV_CONCAT_INNER(a, b)

// Evaluates a Result<void> expression and returns its error from the caller.
#define CV_TRY(expr)                                                     \
    do {                                                                 \
        auto&& cv_try_result_ = (expr);                                  \
        if (!cv_try_result_) return std::move(cv_try_result_).error();   \
    } while (0)

// `CV_TRY_ASSIGN(auto x, f());` declares x from the value or returns the error.
#define CV_TRY_ASSIGN(lhs, expr) CV_TRY_ASSIGN_IMPL(CV_CONCAT(cv_try_, __LINE__), lhs, expr, return)
#define CV_CO_TRY_ASSIGN(lhs, expr) CV_TRY_ASSIGN_IMPL(CV_CONCAT(cv_try_, __LINE__), lhs, expr, co_return)
#define CV_TRY_ASSIGN_IMPL(tmp, lhs, expr, ret)        \
    auto tmp = (expr);                                 \
    if (!tmp) ret std::move(tmp).error();              \
    lhs = std::move(tmp).value()

#define CV_CO_TRY(expr)                                                  \
    do {                                                                 \
        auto&& cv_try_result_ = (expr);                                  \
        if (!cv_try_result_) co_return std::move(cv_try_result_).error(); \
    } while (0)
