#pragma once

#include <functional>
#include <string>

namespace talmeric::testing {

// The description of the `Error` that `operation` throws, or "no failure" when it returns.
template <typename Error>
std::string failureText(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Error& error) {
        return error.description();
    }
    return "no failure";
}

}  // namespace talmeric::testing
