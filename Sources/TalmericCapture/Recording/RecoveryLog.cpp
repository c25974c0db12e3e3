// The diagnostic lines of recovery: a microphone that stopped, each attempt's outcome, and a
// replacement that takes too long to open.
#include "TalmericCapture/Recording/RecoveryLog.hpp"
#include "TalmericCapture/Capture/PreparationStep.hpp"
#include "TalmericCapture/Recording/ActiveRecording.hpp"
#include "TalmericCapture/Recording/RecordingController.hpp"

namespace talmeric {

namespace {

constexpr const char* unknown = "unknown";

// A raw value that names no step reads as the first one.
std::string_view preparationStepName(std::uint8_t rawStep) {
    return rawValue(preparationStepFromRawValue(rawStep).value_or(PreparationStep::notStarted));
}

// A device's nominal rate read now; "unknown" when it cannot be read.
std::string nominalRate(const AudioDeviceMonitorAPI& api, AudioObjectID device) {
    const auto fields = api.readDescriptionFields(device);
    if (const double* rate = fields.nominalSampleRate.valueIfPresent()) {
        return LogMessage(pub(*rate)).text;
    }
    return unknown;
}

std::string defaultOutputNominalRate(const AudioDeviceMonitorAPI& api) {
    AudioObjectID output = 0;
    try {
        output = api.defaultDevice(AudioSelector::defaultOutputDevice);
    } catch (...) {
        return unknown;
    }
    return nominalRate(api, output);
}

}  // namespace

namespace {

const Logger& recoveryLogger() {
    return RecordingController::logger();
}

}  // namespace

void RecoveryLog::microphoneStopped(const SourceSlot& slot, const UUID& id,
                                    const std::string& error,
                                    const std::optional<MicrophoneInputSnapshot>& inputSnapshot,
                                    const RecordingDependencies& dependencies) {
    const auto& api = dependencies.audioDeviceAPI;
    std::string route = "system default";
    std::string inputID = unknown;
    std::string name = unknown;
    std::string transport = unknown;
    std::string inputRate = unknown;
    std::string tapRate = unknown;
    std::string tapChannels = unknown;
    if (const auto& snapshot = inputSnapshot) {
        if (!snapshot->isSystemDefault) route = "explicit";
        if (const auto& deviceID = snapshot->deviceID) {
            inputID = std::to_string(*deviceID);
            if (api) inputRate = nominalRate(*api, *deviceID);
        }
        if (snapshot->name) name = "\"" + *snapshot->name + "\"";
        if (snapshot->transport) transport = fourCCString(*snapshot->transport);
        if (const auto& format = snapshot->format) {
            tapRate = LogMessage(pub(format->sampleRate)).text;
            tapChannels = std::to_string(format->channels);
        }
    }
    const std::string outputRate = api ? defaultOutputNominalRate(*api) : unknown;
    recoveryLogger().notice(LogMessage(
        "microphone stopped recordingID=", pub(id), " generation=", pub(slot.generation), " route=",
        pub(route), " inputID=", pub(inputID), " name=", pub(name), " transport=", pub(transport),
        " inputNominalHz=", pub(inputRate), " outputNominalHz=", pub(outputRate),
        " tapHz=", pub(tapRate), " tapChannels=", pub(tapChannels), " reason=", pub(error)));
}

void RecoveryLog::attempt(const SourceSlot& slot, std::string_view result,
                          const RecordingRecoveryTimings& timings,
                          const std::optional<std::string>& error) {
    recoveryLogger().notice(LogMessage(
        "source recovery source=", pub(rawValue(slot.kind)), " generation=", pub(slot.generation),
        " reason=", pub(slot.episodeReason), " stopMs=", pub(timings.stopMs), " d6Ms=",
        pub(timings.d6Ms), " prepareMs=", pub(timings.prepareMs), " startMs=", pub(timings.startMs),
        " overflowDelta=", pub(slot.overflowTotal() - slot.episodeOverflowBaseline),
        " result=", pub(result), " error=", pub(error.value_or("none"))));
}

void RecoveryLog::deadlineIfNeeded(SourceSlot& slot, const UUID& id, HostTime now,
                                   HostTime timeout) {
    if (!slot.recoveryInFlight) return;
    RecoveryAttempt& attempt = *slot.recoveryInFlight;
    if (attempt.didLogDeadline || now < attempt.queuedAt || now - attempt.queuedAt < timeout) {
        return;
    }
    attempt.didLogDeadline = true;
    std::string step;
    if (slot.kind == RecordingSource::microphone &&
        attempt.stage == RecoveryAttempt::Stage::preparing) {
        const auto& progress = attempt.preparationProgress;
        step = " step=";
        step += progress ? preparationStepName(progress->load(std::memory_order_relaxed))
                         : std::string_view("unavailable");
    }
    recoveryLogger().notice(
        LogMessage("source recovery opening deadline reached recordingID=", pub(id),
                   " source=", pub(rawValue(slot.kind)), " generation=", pub(attempt.generation),
                   " stage=", pub(rawValue(attempt.stage)), pub(step),
                   " waitedMs=", pub(millisecondsBetween(attempt.queuedAt, now))));
}

double RecoveryLog::millisecondsBetween(HostTime from, HostTime to) {
    if (to < from) return 0;
    return static_cast<double>(HostClock::toNanos(to - from)) / 1e6;
}

}  // namespace talmeric
