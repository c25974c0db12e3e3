#include "TalmericCaptureCLI/CaptureConsole.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "TalmericPlatform/Assert.hpp"
#include "TalmericPlatform/PulseAudioHardware.hpp"
#include "TalmericProgram/ProgramProcess.hpp"
#include "TalmericProgram/RecordingFiles.hpp"
#include "TalmericProgram/SourceStatusLine.hpp"

namespace talmeric {

namespace {

// How often the event thread looks whether it was cancelled while no event arrives.
constexpr auto eventPollInterval = std::chrono::milliseconds(100);

}  // namespace

class CaptureConsole::RunScope {
  public:
    explicit RunScope(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
    ~RunScope() {
        for (const auto& source : signalSources) source->cancel();
        shared_->cancelled.store(true, std::memory_order_release);
        if (eventThread.joinable()) eventThread.join();
    }

    std::vector<std::unique_ptr<SignalSource>> signalSources;
    std::thread eventThread;

  private:
    const std::shared_ptr<Shared> shared_;
};

std::optional<RecordingEvent> CaptureConsole::Shared::endedEvent() {
    MutexLock lock(slotMutex);
    return captureEnded;
}

CaptureConsole::Environment CaptureConsole::Environment::forProcess(
    ControllerFactory makeController) {
    Environment environment;
    environment.makeController = std::move(makeController);
    environment.readDevices = [] { return AudioDeviceList::read(PulseAudioHardware::shared()); };
    environment.homeDirectory = ProgramProcess::homeDirectory();
    environment.now = [] { return std::chrono::system_clock::now(); };
    environment.inputDescriptor = STDIN_FILENO;
    environment.errorDescriptor = STDERR_FILENO;
    environment.output = &std::cout;
    environment.errors = &std::cerr;
    return environment;
}

CaptureConsole::CaptureConsole(Environment environment, CaptureRequest request)
    : environment_(std::move(environment)), request_(std::move(request)) {
    TALMERIC_ASSERT(environment_.makeController && environment_.now && environment_.output &&
                        environment_.errors,
                    "a console needs a controller factory, a clock and two output streams");
}

RecordingOptions CaptureConsole::makeOptions() const {
    RecordingOptions options = RecordingOptions::defaultOptions();
    if (!request_.microphoneDevice && !request_.systemDevice) return options;
    const AudioDeviceList devices = environment_.readDevices();
    // By the server's name from here on: a description may change with the profile, the name
    // is what the device comes back under.
    if (request_.microphoneDevice) {
        options.microphoneDevice = devices.find(false, *request_.microphoneDevice).name;
    }
    if (request_.systemDevice) {
        options.systemAudioDevice = devices.find(true, *request_.systemDevice).name;
    }
    return options;
}

int CaptureConsole::terminalColumns() const {
    winsize size{};
    if (::ioctl(environment_.errorDescriptor, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

std::int32_t CaptureConsole::capture() {
    const auto options = makeOptions();
    const auto url = makeOutputURL();
    // Declared before the scope: the signal sources and the event thread end first, then the
    // controller is released with the run.
    std::shared_ptr<RecordingController> controller;
    try {
        controller = environment_.makeController([options] { return options; },
                                                 [url](const UUID&) { return url; });
    } catch (...) {
        RecordingFiles::abandon(url);
        throw;
    }
    const UUID id;
    AlignedBlockHandler levels;
    if (::isatty(environment_.errorDescriptor) == 1) {
        statusLine_ = std::make_shared<StatusLine>(
            [this](const std::string& line) { drawStatusLine(line); },
            std::chrono::milliseconds(250), [this] { return terminalColumns(); });
        levels = [status = statusLine_](std::int64_t, const std::vector<float>& samples) {
            status->addBlock(samples);
        };
    }
    try {
        controller->start(id, RecordingOrigin::manual, std::move(levels));
    } catch (...) {
        endStatusLine();
        // The claimed name is given back: a recording that never started leaves no file.
        RecordingFiles::abandon(url);
        throw;
    }
    shared_->started = std::chrono::steady_clock::now();

    RunScope scope(shared_);
    startEventThread(scope, controller->events());
    scope.signalSources = installSignalSources(shared_);
    if (::isatty(environment_.inputDescriptor) == 1) startEnterThread();

    printLine("Recording to " + url.string());
    printLine(
        "Press Enter to stop; SIGINT, SIGTERM and SIGHUP (a closed terminal) finish the file "
        "too.");
    if (environment_.listeningForTesting) environment_.listeningForTesting();

    // Later Enters and signals only add to the count; nobody waits for them.
    shared_->stop.wait();
    endStatusLine();
    if (const auto event = shared_->endedEvent()) return report(*event);
    if (environment_.beforeStopForTesting) environment_.beforeStopForTesting();
    return stopAndReport(*controller, id);
}

std::int32_t CaptureConsole::stopAndReport(RecordingController& controller, const UUID& id) {
    StopResult result;
    try {
        result = controller.stop(id);
    } catch (const RecordingError& error) {
        if (error.as<RecordingError::NotRecording>() == nullptr) throw;
        // The recording ended by itself after the wake-up: its captureEnded event is on the
        // way, or the event thread has found the stream ended without one.
        shared_->ended.wait();
        if (const auto event = shared_->endedEvent()) return report(*event);
        throw;
    }
    for (const auto& line : reportLines(result)) printLine(line);
    std::error_code error;
    const auto bytes = std::filesystem::file_size(result.path, error);
    std::vector<std::string> summary;
    {
        MutexLock lock(shared_->slotMutex);
        // A file still empty (its name claimed, nothing written into it) has no size to tell.
        summary = shared_->summary.lines(result,
                                         error || bytes == 0 ? std::nullopt : std::optional(bytes));
    }
    for (const auto& line : summary) printLine(line);
    std::int32_t status = 0;
    {
        MutexLock lock(shared_->outputMutex);
        status = exitStatus(result, *environment_.errors);
    }
    return statusAfterOutput(status, result.path);
}

void CaptureConsole::startEventThread(RunScope& scope,
                                      std::shared_ptr<RecordingEventStream> events) {
    scope.eventThread = std::thread([this, events = std::move(events), shared = shared_] {
        while (!shared->cancelled.load(std::memory_order_acquire)) {
            auto event = events->next(eventPollInterval);
            if (!event) {
                if (events->isAtEnd()) break;
                continue;
            }
            if (const auto* status = std::get_if<RecordingEvent::SourceStatus>(&event->value)) {
                if (status->status == RecordingSourceStatus::unavailable ||
                    status->status == RecordingSourceStatus::recovered) {
                    const bool lost = status->status == RecordingSourceStatus::unavailable;
                    if (statusLine_) statusLine_->setLost(status->source, lost);
                    MutexLock lock(shared->slotMutex);
                    shared->summary.note(status->source, lost,
                                         std::chrono::duration_cast<RecordingSummary::Time>(
                                             std::chrono::steady_clock::now() - shared->started));
                }
                printLine(sourceStatusLine(*status));
                continue;
            }
            {
                MutexLock lock(shared->slotMutex);
                shared->captureEnded = std::move(event);
            }
            // The slot is filled before either semaphore, so every waker sees the event.
            shared->ended.signal();
            shared->stop.signal();
            return;
        }
        // Ended without captureEnded: a caller waiting for one must not wait forever.
        shared->ended.signal();
    });
}

std::vector<std::unique_ptr<SignalSource>> CaptureConsole::installSignalSources(
    const std::shared_ptr<Shared>& shared) {
    return SignalSource::forStopSignals([shared] { shared->stop.signal(); });
}

void CaptureConsole::startEnterThread() {
    // A duplicate of our own, so that the descriptor the reader blocks on can never be closed
    // and reused under it. Without one, Enter cannot stop the run; the signals still do.
    const int descriptor = ::fcntl(environment_.inputDescriptor, F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) return;
    // Never joined: the process may end while it still waits for a line.
    std::thread([descriptor, shared = shared_] {
        char byte = 0;
        for (;;) {
            const ssize_t count = ::read(descriptor, &byte, 1);
            if (count < 0 && errno == EINTR) continue;
            // A line, the end of the input, or a terminal that went away all stop the run.
            if (count <= 0 || byte == '\n') break;
        }
        ::close(descriptor);
        shared->stop.signal();
    }).detach();
}

}  // namespace talmeric
