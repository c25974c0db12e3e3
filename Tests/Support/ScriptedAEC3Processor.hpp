#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TalmericCapture/Writing/AEC3Processing.hpp"

namespace talmeric::testing {

// An echo processor whose behaviour a test scripts: its output is the microphone times
// `gain`, it reports `outputDelayFrames`, and it throws `failureText` on the given call.
// Every processor made by one factory shares one log of what they were given.
class ScriptedAEC3Processor final : public AEC3Processing {
  public:
    struct Script {
        float gain = 0.5f;
        std::int64_t outputDelayFrames = 430;
        // Calls, counted over all processors of the factory from 1, that throw.
        std::optional<int> failOnCall = std::nullopt;
        std::string failureText = "scripted AEC3 failure";
        // Making a processor throws `failureText` from this one on (counted from 1).
        std::optional<int> failCreation = std::nullopt;
    };

    // What the processors were given; shared by the factory and its processors.
    struct Log {
        mutable std::mutex mutex;
        int processorsMade = 0;  // guarded by mutex
        int calls = 0;           // guarded by mutex
        // Per call: the processor's number (from 1) and the first microphone sample.
        std::vector<std::pair<int, float>> firstMicrophoneSamples;  // guarded by mutex
    };

    ScriptedAEC3Processor(Script script, std::shared_ptr<Log> log, int number)
        : script_(std::move(script)), log_(std::move(log)), number_(number) {}

    std::int64_t outputDelayFrames() const override { return script_.outputDelayFrames; }
    void process(std::span<const float> microphone, std::span<const float> reference,
                 std::span<float> output) override;

    // A factory for the stereo writer's echo stage, and the log its processors fill.
    static std::function<std::unique_ptr<AEC3Processing>()> factory(Script script,
                                                                    std::shared_ptr<Log> log);

  private:
    const Script script_;
    const std::shared_ptr<Log> log_;
    const int number_;
};

}  // namespace talmeric::testing
