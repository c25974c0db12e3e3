#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Support/ManualHostClock.hpp"
#include "Support/SubstituteCaptureSource.hpp"
#include "Support/SubstituteWriter.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"
#include "TalmericLogging/RotatingLogStore.hpp"

namespace talmeric {
inline void PrintTo(const RecordingError& error, std::ostream* stream) {
    *stream << "RecordingError(\"" << error.description() << "\")";
}
inline void PrintTo(const RecordingEvent& event, std::ostream* stream) {
    if (const auto* ended = std::get_if<RecordingEvent::CaptureEnded>(&event.value)) {
        *stream << "captureEnded(" << ended->id.uuidString() << ", \"" << ended->error.description()
                << "\", " << (ended->result ? "with result" : "no result") << ")";
    } else {
        const auto& status = std::get<RecordingEvent::SourceStatus>(event.value);
        *stream << "sourceStatus(" << status.id.uuidString() << ", " << rawValue(status.source)
                << ", " << rawValue(status.status) << ")";
    }
}
}  // namespace talmeric

namespace talmeric::testing {

// An arbitrary host time at which the tests' recordings start.
constexpr HostTime recordingStartHostTime = 1'000'000'000'000;

// The host time `seconds` after the recordings' start.
// `frames` samples of one value.
inline std::vector<float> constant(float value, std::size_t frames) {
    return std::vector<float>(frames, value);
}

inline HostTime secondsAfterStart(double seconds) {
    return recordingStartHostTime + HostClock::fromSeconds(seconds);
}

// What a test's dependency record hands out and what it was asked for. Shared with the
// record's functions, so that work still under way on the controller's queues never outlives
// it. Any thread.
struct SubstitutePlatform {
    mutable std::mutex mutex;
    ManualHostClock clock{recordingStartHostTime};
    RecordingOptions options;                              // guarded by mutex
    std::shared_ptr<SubstituteCaptureSource> microphone =  // guarded by mutex
        std::make_shared<SubstituteCaptureSource>();
    // Handed out after `microphone`, one per further request (guarded by mutex).
    std::vector<std::shared_ptr<SubstituteCaptureSource>> laterMicrophones;
    std::shared_ptr<SubstituteCaptureSource> systemTap =  // guarded by mutex
        std::make_shared<SubstituteCaptureSource>();
    // Handed out after `systemTap`, one per further request (guarded by mutex).
    std::vector<std::shared_ptr<SubstituteCaptureSource>> laterSystemTaps;
    std::shared_ptr<SubstituteWriter> writer =  // guarded by mutex
        std::make_shared<SubstituteWriter>();
    // Replaces the substitute writer when set (guarded by mutex).
    std::function<std::shared_ptr<CaptureWriting>(const std::filesystem::path&, HostTime,
                                                  AlignedBlockHandler)>
        writerFactory;
    std::optional<std::string> writerFailure;                      // guarded by mutex
    DefaultInputAvailability defaultInput{true, 7, std::nullopt};  // guarded by mutex
    std::optional<AudioObjectID> builtInMicrophoneID;              // guarded by mutex
    std::optional<AudioObjectID> fallbackMicrophoneID;             // guarded by mutex
    BuiltInMicrophoneAvailability builtInAvailability =            // guarded by mutex
        BuiltInMicrophoneAvailability::available();
    std::optional<AudioDeviceMonitorAPI> deviceAPI;  // guarded by mutex

    // Requests.
    std::vector<std::optional<AudioObjectID>> microphoneRequests;  // guarded by mutex
    int systemTapRequests = 0;                                     // guarded by mutex
    std::optional<HostTime> writerStartHostTime;                   // guarded by mutex
    std::optional<std::filesystem::path> writerURL;                // guarded by mutex

    std::condition_variable requested;  // a source was requested

    template <typename Work>
    auto locked(Work&& work) {
        std::lock_guard lock(mutex);
        return work();
    }
    // Waits until `count` microphones (the first one included) were requested.
    void waitForMicrophoneRequests(std::size_t count) {
        std::unique_lock lock(mutex);
        requested.wait(lock, [&] { return microphoneRequests.size() >= count; });
    }
    void waitForSystemTapRequests(int count) {
        std::unique_lock lock(mutex);
        requested.wait(lock, [&] { return systemTapRequests >= count; });
    }
    std::size_t microphoneRequestCount() {
        return locked([&] { return microphoneRequests.size(); });
    }
    int systemTapRequestCount() {
        return locked([&] { return systemTapRequests; });
    }
};

// A substitute as the platform hands it out: one that also plays the platform microphone
// brings its microphone state along, as the real microphone does.
inline TypedCaptureSource typedSource(const std::shared_ptr<SubstituteCaptureSource>& source) {
    return TypedCaptureSource(source, dynamic_cast<const MicrophoneSourceState*>(source.get()),
                              nullptr);
}

inline RecordingDependencies makeDependencies(const std::shared_ptr<SubstitutePlatform>& platform) {
    std::lock_guard lock(platform->mutex);
    RecordingDependencies dependencies;
    dependencies.options = platform->options;
    dependencies.makeMicrophone = [platform](std::optional<AudioObjectID> deviceID) {
        std::lock_guard lock(platform->mutex);
        const std::size_t index = platform->microphoneRequests.size();
        platform->microphoneRequests.push_back(deviceID);
        platform->requested.notify_all();
        std::shared_ptr<SubstituteCaptureSource> source = platform->microphone;
        if (index > 0 && index - 1 < platform->laterMicrophones.size()) {
            source = platform->laterMicrophones[index - 1];
        }
        return typedSource(source);
    };
    dependencies.makeSystemTap = [platform]() -> TypedCaptureSource {
        std::lock_guard lock(platform->mutex);
        const auto index = static_cast<std::size_t>(platform->systemTapRequests++);
        platform->requested.notify_all();
        if (index > 0 && index - 1 < platform->laterSystemTaps.size()) {
            return platform->laterSystemTaps[index - 1];
        }
        return platform->systemTap;
    };
    dependencies.makeWriter = [platform](
                                  const std::filesystem::path& url, HostTime startHostTime,
                                  AlignedBlockHandler handler) -> std::shared_ptr<CaptureWriting> {
        std::unique_lock lock(platform->mutex);
        platform->writerStartHostTime = startHostTime;
        platform->writerURL = url;
        if (platform->writerFailure) throw SubstituteError(*platform->writerFailure);
        if (platform->writerFactory) {
            auto factory = platform->writerFactory;
            lock.unlock();
            return factory(url, startHostTime, std::move(handler));
        }
        return platform->writer;
    };
    dependencies.hostTime = platform->clock.function();
    dependencies.defaultInputAvailability = [platform] {
        return platform->locked([&] { return platform->defaultInput; });
    };
    dependencies.fallbackMicrophoneDeviceID = [platform] {
        return platform->locked([&] { return platform->fallbackMicrophoneID; });
    };
    dependencies.builtInMicrophoneAvailability = [platform](AudioObjectID) {
        return platform->locked([&] { return platform->builtInAvailability; });
    };
    dependencies.audioDeviceAPI = platform->deviceAPI;
    dependencies.builtInMicrophoneDeviceID = [platform] {
        return platform->locked([&] { return platform->builtInMicrophoneID; });
    };
    return dependencies;
}

inline std::filesystem::path outputPathFor(const UUID& id) {
    return std::filesystem::path("/recordings") / (id.uuidString() + ".m4a");
}

// The error `operation` throws, or a test failure when it throws none (or another type).
inline std::optional<RecordingError> recordingErrorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const RecordingError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error thrown";
    return std::nullopt;
}

// Written into the process's log when a controller test begins: what the tests look for in
// the log is looked for after it, so that a test run in one process with others never counts
// their lines (and never moves its clock on because of them).
inline constexpr std::string_view testBeginsMarker = "controller test begins";

inline void markTestBeginning() {
    const auto& store = RotatingLogStore::shared();
    store->append(store->prepare(testBeginsMarker, "notice", "test").line);
}

// The lines of the process's log since the test began that contain `text`, oldest first.
inline std::vector<std::string> logLinesContaining(const std::string& text) {
    auto tail = RotatingLogStore::shared()->tail(512);
    auto begin = tail.begin();
    for (auto line = tail.begin(); line != tail.end(); ++line) {
        if (line->find(testBeginsMarker) != std::string::npos) begin = line + 1;
    }
    std::vector<std::string> lines;
    for (auto line = begin; line != tail.end(); ++line) {
        if (line->find(text) != std::string::npos) lines.push_back(std::move(*line));
    }
    return lines;
}

// Waits until the process's log holds at least `count` lines containing `text`, and returns
// them. Woken by the log store's change notifications, never by polling.
inline std::vector<std::string> waitForLogLines(const std::string& text, std::size_t count = 1) {
    auto updates = RotatingLogStore::shared()->updates();
    while (true) {
        auto lines = logLinesContaining(text);
        if (lines.size() >= count) return lines;
        if (!updates.next()) return lines;
    }
}

// A controller over a substitute platform: substitute sources, a substitute writer (unless a
// test installs another) and a manual host clock.
// Its members are public so that tables of cases can arrange them.
class RecordingControllerTest : public ::testing::Test {
  public:
    void TearDown() override {
        // Work held inside a source must be able to end before the controller goes.
        platform->locked([&] {
            platform->microphone->releasePrepare();
            platform->systemTap->releasePrepare();
            for (const auto& microphone : platform->laterMicrophones) microphone->releasePrepare();
            for (const auto& tap : platform->laterSystemTaps) tap->releasePrepare();
            return 0;
        });
        controller.reset();
    }

    std::shared_ptr<SubstituteCaptureSource> microphone() {
        return platform->locked([&] { return platform->microphone; });
    }
    std::shared_ptr<SubstituteCaptureSource> systemTap() {
        return platform->locked([&] { return platform->systemTap; });
    }
    std::shared_ptr<SubstituteWriter> writer() {
        return platform->locked([&] { return platform->writer; });
    }
    // Fresh sources and writer for the next start.
    void replaceSubstitutes() {
        platform->locked([&] {
            platform->microphone = std::make_shared<SubstituteCaptureSource>();
            platform->systemTap = std::make_shared<SubstituteCaptureSource>();
            platform->writer = std::make_shared<SubstituteWriter>();
            return 0;
        });
    }

    // Starts `id` on another thread; the future holds its outcome.
    std::future<void> startInBackground(const UUID& id) {
        return std::async(std::launch::async, [controller = controller, id] {
            controller->start(id, RecordingOrigin::manual);
        });
    }

    // Releases the controller and returns every event it published and nobody took yet: the
    // stream ends with the controller, so nothing can still be on its way.
    std::vector<RecordingEvent> eventsUntilTheEnd() {
        const auto stream = controller->events();
        controller.reset();
        std::vector<RecordingEvent> events;
        while (auto event = stream->next()) events.push_back(std::move(*event));
        return events;
    }

    // Waits until two more drain ticks advanced the substitute writer's timeline, so that at
    // least one whole tick ran after the caller's last change to the clock or the sources.
    // Not while paused: a paused tick does not advance the timeline.
    void awaitWholeTick() {
        const auto count = writer()->advanceCount();
        writer()->waitForAdvanceCount(count + 2);
    }

    // The next event of the controller, waiting for it.
    RecordingEvent nextEvent() {
        auto event = controller->events()->next();
        if (!event) {
            ADD_FAILURE() << "the event stream ended";
            return RecordingEvent::captureEnded(id, RecordingError::notRecording(), std::nullopt);
        }
        return std::move(*event);
    }

    // First, so that whatever the controller logs from its construction on counts.
    const bool markedTestBeginning = (markTestBeginning(), true);
    std::shared_ptr<SubstitutePlatform> platform = std::make_shared<SubstitutePlatform>();
    std::shared_ptr<RecordingController> controller = RecordingController::make(
        outputPathFor, [platform = platform] { return makeDependencies(platform); });
    const UUID id;
};

}  // namespace talmeric::testing
