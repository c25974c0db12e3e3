// The console's standard output: whole lines, what a failed write leaves to report, and the
// live status line on standard error that every line of output replaces for a moment.
#include <cerrno>
#include <cstring>
#include <ostream>

#include "TalmericCaptureCLI/CaptureConsole.hpp"

namespace talmeric {

void CaptureConsole::printLine(const std::string& line) {
    MutexLock lock(shared_->outputMutex);
    // After a failure the stream stays failed; the rest of the run writes nothing to it.
    if (shared_->statusLineShown) eraseStatusLine();
    if (shared_->outputFailure) return;
    errno = 0;
    *environment_.output << line << '\n' << std::flush;
    if (!*environment_.output) {
        // errno is what the failed write(2) left, when the stream went through one.
        shared_->outputFailure = errno != 0 ? std::strerror(errno) : "the stream failed";
    }
}

void CaptureConsole::drawStatusLine(const std::string& line) {
    MutexLock lock(shared_->outputMutex);
    // Back to the start of the line, the line, and whatever a longer one left cleared.
    *environment_.errors << '\r' << line << "\x1b[K" << std::flush;
    shared_->statusLineShown = true;
}

void CaptureConsole::eraseStatusLine() {
    *environment_.errors << "\r\x1b[K" << std::flush;
    shared_->statusLineShown = false;
}

void CaptureConsole::endStatusLine() {
    if (!statusLine_) return;
    statusLine_->stop();
    MutexLock lock(shared_->outputMutex);
    if (shared_->statusLineShown) eraseStatusLine();
}

std::int32_t CaptureConsole::statusAfterOutput(std::int32_t status,
                                               const std::filesystem::path& path) {
    MutexLock lock(shared_->outputMutex);
    if (!shared_->outputFailure) return status;
    *environment_.errors << outputLostLine(*shared_->outputFailure, path) << '\n' << std::flush;
    return status == 0 ? 3 : status;
}

std::string CaptureConsole::outputLostLine(const std::string& reason,
                                           const std::filesystem::path& path) {
    return "talmeric-capture: standard output failed (" + reason +
           "): the report is lost; the recording is " + path.string();
}

}  // namespace talmeric
