#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talmeric::testing {

// A child process started with fork/exec, its standard output and error collected into
// files so that a long-running child never blocks on a full pipe.
class Subprocess {
  public:
    struct Options {
        std::map<std::string, std::string> environment;  // added to (or replacing) ours
        std::optional<std::string> standardInput;        // written, then closed
        bool keepStandardInputOpen = false;              // for children that read Enter
        // Standard input is a pseudo-terminal (what the child sees as its terminal); the test
        // types into it with writeToStandardInput. Implies keepStandardInputOpen.
        bool terminalInput = false;
        // Standard output is a pipe that the test reads line by line (readStandardOutputLine)
        // and may close while the child runs, as a reader like `head -n 1` does;
        // standardOutput() is then empty.
        bool standardOutputPipe = false;
        // RLIMIT_FSIZE of the child, in bytes: a write that would grow a file past it fails
        // with EFBIG (SIGXFSZ is ignored in the child), as on a full disk.
        std::optional<std::uint64_t> fileSizeLimitBytes;
        // SCHED_RR at this priority for the child, where the machine grants it (as a
        // desktop's RealtimeKit grants audio clients theirs); without it the child runs as
        // usual.
        std::optional<int> realTimePriority;
    };

    Subprocess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               Options options);
    Subprocess(const std::filesystem::path& program, const std::vector<std::string>& arguments)
        : Subprocess(program, arguments, Options{}) {}
    ~Subprocess();  // kills a child still running
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    void signal(int signalNumber) const;
    void writeToStandardInput(const std::string& text);
    void closeStandardInput();
    // With standardOutputPipe: the next line without its newline; absent at the end of the
    // output or when `timeout` passed first.
    std::optional<std::string> readStandardOutputLine(std::chrono::milliseconds timeout);
    void closeStandardOutput();

    // Waits for the child to end; its exit status, or 128 + the signal that ended it.
    // Absent when `timeout` passed first.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::minutes(5));
    std::string standardOutput() const;
    std::string standardError() const;
    // Waits until `text` appears on the child's standard output or error; false once the
    // child has ended without it, or `timeout` passed.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);

    // The executable under test, from TALMERIC_CAPTURE_BINARY.
    static std::filesystem::path captureBinary();
    // talmeric-autorecord: TALMERIC_AUTORECORD_BINARY, else beside the capture binary's
    // folder in the build tree.
    static std::filesystem::path autorecordBinary();

  private:
    pid_t pid_ = -1;
    int standardInput_ = -1;
    int standardOutput_ = -1;    // the pipe's reading end, with standardOutputPipe
    std::string pendingOutput_;  // read from the pipe, not yet returned as a line
    std::optional<int> status_;
    std::filesystem::path directory_;
};

// Runs a program to its end and returns (status, stdout, stderr).
struct CompletedProcess {
    int status = -1;
    std::string standardOutput;
    std::string standardError;
};
CompletedProcess runToCompletion(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments,
                                 Subprocess::Options options = {});

// The whole file; empty when it cannot be read.
std::string readWhole(const std::filesystem::path& path);

// The executable `name` in a folder of PATH; throws std::runtime_error when there is none.
std::filesystem::path findProgram(const std::string& name);

// A fresh directory below the test temporary directory, removed with the object.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace talmeric::testing
