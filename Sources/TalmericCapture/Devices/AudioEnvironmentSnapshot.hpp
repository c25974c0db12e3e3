#pragma once

#include <string>
#include <utility>
#include <variant>

namespace talmeric {

// The audio environment at one moment, for diagnostics. For now only its field type.
struct AudioEnvironmentSnapshot {
    // A value that was read, or the reason it could not be read: a failed read keeps its
    // reason instead of failing the whole snapshot. Equal when the case and content match.
    template <typename T>
    class Field {
      public:
        static Field value(T value) { return Field(std::in_place_index<0>, std::move(value)); }
        static Field unavailable(std::string reason) {
            return Field(std::in_place_index<1>, std::move(reason));
        }

        bool isValue() const noexcept { return storage_.index() == 0; }
        // The value, or null when unavailable.
        const T* valueIfPresent() const noexcept { return std::get_if<0>(&storage_); }
        // The reason, or null when a value is present.
        const std::string* reasonIfUnavailable() const noexcept {
            return std::get_if<1>(&storage_);
        }

        bool operator==(const Field&) const = default;

      private:
        template <std::size_t Index, typename U>
        Field(std::in_place_index_t<Index> index, U&& content)
            : storage_(index, std::forward<U>(content)) {}

        std::variant<T, std::string> storage_;
    };
};

}  // namespace talmeric
