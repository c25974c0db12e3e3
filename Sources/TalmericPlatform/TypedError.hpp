#pragma once

#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace talmeric {

// What every error of ours that comes in cases has in common: the case with its payload, the
// text made from it once when the error is made (so that what() stays valid), and equality
// of the case. A plain value.
//
// `Cases` declares the case structs and `Case`, their variant; the error derives from
// `TypedError<Error, Cases>`, so that its cases read as `Error::SomeCase`:
//
//     struct FooErrorCases {
//         struct Bar { ... };
//         struct Baz { ... };
//         using Case = std::variant<Bar, Baz>;
//     };
//     class FooError : public TypedError<FooError, FooErrorCases> { ... };
template <typename Error, typename Cases>
class TypedError : public std::exception, public Cases {
  public:
    using Case = typename Cases::Case;

    const Case& value() const noexcept { return value_; }
    // The payload of case `C`, or null when this error is another case.
    template <typename C>
    const C* as() const noexcept {
        return std::get_if<C>(&value_);
    }

    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const Error& lhs, const Error& rhs) noexcept {
        return lhs.value() == rhs.value();
    }

  protected:
    // `describe` gives the text of a case.
    TypedError(Case value, std::string (*describe)(const Case&))
        : value_(std::move(value)), description_(describe(value_)) {}

  private:
    Case value_;
    std::string description_;
};

}  // namespace talmeric
