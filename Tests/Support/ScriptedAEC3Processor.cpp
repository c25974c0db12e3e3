/*
 * Scales the microphone by the scripted gain, or throws on schedule. The factory numbers each
 * processor and hands it the shared log, whose mutex-guarded counters let both kinds of failure be
 * counted across all its processors.
 */
#include "Support/ScriptedAEC3Processor.hpp"

namespace talmeric::testing {

void ScriptedAEC3Processor::process(std::span<const float> microphone,
                                    std::span<const float> reference, std::span<float> output) {
    (void)reference;
    int call = 0;
    {
        std::lock_guard lock(log_->mutex);
        call = ++log_->calls;
        log_->firstMicrophoneSamples.emplace_back(number_, microphone[0]);
    }
    // The comparison makes the failure permanent: with failOnCall 3, calls 1 and 2 pass, while
    // call 3 and later ones throw, after being logged.
    if (script_.failOnCall && call >= *script_.failOnCall) {
        throw std::runtime_error(script_.failureText);
    }
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = microphone[i] * script_.gain;
}

std::function<std::unique_ptr<AEC3Processing>()> ScriptedAEC3Processor::factory(
    Script script, std::shared_ptr<Log> log) {
    return [script = std::move(script), log = std::move(log)]() -> std::unique_ptr<AEC3Processing> {
        int number = 0;
        {
            std::lock_guard lock(log->mutex);
            number = ++log->processorsMade;
        }
        if (script.failCreation && number >= *script.failCreation) {
            throw std::runtime_error(script.failureText);
        }
        return std::make_unique<ScriptedAEC3Processor>(script, log, number);
    };
}

}  // namespace talmeric::testing
