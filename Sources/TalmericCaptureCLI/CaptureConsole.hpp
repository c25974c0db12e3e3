#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TalmericCapture/Devices/AudioDeviceList.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericCapture/Recording/RecordingEvent.hpp"
#include "TalmericCapture/Recording/RecordingOptions.hpp"
#include "TalmericCapture/Recording/StopResult.hpp"
#include "TalmericCaptureCLI/CaptureRequest.hpp"
#include "TalmericCaptureCLI/RecordingSummary.hpp"
#include "TalmericCaptureCLI/StatusLine.hpp"
#include "TalmericPlatform/Mutex.hpp"
#include "TalmericPlatform/Semaphore.hpp"
#include "TalmericPlatform/SignalSource.hpp"

namespace talmeric {

// The recording mode of `talmeric-capture`: records one conversation into
// ~/Talmeric/yyyy-MM-dd_HH-mm-ss.m4a (or where the request says, from the devices it names),
// prints the controller's status events while it runs, stops on Enter (when standard input
// is a terminal), SIGINT, SIGTERM, SIGHUP or when the recording ends by itself, prints a short
// report with its summary in words (RecordingSummary) and returns the exit status:
//   0  finalized without data loss;
//   3  the recording ended by itself, was not finalized, or left a teardown error;
//   4  finalized, but frames came late or a ring overflowed.
// Errors of the output folder, of the devices asked for, of the start and of the stop are
// thrown (the entry point prints them and exits with 3); a recording that does not start
// leaves no file behind.
//
// A closed or failing output never costs the recording: the process ignores SIGPIPE (the
// entry point sees to that), the run goes on after a write fails, and the file is finished as
// always. Once the output has failed nothing more is written to it; after the stop a line on
// `errors` names the failure and the file, and a run that would have ended with 0 ends with 3 (its
// report is lost).
//
// One console runs one recording. It owns nothing platform-specific: the controller comes
// from a factory, so the same console runs over the live sound server or over substitutes.
//
// Threads: `capture` blocks its caller (the main thread). While it runs, an event thread reads
// the controller's events, the global queue runs the signal handlers, and a detached thread
// waits for Enter. They share only the stop semaphores and the captureEnded slot.
class CaptureConsole {
  public:
    using OptionsProvider = std::function<RecordingOptions()>;
    // Makes the controller of one run, with its options and its output-file function.
    using ControllerFactory = std::function<std::shared_ptr<RecordingController>(
        OptionsProvider optionsProvider, RecordingController::OutputURLFor outputURLFor)>;

    struct Environment {
        ControllerFactory makeController;
        // The devices the request's names are looked up in; only called when it names one.
        // Throws AudioDeviceChoiceError.
        std::function<AudioDeviceList()> readDevices;
        // The recordings go into `homeDirectory`/Talmeric unless the request names a place.
        std::filesystem::path homeDirectory;
        // Names the file.
        std::function<std::chrono::system_clock::time_point()> now;
        // Read for Enter, only when it is a terminal. The console reads a duplicate of it.
        int inputDescriptor = 0;
        // When this is a terminal, a live status line (StatusLine) is drawn on `errors` while
        // recording, and erased before anything else is printed.
        int errorDescriptor = -1;
        std::ostream* output = nullptr;  // report lines, status events
        std::ostream* errors = nullptr;  // captureEnded and teardown lines

        // Called once the console waits for a stop (after the two opening lines).
        std::function<void()> listeningForTesting;
        // Called after the console has found no captureEnded event and before it calls `stop`.
        std::function<void()> beforeStopForTesting;

        // The process's home directory ($HOME, else the password database), the system clock,
        // standard input, output and error.
        static Environment forProcess(ControllerFactory makeController);
    };

    explicit CaptureConsole(Environment environment, CaptureRequest request = {});
    CaptureConsole(const CaptureConsole&) = delete;
    CaptureConsole& operator=(const CaptureConsole&) = delete;

    // Runs one recording to its end and returns the exit status. Throws the output's
    // std::runtime_error (makeOutputURL), the devices' AudioDeviceChoiceError and the
    // controller's RecordingError.
    std::int32_t capture();

    // The file to record into: the dated file in ~/Talmeric, created with missing parents
    // (each private: PrivateDirectories); with the request's output, the dated file in that
    // folder (an existing folder, or a path ending in "/", created like ~/Talmeric), else that
    // file, which must end in .m4a, must not exist yet, and whose folder must exist. A dated
    // file is claimed (RecordingFiles): a name already taken gets "-2", "-3"... Throws
    // std::runtime_error whose text names the place and what to do
    // (CaptureConsole+OutputFile.cpp), or the claim's std::filesystem::filesystem_error.
    std::filesystem::path makeOutputURL() const;
    // The recording's options: the defaults, with the devices the request names, each by its
    // server name. Throws AudioDeviceChoiceError.
    RecordingOptions makeOptions() const;

    // The report of a stopped recording, in print order: the figures a script reads; the
    // console prints the summary's lines after them.
    static std::vector<std::string> reportLines(const StopResult& result);
    // The exit status of a stopped recording; writes the teardown line to `errors` when the
    // result carries a teardown error.
    static std::int32_t exitStatus(const StopResult& result, std::ostream& errors);

    // "talmeric-capture: standard output failed (Broken pipe): the report is lost; the
    // recording is /home/…/Talmeric/2026-03-04_09-05-07.m4a".
    static std::string outputLostLine(const std::string& reason, const std::filesystem::path& path);

    // The right channel's warning comes first; each names where to look on a Linux desktop.
    static constexpr const char* rightSilentWarning =
        "WARNING: R is entirely silent. Check the default output device in the sound settings "
        "(pavucontrol → Output Devices, or `pactl get-default-sink`)";
    static constexpr const char* leftSilentWarning =
        "WARNING: L is entirely silent. Check the default input device and that it is not "
        "muted in the sound settings (pavucontrol → Input Devices, or `pactl "
        "get-default-source`)";

  private:
    // What the console's threads share; held by each of them.
    struct Shared {
        Semaphore stop;   // Enter, a signal, or the end of the recording
        Semaphore ended;  // only the end of the recording
        Mutex slotMutex;
        std::optional<RecordingEvent> captureEnded TALMERIC_GUARDED_BY(slotMutex);
        Mutex outputMutex;  // orders whole lines on the output
        // Why the output failed, once a write to it has.
        std::optional<std::string> outputFailure TALMERIC_GUARDED_BY(outputMutex);
        bool statusLineShown TALMERIC_GUARDED_BY(outputMutex) = false;
        // When the recording started (set before the event thread starts), and what the
        // status events told of sources away since.
        std::chrono::steady_clock::time_point started;
        RecordingSummary summary TALMERIC_GUARDED_BY(slotMutex);
        std::atomic<bool> cancelled{false};  // ends the event thread

        // The captureEnded event, once the event thread has put it into the slot.
        std::optional<RecordingEvent> endedEvent();
    };
    // The signal sources and the event thread of one run, cancelled when it goes.
    class RunScope;

    // Prints a status event, or returns 3 after writing the captureEnded line.
    std::int32_t report(const RecordingEvent& event);
    void printLine(const std::string& line);
    // The status line drawn over itself, and erased; both under outputMutex.
    void drawStatusLine(const std::string& line);
    void eraseStatusLine() TALMERIC_REQUIRES(shared_->outputMutex);
    // Ends the status line for good, before a report.
    void endStatusLine();
    // The status after the report: `status`, or 3 when the output failed on the way (which
    // `errors` is told); CaptureConsole+Output.cpp.
    std::int32_t statusAfterOutput(std::int32_t status, const std::filesystem::path& path);
    void startEventThread(RunScope& scope, std::shared_ptr<RecordingEventStream> events);
    static std::vector<std::unique_ptr<SignalSource>> installSignalSources(
        const std::shared_ptr<Shared>& shared);
    void startEnterThread();
    std::int32_t stopAndReport(RecordingController& controller, const UUID& id);

    // The width of the terminal on standard error, for the status line.
    int terminalColumns() const;

    const Environment environment_;
    const CaptureRequest request_;
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    // Only while recording on a terminal; set before the event thread starts.
    std::shared_ptr<StatusLine> statusLine_;
};

}  // namespace talmeric
