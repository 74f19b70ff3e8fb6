// The one shape of every fallible core function: a value or an error.
// Callers test it like a pointer (true means success), then take value()
// or error(). The error type is the layer's own (FrameError keeps its kind
// and numbers; text-only failures use Error), so nothing a caller needs is
// flattened away.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zvis {

// A failure described only by its display text.
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

// Wraps an error so that constructing a Result from it is never ambiguous,
// even when the value and error types could convert into each other.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Result(Failure<G> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Only after checking ok().
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Only after checking !ok().
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// A fallible action with no value.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class G>
    Result(Failure<G> f) : error_(std::move(f.error)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    // Only after checking !ok().
    const E& error() const& { return *error_; }
    E&& error() && { return *std::move(error_); }

private:
    std::optional<E> error_;
};

}  // namespace zvis
