#pragma once

#include <string>
#include <variant>

#include "TalmericPlatform/TypedError.hpp"

namespace talmeric {

// The cases of `CommandError`.
struct CommandErrorCases {
    struct InvalidArguments {
        bool operator==(const InvalidArguments&) const = default;
    };
    using Case = std::variant<InvalidArguments>;
};

// The command line was not understood; the text is the usage line.
class CommandError : public TypedError<CommandError, CommandErrorCases> {
  public:
    static constexpr const char* usage =
        "usage: talmeric-capture [-o <path>] [--mic-device <name>] [--system-device <name>] | "
        "--list-devices | --watch-mic | --watch-devices observe [--mic vp|raw|off] "
        "[--out <directory>] | --summarize-devices <directory> | --help | --version";

    explicit CommandError(Case value)
        : TypedError(std::move(value), [](const Case&) -> std::string { return usage; }) {}

    static CommandError invalidArguments() { return CommandError(InvalidArguments{}); }
};

}  // namespace talmeric
