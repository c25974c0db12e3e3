/*
 * Creates and releases the controller with its two serial queues and its event stream, and answers
 * simple questions about its state. State is read by a synchronous hop onto the controller's
 * queue, so a reader waits for the task running there. `publish` feeds the stream that the
 * destructor ends, and `errorText` turns a caught exception into text for a `RecordingError`.
 */
#include "TalmericCapture/Recording/RecordingController.hpp"

#include <utility>

#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/StartAttempt.hpp"

namespace talmeric {

const Logger& RecordingController::logger() {
    static const Logger instance("talmeric", "recording-controller");
    return instance;
}

std::shared_ptr<RecordingController> RecordingController::make(
    OutputURLFor outputURLFor, DependenciesFactory dependenciesFactory) {
    // `std::make_shared` cannot reach the private constructor. Shared ownership is required
    // because `start` calls `shared_from_this`.
    return std::shared_ptr<RecordingController>(
        new RecordingController(std::move(outputURLFor), std::move(dependenciesFactory)));
}

RecordingController::RecordingController(OutputURLFor outputURLFor,
                                         DependenciesFactory dependenciesFactory)
    : queue_(std::make_shared<SerialQueue>("talmeric.recording-controller")),
      startupQueue_(std::make_shared<SerialQueue>("talmeric.recording-controller.startup")),
      outputURLFor_(std::move(outputURLFor)),
      makeDependencies_(std::move(dependenciesFactory)),
      events_(std::make_shared<RecordingEventStream>()) {}

// May run on the controller's queue (a timer or a source callback held the last reference)
// or on the startup queue; both queues allow their release from their own tasks.
RecordingController::~RecordingController() {
    events_->finish();
}

RecordingState RecordingController::state() {
    return queue_->sync([&] { return storedState_; });
}

bool RecordingController::isAudioSystemUnresponsive() {
    return queue_->sync([&] { return audioSystemUnresponsive_; });
}

UUID RecordingController::start(RecordingOrigin origin) {
    const UUID id;
    // Blocks like the other overload; if it throws, the caller does not learn the ID.
    start(id, origin, nullptr);
    return id;
}

void RecordingController::publish(RecordingEvent event) {
    events_->push(std::move(event));
}

std::string RecordingController::errorText(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        return known.what();
    } catch (...) {
        // Reached for thrown values not derived from `std::exception`, which have no `what()`.
        return "unknown error";
    }
}

}  // namespace talmeric
