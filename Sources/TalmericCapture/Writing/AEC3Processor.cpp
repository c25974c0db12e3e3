/*
 * Runs echo cancellation through a C library handle that is created in the constructor, used by
 * every later call and destroyed with the object. Each frame is length-checked, then handed over
 * in two steps, reference first and microphone second, and the cancelled signal comes out of the
 * second. Nonzero statuses from creating the handle or processing a frame become typed exceptions
 * naming the step, while the opening mode and the echo-path query never throw.
 */
#include "TalmericCapture/Writing/AEC3Processor.hpp"

#include <utility>

#include "CTalmericAEC3/AEC3.h"

namespace talmeric {
namespace {

// The variant has two alternatives, so whatever is not OperationFailed is the frame-length case. A
// third alternative would need its own branch here, or it would get that text.
std::string describe(const AEC3Processor::Failure::Case& value) {
    if (const auto* failed = std::get_if<AEC3Processor::Failure::OperationFailed>(&value)) {
        return "AEC3 " + std::string(rawValue(failed->operation)) + " failed with status " +
               std::to_string(failed->code);
    }
    return "AEC3 frame length is not " + std::to_string(AEC3Processor::frameLength);
}

// A null tuning is passed on as it is. Throwing here leaves the constructor before the object
// exists, so the destructor never runs on a missing handle.
TalmericAEC3* createHandle(const TalmericAEC3Tuning* tuning) {
    TalmericAEC3* handle = nullptr;
    const std::int32_t status = talmeric_aec3_create_tuned(
        TALMERIC_AEC3_SAMPLE_RATE, TALMERIC_AEC3_CHANNEL_COUNT, tuning, &handle);
    if (status != 0) {
        throw AEC3Processor::Failure::operationFailed(AEC3Processor::Operation::create, status);
    }
    // A zero status with no handle still counts as a failed create; this keeps handle_ non-null
    // for the other methods.
    if (handle == nullptr) {
        throw AEC3Processor::Failure::operationFailed(AEC3Processor::Operation::create,
                                                      TALMERIC_AEC3_INTERNAL_FAILURE);
    }
    return handle;
}

}  // namespace

// Spans are checked against frameLength only, so a differing library frame size has to stop the
// build.
static_assert(AEC3Processor::frameLength == TALMERIC_AEC3_FRAME_COUNT);

AEC3Processor::Failure::Failure(Case value) : TypedError(std::move(value), &describe) {}

AEC3Processor::Failure AEC3Processor::Failure::operationFailed(Operation operation,
                                                               std::int32_t code) {
    return Failure(OperationFailed{operation, code});
}

AEC3Processor::Failure AEC3Processor::Failure::invalidFrameLength() {
    return Failure(InvalidFrameLength{});
}

AEC3Processor::AEC3Processor() : handle_(createHandle(nullptr)) {}

AEC3Processor::AEC3Processor(const TalmericAEC3Tuning& tuning) : handle_(createHandle(&tuning)) {}

AEC3Processor::~AEC3Processor() {
    talmeric_aec3_destroy(handle_);
}

void AEC3Processor::process(std::span<const float> microphone, std::span<const float> reference,
                            std::span<float> output) {
    if (microphone.size() != frameLength || reference.size() != frameLength ||
        output.size() != frameLength) {
        throw Failure::invalidFrameLength();
    }
    // The reference of a 10 ms frame always reaches the canceller before the microphone
    // frame of the same 10 ms: AEC3 can only cancel echo whose source it has already seen.
    const std::int32_t reverseStatus =
        talmeric_aec3_process_reverse(handle_, reference.data(), reference.size());
    if (reverseStatus != 0) throw Failure::operationFailed(Operation::reverse, reverseStatus);
    // One length is passed for both buffers; the check at the top guarantees that output is as
    // long as microphone.
    const std::int32_t captureStatus =
        talmeric_aec3_process_capture(handle_, microphone.data(), output.data(), microphone.size());
    if (captureStatus != 0) throw Failure::operationFailed(Operation::capture, captureStatus);
}

void AEC3Processor::setOpeningPass(OpeningPass pass) {
    const auto mode = [pass] {
        switch (pass) {
            case OpeningPass::learning:
                return TALMERIC_AEC3_OPENING_LEARNING;
            case OpeningPass::writing:
                return TALMERIC_AEC3_OPENING_WRITING;
            case OpeningPass::none:
                break;
        }
        return TALMERIC_AEC3_OPENING_OFF;
    }();
    // A twin that cannot be made leaves the opening to the canceller itself.
    (void)talmeric_aec3_set_opening(handle_, mode);
}

// Either figure is enough. The initial -30 and 0 pass neither test, giving false; a return loss of
// -26 exceeds -29.5, giving true.
bool AEC3Processor::hasFoundEchoPath() const {
    // Below these the estimate is still the library's initial one.
    constexpr double initialEchoReturnLossDecibels = -29.5;
    constexpr double noEnhancementDecibels = 3;
    TalmericAEC3EchoPathEstimate estimate{-30, 0, 0};
    // An estimate that cannot be read counts as a found path.
    if (talmeric_aec3_echo_path_estimate(handle_, &estimate) != 0) return true;
    return estimate.echo_return_loss_db > initialEchoReturnLossDecibels ||
           estimate.echo_return_loss_enhancement_db > noEnhancementDecibels;
}

std::string_view rawValue(AEC3Processor::Operation operation) noexcept {
    switch (operation) {
        case AEC3Processor::Operation::create:
            return "create";
        case AEC3Processor::Operation::reverse:
            return "reverse";
        case AEC3Processor::Operation::capture:
            return "capture";
    }
    return "create";
}

std::optional<AEC3Processor::Operation> aec3OperationFromRawValue(std::string_view text) noexcept {
    using Operation = AEC3Processor::Operation;
    // Matches against rawValue, so the spellings live in one place. A new operation must also join
    // this list, or its name parses to nullopt.
    for (auto operation : {Operation::create, Operation::reverse, Operation::capture}) {
        if (rawValue(operation) == text) return operation;
    }
    return std::nullopt;
}

}  // namespace talmeric
