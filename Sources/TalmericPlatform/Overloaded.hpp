#pragma once

namespace talmeric {

// A visitor made of one lambda per alternative of a variant:
//
//     std::visit(Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, value);
template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace talmeric
