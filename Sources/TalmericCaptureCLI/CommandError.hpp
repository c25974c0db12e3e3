#pragma once

#include <stdexcept>
#include <string>

namespace talmeric {

// The command line was not understood; the text is the usage line.
class CommandError : public std::runtime_error {
public:
    enum class Kind { invalidArguments };

    static CommandError invalidArguments() { return CommandError(Kind::invalidArguments); }

    Kind kind() const noexcept { return kind_; }
    std::string description() const { return what(); }

    static constexpr const char* usage =
        "usage: talmeric-capture [-o <path>] [--mic-device <name>] [--system-device <name>] | "
        "--list-devices | --watch-mic | --watch-devices observe [--mic vp|raw|off] "
        "[--out <directory>] | --summarize-devices <directory> | --help | --version";

  private:
    explicit CommandError(Kind kind) : std::runtime_error(usage), kind_(kind) {}
    Kind kind_;
};

}  // namespace talmeric
