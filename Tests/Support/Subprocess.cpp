#include "Support/Subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace talmeric::testing {

namespace {

std::filesystem::path makeTemporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable
    // string. An empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/talmeric-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

Subprocess::Subprocess(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments, Options options)
    : directory_(makeTemporaryDirectory()) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : options.environment) environment[key] = value;

    std::vector<std::string> environmentTexts;
    for (const auto& [key, value] : environment) environmentTexts.push_back(key + "=" + value);
    std::vector<char*> environmentPointers;
    for (auto& text : environmentTexts) environmentPointers.push_back(text.data());
    environmentPointers.push_back(nullptr);

    std::vector<std::string> argumentTexts{program.string()};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argumentPointers;
    for (auto& text : argumentTexts) argumentPointers.push_back(text.data());
    argumentPointers.push_back(nullptr);

    int input[2];
    std::string terminalPath;
    if (options.terminalInput) {
        input[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (input[1] < 0 || grantpt(input[1]) != 0 || unlockpt(input[1]) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        terminalPath = ptsname(input[1]);
        input[0] = -1;
    } else if (pipe2(input, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int output[2] = {-1, -1};
    if (options.standardOutputPipe && pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string outPath = (directory_ / "stdout").string();
    const std::string errPath = (directory_ / "stderr").string();

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Own process group, so that a test can signal the child and everything it starts.
        setpgid(0, 0);
        if (options.terminalInput) input[0] = open(terminalPath.c_str(), O_RDWR | O_NOCTTY);
        dup2(input[0], STDIN_FILENO);
        const int out = options.standardOutputPipe
                            ? output[1]
                            : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (options.fileSizeLimitBytes) {
            // An ignored signal stays ignored across exec, so the child's writes fail instead.
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{*options.fileSizeLimitBytes, *options.fileSizeLimitBytes};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        if (options.realTimePriority) {
            sched_param parameter{};
            parameter.sched_priority = *options.realTimePriority;
            sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &parameter);
        }
        execve(argumentPointers[0], argumentPointers.data(), environmentPointers.data());
        _exit(127);
    }
    if (input[0] >= 0) close(input[0]);
    if (output[1] >= 0) close(output[1]);
    standardOutput_ = output[0];
    standardInput_ = input[1];
    if (options.standardInput) writeToStandardInput(*options.standardInput);
    if (!options.keepStandardInputOpen && !options.terminalInput) closeStandardInput();
}

Subprocess::~Subprocess() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    closeStandardInput();
    closeStandardOutput();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void Subprocess::signal(int signalNumber) const {
    kill(pid_, signalNumber);
}

void Subprocess::writeToStandardInput(const std::string& text) {
    if (standardInput_ < 0) return;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t result =
            ::write(standardInput_, text.data() + written, text.size() - written);
        if (result <= 0) return;
        written += static_cast<std::size_t>(result);
    }
}

void Subprocess::closeStandardInput() {
    if (standardInput_ >= 0) close(standardInput_);
    standardInput_ = -1;
}

std::optional<std::string> Subprocess::readStandardOutputLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (standardOutput_ >= 0) {
        // Lines already buffered are returned before the deadline is checked. With ab, a newline
        // and cd pending, the call returns ab and keeps cd for the next one. Text without a
        // newline at end of file is not returned.
        if (const auto end = pendingOutput_.find('\n'); end != std::string::npos) {
            std::string line = pendingOutput_.substr(0, end);
            pendingOutput_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd readable{standardOutput_, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t count = read(standardOutput_, buffer, sizeof buffer);
        if (count == 0) return std::nullopt;
        if (count > 0) pendingOutput_.append(buffer, static_cast<std::size_t>(count));
    }
    return std::nullopt;
}

void Subprocess::closeStandardOutput() {
    if (standardOutput_ >= 0) close(standardOutput_);
    standardOutput_ = -1;
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int raw = 0;
        // The status can be collected only once, hence the copy in status_. This comes before the
        // deadline test, so a zero timeout still looks once. Exit code 3 gives 3; a child killed
        // by SIGKILL, signal 9, gives 137.
        const pid_t result = waitpid(pid_, &raw, WNOHANG);
        if (result == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Subprocess::standardOutput() const {
    return readWhole(directory_ / "stdout");
}
std::string Subprocess::standardError() const {
    return readWhole(directory_ / "stderr");
}

bool Subprocess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto appeared = [&] {
        return standardOutput().find(text) != std::string::npos ||
               standardError().find(text) != std::string::npos;
    };
    // The files are searched once more after the child has ended, since it may have written the
    // text between the last look and its end.
    while (std::chrono::steady_clock::now() < deadline) {
        if (appeared()) return true;
        // A child that has ended writes nothing more.
        if (wait(std::chrono::milliseconds(0))) return appeared();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::filesystem::path Subprocess::captureBinary() {
    const char* path = std::getenv("TALMERIC_CAPTURE_BINARY");
    if (!path || !*path) throw std::runtime_error("TALMERIC_CAPTURE_BINARY is not set");
    return path;
}

std::filesystem::path Subprocess::autorecordBinary() {
    if (const char* path = std::getenv("TALMERIC_AUTORECORD_BINARY"); path && *path) return path;
    return captureBinary().parent_path().parent_path() / "TalmericAutorecord" /
           "talmeric-autorecord";
}

std::string readWhole(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string, the same as an empty file;
    // standardOutput does so when the output goes to a pipe.
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

std::filesystem::path findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const auto candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(name + " not found on PATH (scripts/setup installs it)");
}

CompletedProcess runToCompletion(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments,
                                 Subprocess::Options options) {
    Subprocess process(program, arguments, std::move(options));
    // If wait gives up, the status becomes -1, which no ended child can give, and the destructor
    // kills the child on return. The output is read before that destructor deletes the files.
    const auto status = process.wait();
    return CompletedProcess{status.value_or(-1), process.standardOutput(), process.standardError()};
}

TemporaryDirectory::TemporaryDirectory() : path_(makeTemporaryDirectory()) {}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace talmeric::testing
