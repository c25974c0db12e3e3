/*
 * Forks a command, waits for it to end and turns the kernel's accounting into a small text result.
 * The PID file appears between fork and wait, the figures only after the wait. Both are built
 * under a temporary name, then renamed into place.
 */
#include "MeasuredRun.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <stdexcept>

namespace talmeric::bench {

namespace {

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

void writeAtomically(const std::filesystem::path& path, const std::string& contents) {
    const auto temporary = path.string() + ".partial";
    {
        // This scope closes the stream, flushing its buffer, before the rename.
        std::ofstream file(temporary, std::ios::trunc);
        file << contents;
        if (!file) throw std::runtime_error("cannot write " + temporary);
    }
    std::filesystem::rename(temporary, path);
}

}  // namespace

int runMeasured(const std::filesystem::path& resultFile, const std::vector<std::string>& command) {
    if (command.empty()) throw std::invalid_argument("no command to measure");
    // These pointers borrow from `command`; execvp needs the null that ends the list.
    std::vector<char*> arguments;
    for (const auto& word : command) arguments.push_back(const_cast<char*>(word.c_str()));
    arguments.push_back(nullptr);

    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // Ignored signals stay ignored across exec, so the child must restore the defaults first.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        ::execvp(arguments[0], arguments.data());
        // Reached only if execvp fails; _exit skips the parent's copied exit handlers and buffers.
        _exit(127);
    }
    writeAtomically(resultFile.string() + ".pid", std::to_string(child) + "\n");

    int waitStatus = 0;
    rusage usage{};
    while (::wait4(child, &waitStatus, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    }
    // Exit code 3 stays 3; death by SIGTERM (15) gives 143.
    const int status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    writeAtomically(resultFile, "status " + std::to_string(status) + "\nuserSeconds " +
                                    std::to_string(seconds(usage.ru_utime)) + "\nsystemSeconds " +
                                    std::to_string(seconds(usage.ru_stime)) + "\npeakRSSKiB " +
                                    std::to_string(usage.ru_maxrss) + "\n");
    return status;
}

}  // namespace talmeric::bench
