// Results of operations that can fail after start-up. Failures are values
// carrying a human-readable text; nothing here throws.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quillon {

struct Error {
    std::string text;
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const std::string& error() const { return std::get<1>(v_).text; }

private:
    std::variant<T, Error> v_;
};

struct Ok {};

// Success or an error text.
using Status = Result<Ok>;

}  // namespace quillon
