#include "TalmericCapture/DeviceWatch/DeviceWatchProbe.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "TalmericCapture/DeviceWatch/DeviceWatchJournal.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchObserveDependencies.hpp"
#include "TalmericCapture/DeviceWatch/DeviceWatchObserveSession.hpp"
#include "TalmericLogging/PrivateDirectories.hpp"
#include "TalmericPlatform/HostClock.hpp"
#include "TalmericPlatform/LocalTimestamp.hpp"
#include "TalmericPlatform/Semaphore.hpp"
#include "TalmericPlatform/SignalSource.hpp"

namespace talmeric {

namespace {

// Enter on a terminal ends the run: one line read, or the end of the input.
void watchForEnter(const std::shared_ptr<Semaphore>& stop) {
    // With input redirected from a file or /dev/null, the end of input would come at once and end
    // the run, so only a terminal is watched.
    if (::isatty(STDIN_FILENO) != 1) return;
    // Detached because the read may block for good, so joining could hang the exit. The thread
    // holds its own reference to the semaphore.
    std::thread([stop] {
        char byte = 0;
        for (;;) {
            const ssize_t result = ::read(STDIN_FILENO, &byte, 1);
            if (result < 0 && errno == EINTR) continue;
            // The end of input and read errors other than EINTR also end the run. Typing "ab" and
            // Enter takes three reads, and the third one signals.
            if (result <= 0 || byte == '\n') break;
        }
        stop->signal();
    }).detach();
}

}  // namespace

std::string_view rawValue(DeviceWatchMicMode mode) noexcept {
    switch (mode) {
        case DeviceWatchMicMode::vp:
            return "vp";
        case DeviceWatchMicMode::raw:
            return "raw";
        case DeviceWatchMicMode::off:
            return "off";
    }
    return "off";
}

std::optional<DeviceWatchMicMode> deviceWatchMicModeFromRawValue(std::string_view text) noexcept {
    for (auto mode : {DeviceWatchMicMode::vp, DeviceWatchMicMode::raw, DeviceWatchMicMode::off}) {
        // Comparing against rawValue() keeps both directions in step. The match is case-sensitive,
        // so "VP" gives nullopt.
        if (rawValue(mode) == text) return mode;
    }
    return std::nullopt;
}

DeviceWatchProbe::DeviceWatchProbe(std::optional<std::filesystem::path> outputDirectory,
                                   DeviceWatchMicMode micMode)
    : outputDirectory_(std::move(outputDirectory)), micMode_(micMode) {}

std::filesystem::path DeviceWatchProbe::defaultDirectory(std::string_view pass) {
    return DeviceWatchJournal::defaultBaseDirectory() /
           (localTimestamp(std::chrono::system_clock::now()) + "-" + std::string(pass));
}

std::filesystem::path DeviceWatchProbe::runObserve() const {
    // Shared with the handlers and the Enter watcher, which may outlive the run.
    const auto stop = std::make_shared<Semaphore>();
    std::vector<std::unique_ptr<SignalSource>> signals;
    const auto installSignals = [&] {
        signals = SignalSource::forStopSignals([stop] { stop->signal(); });
        watchForEnter(stop);
    };
    // run() fills signals through the callback once the session has started; the vector lives here
    // so that the sources last through the wait.
    const auto directory = run(DeviceWatchObserveDependencies::live(), stop, installSignals);
    for (const auto& source : signals) source->cancel();
    return directory;
}

std::filesystem::path DeviceWatchProbe::run(const DeviceWatchObserveDependencies& dependencies,
                                            const std::shared_ptr<Semaphore>& stop,
                                            const std::function<void()>& installStopSources) const {
    const std::filesystem::path directory =
        outputDirectory_ ? *outputDirectory_ : defaultDirectory(passName);
    PrivateDirectories::create(directory);
    const HostTime startHostTime = HostClock::now();
    auto journal = std::make_shared<DeviceWatchJournal>(
        directory / std::string(DeviceWatchJournal::fileName), startHostTime);

    const auto session = DeviceWatchObserveSession::make(std::move(journal), dependencies, micMode_,
                                                         [stop] { stop->signal(); });
    try {
        session->queue().sync([&] { session->start(); });
    } catch (...) {
        const std::exception_ptr startFailure = std::current_exception();
        dependencies.deviceMonitor->stop();
        try {
            session->queue().sync([&] { session->stop(); });
        } catch (...) {
            // The start's failure is the one to report.
        }
        std::rethrow_exception(startFailure);
    }

    installStopSources();
    stop->wait();
    // No device event may arrive while the session stops.
    dependencies.deviceMonitor->stop();
    session->queue().sync([&] { session->stop(); });
    return directory;
}

}  // namespace talmeric
