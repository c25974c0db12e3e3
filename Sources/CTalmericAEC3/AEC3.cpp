#include "CTalmericAEC3/AEC3.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_canceller3_factory.h>
#include <api/scoped_refptr.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>

struct TalmericAEC3 {
    TalmericAEC3Tuning tuning{};
    rtc::scoped_refptr<webrtc::AudioProcessing> processing;
    // The opening's twin (talmeric_aec3_set_opening); null outside the opening.
    rtc::scoped_refptr<webrtc::AudioProcessing> opening;
    int32_t openingMode = TALMERIC_AEC3_OPENING_OFF;
    const webrtc::StreamConfig streamConfig{TALMERIC_AEC3_SAMPLE_RATE, TALMERIC_AEC3_CHANNEL_COUNT};
    std::array<float, TALMERIC_AEC3_FRAME_COUNT> captureInput{};
    std::array<float, TALMERIC_AEC3_FRAME_COUNT> renderInput{};
    // The library's processed reference; required by the call, never used.
    std::array<float, TALMERIC_AEC3_FRAME_COUNT> renderOutput{};
    // The output of whichever instance does not write the caller's.
    std::array<float, TALMERIC_AEC3_FRAME_COUNT> unusedOutput{};
};

namespace {

// Echo cancellation alone: every other stage is off, and the canceller does not force the
// high-pass filter on, so the microphone keeps its low end.
webrtc::AudioProcessing::Config makeConfig() {
    using Config = webrtc::AudioProcessing::Config;
    Config config;

    config.pipeline.maximum_internal_processing_rate = 48000;
    config.pipeline.multi_channel_render = false;
    config.pipeline.multi_channel_capture = false;
    // pipeline.capture_downmix_method (average of channels) does not exist in this WebRTC
    // version; with mono capture there is nothing to downmix.

    config.pre_amplifier.enabled = false;
    config.pre_amplifier.fixed_gain_factor = 1.0f;

    config.capture_level_adjustment.enabled = false;
    config.capture_level_adjustment.pre_gain_factor = 1.0f;
    config.capture_level_adjustment.post_gain_factor = 1.0f;
    config.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
    config.capture_level_adjustment.analog_mic_gain_emulation.initial_level = 255;

    config.high_pass_filter.enabled = false;
    config.high_pass_filter.apply_in_full_band = true;

    config.echo_canceller.enabled = true;
    config.echo_canceller.mobile_mode = false;
    config.echo_canceller.export_linear_aec_output = false;
    config.echo_canceller.enforce_high_pass_filtering = false;

    config.noise_suppression.enabled = false;
    config.noise_suppression.level = Config::NoiseSuppression::kModerate;
    config.noise_suppression.analyze_linear_aec_output_when_available = false;

    config.transient_suppression.enabled = false;

    auto& agc1 = config.gain_controller1;
    agc1.enabled = false;
    agc1.mode = Config::GainController1::kAdaptiveAnalog;
    agc1.target_level_dbfs = 3;
    agc1.compression_gain_db = 9;
    agc1.enable_limiter = true;
    agc1.analog_gain_controller.enabled = false;
    agc1.analog_gain_controller.startup_min_volume = 0;
    agc1.analog_gain_controller.clipped_level_min = 70;
    agc1.analog_gain_controller.enable_digital_adaptive = true;
    agc1.analog_gain_controller.clipped_level_step = 15;
    agc1.analog_gain_controller.clipped_ratio_threshold = 0.1f;
    agc1.analog_gain_controller.clipped_wait_frames = 300;
    auto& predictor = agc1.analog_gain_controller.clipping_predictor;
    predictor.enabled = false;
    predictor.mode =
        Config::GainController1::AnalogGainController::ClippingPredictor::kClippingEventPrediction;
    predictor.window_length = 5;
    predictor.reference_window_length = 5;
    predictor.reference_window_delay = 5;
    predictor.clipping_threshold = -1.0f;
    predictor.crest_factor_margin = 3.0f;
    predictor.use_predicted_step = true;

    auto& agc2 = config.gain_controller2;
    agc2.enabled = false;
    // gain_controller2.input_volume_controller does not exist in this WebRTC version; it
    // would be disabled anyway.
    agc2.adaptive_digital.enabled = false;
    agc2.adaptive_digital.headroom_db = 5.0f;
    agc2.adaptive_digital.max_gain_db = 50.0f;
    agc2.adaptive_digital.initial_gain_db = 15.0f;
    agc2.adaptive_digital.max_gain_change_db_per_second = 6.0f;
    agc2.adaptive_digital.max_output_noise_level_dbfs = -50.0f;
    agc2.fixed_digital.gain_db = 0.0f;

    return config;
}

// The canceller's own configuration: the library's, with the choices of `tuning`.
webrtc::EchoCanceller3Config makeEchoCancellerConfig(const TalmericAEC3Tuning& tuning) {
    webrtc::EchoCanceller3Config config;
    config.ep_strength.default_gain = tuning.default_echo_path_gain;
    config.filter.initial_state_seconds = tuning.initial_state_seconds;
    config.filter.conservative_initial_phase = tuning.conservative_initial_phase != 0;
    auto& nearend = config.suppressor.dominant_nearend_detection;
    nearend.use_during_initial_phase = tuning.nearend_detection_in_initial_phase != 0;
    nearend.enr_threshold = tuning.nearend_detection_enr_threshold;
    nearend.trigger_threshold = tuning.nearend_detection_trigger_blocks;
    config.erle.max_l = tuning.erle_max_low;
    config.erle.max_h = tuning.erle_max_high;
    config.filter.enable_coarse_filter_output_usage = tuning.coarse_filter_output != 0;
    config.filter.coarse.rate = tuning.coarse_filter_rate;
    config.erle.min = tuning.erle_min;
    config.ep_strength.nearend_len = tuning.nearend_reverb_decay;
    config.suppressor.nearend_tuning.max_inc_factor = tuning.nearend_gain_rise;
    nearend.enr_exit_threshold = tuning.nearend_exit_threshold;
    webrtc::EchoCanceller3Config::Validate(&config);
    return config;
}

// The library logs to stderr on its own; a recorder's terminal belongs to its user. The
// settings are process-wide, so they are applied once, before the first instance exists.
void silenceLibraryLogging() {
    static const bool silenced = [] {
        rtc::LogMessage::LogToDebug(rtc::LS_NONE);
        rtc::LogMessage::SetLogToStderr(false);
        return true;
    }();
    (void)silenced;
}

// Makes a configured and initialised instance into `processing`: 0, or the library's status
// when it cannot be initialised, or TALMERIC_AEC3_INTERNAL_FAILURE when none is made.
int makeProcessing(const TalmericAEC3Tuning& tuning,
                   rtc::scoped_refptr<webrtc::AudioProcessing>& processing) {
    processing = webrtc::AudioProcessingBuilder()
                     .SetConfig(makeConfig())
                     .SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(
                         makeEchoCancellerConfig(tuning)))
                     .Create();
    if (!processing) return TALMERIC_AEC3_INTERNAL_FAILURE;
    const int status = processing->Initialize();
    if (status != webrtc::AudioProcessing::kNoError) processing = nullptr;
    return status;
}

// The microphone of one 10 ms frame (already in `captureInput`) through one instance.
int processCapture(webrtc::AudioProcessing& processing, TalmericAEC3& aec3, float* output) {
    // Reference and microphone of the same 10 ms arrive together, so the delay between them
    // is 0; AEC3 estimates the acoustic delay itself.
    const int delayStatus = processing.set_stream_delay_ms(0);
    if (delayStatus != webrtc::AudioProcessing::kNoError) return delayStatus;
    const float* source[] = {aec3.captureInput.data()};
    float* destination[] = {output};
    return processing.ProcessStream(source, aec3.streamConfig, aec3.streamConfig, destination);
}

// Copies one frame, clamping to [-1, 1]. False when a sample is not finite; the
// destination may then hold part of the frame, which the next call overwrites.
bool copyClamped(const float* source, std::array<float, TALMERIC_AEC3_FRAME_COUNT>& destination) {
    for (size_t i = 0; i < destination.size(); ++i) {
        const float sample = source[i];
        if (!std::isfinite(sample)) return false;
        destination[i] = std::clamp(sample, -1.0f, 1.0f);
    }
    return true;
}

}  // namespace

extern "C" {

void talmeric_aec3_library_tuning(TalmericAEC3Tuning* tuning) {
    if (tuning == nullptr) return;
    const webrtc::EchoCanceller3Config config;
    const auto& nearend = config.suppressor.dominant_nearend_detection;
    *tuning = TalmericAEC3Tuning{
        config.ep_strength.default_gain,
        config.filter.initial_state_seconds,
        config.filter.conservative_initial_phase ? 1 : 0,
        nearend.use_during_initial_phase ? 1 : 0,
        nearend.enr_threshold,
        nearend.trigger_threshold,
        config.erle.max_l,
        config.erle.max_h,
        config.filter.enable_coarse_filter_output_usage ? 1 : 0,
        config.filter.coarse.rate,
        config.erle.min,
        config.ep_strength.nearend_len,
        config.suppressor.nearend_tuning.max_inc_factor,
        nearend.enr_exit_threshold,
    };
}

// Measured on the tests' calls (BM_EchoOpening: the far end from 1.5 s on, the user talking
// over it from half a second later, over no echo path and fixed paths of 5 to 150 ms at -10
// and -6 dB, with the writer's warm-up), the user's level per half second at its worst
// (library defaults -> these): no echo path -6.7 dB -> -1.8 dB, 40 ms -10 dB -5.4 -> -1.4 dB,
// 150 ms -6 dB -12.4 -> -1.7 dB, with ERLE after 1.5 s never below 43 dB either way. Without
// the warm-up the library's opening cost a headset's user 19 dB. Each choice:
//   - ep_strength.default_gain 1 -> 0.01: before it has learnt the echo path, AEC3 takes every
//     far-end sound for an echo as loud as itself and suppresses the microphone under it; a
//     headset's user lost 35 dB at the opening. The writer's warm-up lets the linear filter
//     learn the path before the opening is processed for real, so the echo does not rely on
//     the guess.
//   - erle.max_l 4 -> 256: below 2 kHz the suppressor credited the linear filter with 6 dB of
//     echo removal at most and suppressed the rest in double talk (the user -7 to -10 dB); on
//     a still timeline the filter removes 40 to 60 dB. Above (erle.max_h) crediting more
//     changed no window of the user and cost half the ERLE of full-band noise: kept.
//   - filter.enable_coarse_filter_output_usage: kept on. Off, the user stays within 3 dB
//     everywhere, even at the opening of the strongest echo, but the refined filter alone is
//     slow to find and follow the path: offline ERLE 13 dB a second after a 150 ms echo
//     starts, and in recorded calls 5 to 18 dB in windows where it is now 40 to 60.
//   - filter.coarse.rate 0.7 -> 0.4: with no echo path at all, the fast coarse filter now and
//     then fitted the user's voice to the far end's in double talk, and the suppressor took
//     that for an echo: a half second of the user at -7.5 dB offline in 4 of 40 starting
//     points of the same call (below -6 dB), and -11 and -12 dB in recorded calls. At 0.4
//     none of 40 is below -6 dB (worst -4.9 dB); the echo paths' windows do not change. It
//     follows a moving echo path more slowly: the canceller's input recorded from a call
//     whose echo drifts 100 ppm, ERLE median 49 -> 43 dB, worst window 19 -> 16 dB; the recipe
//     benchmark's conversation (a module-loopback room, 150 ms, -6 dB), ERLE after its first
//     10 s 38 -> 28 dB in one run. The user's voice comes first. (0.3 kept the user no
//     better, -4.9 dB, and cost the drifting call 9 dB in the median.)
//   - erle.min 1 -> 1.5: in double talk the suppressor's estimate of what the linear filter
//     removes fell to nothing in places and took the user for echo: under a -6 dB echo the
//     worst half second of the user over ten starting points (BM_EchoAlignments) went from
//     -9.9 to -7.5 dB, the median of the ten calls' worst from -7.0 to -3.8 dB, with no echo
//     path -4.7 -> -4.1 dB. It costs the echo where the filter has lost the path for a while:
//     a call whose echo drifts 100 ppm, ERLE median 40 -> 33 dB (worst 29 -> 26); one whose
//     timeline steps, 37 -> 34 dB (worst 30 -> 22). Still echo paths keep their ERLE. 2 kept
//     the user within 4 dB everywhere, but halved the drifting call's ERLE and let 14 dB
//     windows through in recorded calls; so did a near end recognised after 2 blocks.
//   - ep_strength.nearend_len 0.83 -> 0: while the user dominates the microphone, the
//     suppressor no longer adds a reverberant tail to the echo it expects; the user's voice
//     masks it. Alone it changes nothing measurable; with the above it takes the median of
//     the ten calls' worst under a -6 dB echo from -4.4 to -3.8 dB. Outside dominant near end
//     nothing changes (the far end's reverberation is still assumed), and no ERLE moved.
//   - suppressor.nearend_tuning.max_inc_factor 2 -> 4 and dominant_nearend_detection
//     .enr_exit_threshold 10 -> 30: while the user dominates the microphone, the suppressor's
//     gain now rises as fast as it may fall (by 4 per block), and only an echo expected 15 dB
//     above the microphone (10 dB before) ends that state before its hold runs out. In steady
//     double talk the gain dipped on the far end's syllables and came back too slowly for the
//     user's next ones. Under a -6 dB echo the worst half second of the user over ten starting
//     points went from -6.5 to -4.0 dB (the median of the ten calls' worst -3.9 -> -2.1 dB),
//     with no echo path -3.1 -> -2.2 dB, 40 ms -10 dB -4.6 -> -3.3 dB, after a reset with a
//     new warm-up -5.1 -> -4.3 dB and with a new processor that does not warm up -5.8 ->
//     -2.3 dB. No far-end-only window of these calls, the drifting one and the stepping one
//     moved. A rise of 6 kept the user 0.4 dB better still; 4 mirrors the fall. Holding the
//     state 400 ms rather than 200 also kept the user after a reset (-1.2 dB) but let the
//     echo through right after the user's turns (the worst window 56 -> 43 dB): not kept.
//   - dominant_nearend_detection.trigger_threshold 12 -> 8: the user is taken to dominate the
//     microphone after 32 ms of their voice rather than 48. Until then the suppressor treats
//     the start of each of their turns as possible echo, and where that start fell against
//     the canceller's blocks decided how much of the first syllable went. Over forty starting
//     points of the same call, with the two choices above, the user's worst half second went
//     from -5.7 to -2.2 dB under a -6 dB echo, -4.3 -> -2.2 dB under 40 ms -10 dB, and -2.3 ->
//     -1.8 dB with no echo path. No far-end-only window of the ten-point calls, the drifting
//     call or the stepping one moved. After 6 blocks the stepping call's echo came through
//     (worst window 38 -> 14 dB), as it did after 2 (above).
//   - dominant_nearend_detection.enr_threshold 0.25 -> 0.2: the microphone is taken for the
//     user only where it stands 7 dB above the echo the suppressor expects, not 6 dB. Where
//     the echo path moves (a capture timeline that wanders by a few samples a second, as a
//     virtual microphone's noisy timing makes it), the linear filter lags the path and leaves
//     more echo than the suppressor expects; that echo passed for the user, and the
//     suppressor opened for a tenth of a second in the middle of the far end's talk. The
//     canceller's input recorded from 34 calls on the private daemon, whose echo moved by 9 to
//     32 samples within a call: far-end-only windows at 13, 14, 14, 17 and 18 dB -> the worst
//     18 dB, the next 23 dB. The user over ten starting points: -6 dB echo -2.0 -> -2.4 dB,
//     40 ms -1.7 -> -1.7 dB, no echo path unchanged; after a reset with a new processor
//     under 40 ms -2.0 -> -2.1 dB. Still echo paths offline keep every ERLE figure. 0.15 kept
//     the echo no better (the worst window 19 dB) and cost the user up to 1.8 dB more (-4.3 dB
//     in one recorded call, -3.0 dB after a reset).
//   - the suppressor's masking: kept. Where a call starts against the canceller's 4 ms blocks
//     moves its worst half second of the user by up to 6 dB (BM_EchoAlignments: ten starting
//     points; -9.9 dB under a -6 dB echo). A more transparent near-end masking (below 2 kHz
//     2/3, above 0.3/0.6) with a dominant near end recognised after 4 blocks rather than 12
//     brought that to -5.3 dB, but on the recipe benchmark's conversation it cost 15 dB of ERLE
//     and kept the user no better there.
//   - the initial state's length, its conservative variant, the near-end detection's use in
//     the initial phase, a second learning pass over the warm-up, the assumed reverberation
//     and the suppressor's gain limits outside near end: kept; moving them changed no window
//     by more than 1 dB. (Measured while the warm-up still began at the test call's alignment
//     click and never covered the user's first words.)
void talmeric_aec3_recorder_tuning(TalmericAEC3Tuning* tuning) {
    if (tuning == nullptr) return;
    talmeric_aec3_library_tuning(tuning);
    tuning->default_echo_path_gain = 0.01f;
    tuning->erle_max_low = 256.0f;
    tuning->coarse_filter_rate = 0.4f;
    tuning->erle_min = 1.5f;
    tuning->nearend_reverb_decay = 0.0f;
    tuning->nearend_detection_trigger_blocks = 8;
    tuning->nearend_detection_enr_threshold = 0.2f;
    tuning->nearend_gain_rise = 4.0f;
    tuning->nearend_exit_threshold = 30.0f;
}

int32_t talmeric_aec3_create(int32_t sample_rate, int32_t channel_count, TalmericAEC3** out) {
    return talmeric_aec3_create_tuned(sample_rate, channel_count, nullptr, out);
}

int32_t talmeric_aec3_create_tuned(int32_t sample_rate, int32_t channel_count,
                                   const TalmericAEC3Tuning* tuning, TalmericAEC3** out) {
    if (out == nullptr) return TALMERIC_AEC3_NULL_ARGUMENT;
    *out = nullptr;
    if (sample_rate != TALMERIC_AEC3_SAMPLE_RATE || channel_count != TALMERIC_AEC3_CHANNEL_COUNT) {
        return TALMERIC_AEC3_UNSUPPORTED_FORMAT;
    }
    TalmericAEC3Tuning chosen;
    if (tuning != nullptr) {
        chosen = *tuning;
    } else {
        talmeric_aec3_recorder_tuning(&chosen);
    }
    try {
        silenceLibraryLogging();
        auto aec3 = std::make_unique<TalmericAEC3>();
        aec3->tuning = chosen;
        const int status = makeProcessing(chosen, aec3->processing);
        if (status != 0) return status;
        *out = aec3.release();
        return 0;
    } catch (...) {
        return TALMERIC_AEC3_INTERNAL_FAILURE;
    }
}

int32_t talmeric_aec3_process_reverse(TalmericAEC3* handle, const float* samples,
                                      size_t frame_count) {
    if (handle == nullptr || samples == nullptr) return TALMERIC_AEC3_NULL_ARGUMENT;
    if (frame_count != TALMERIC_AEC3_FRAME_COUNT) return TALMERIC_AEC3_INVALID_FRAME_COUNT;
    if (!copyClamped(samples, handle->renderInput)) return TALMERIC_AEC3_NON_FINITE_SAMPLE;
    try {
        const float* source[] = {handle->renderInput.data()};
        float* destination[] = {handle->renderOutput.data()};
        const int status = handle->processing->ProcessReverseStream(
            source, handle->streamConfig, handle->streamConfig, destination);
        if (status != webrtc::AudioProcessing::kNoError || !handle->opening) return status;
        return handle->opening->ProcessReverseStream(source, handle->streamConfig,
                                                     handle->streamConfig, destination);
    } catch (...) {
        return TALMERIC_AEC3_INTERNAL_FAILURE;
    }
}

int32_t talmeric_aec3_process_capture(TalmericAEC3* handle, const float* input, float* output,
                                      size_t frame_count) {
    if (handle == nullptr || input == nullptr || output == nullptr) {
        return TALMERIC_AEC3_NULL_ARGUMENT;
    }
    if (frame_count != TALMERIC_AEC3_FRAME_COUNT) return TALMERIC_AEC3_INVALID_FRAME_COUNT;
    if (!copyClamped(input, handle->captureInput)) return TALMERIC_AEC3_NON_FINITE_SAMPLE;
    try {
        if (!handle->opening) return processCapture(*handle->processing, *handle, output);
        const bool twinWrites = handle->openingMode == TALMERIC_AEC3_OPENING_WRITING;
        float* unused = handle->unusedOutput.data();
        const int status =
            processCapture(*handle->processing, *handle, twinWrites ? unused : output);
        if (status != webrtc::AudioProcessing::kNoError) return status;
        return processCapture(*handle->opening, *handle, twinWrites ? output : unused);
    } catch (...) {
        return TALMERIC_AEC3_INTERNAL_FAILURE;
    }
}

// The twin's measure (BM_EchoAlignments, the writer's warm-up over the far end's first words,
// the user talking over them half a second later): under a -6 dB echo at 150 ms the user's
// worst half second over ten starting points -10.3 -> -6.5 dB, the opening's own windows from
// -6..-10 dB to +1..-4 dB; with no echo path unchanged (-3.1 dB). A whole call without the
// coarse filter's output follows a moving path too slowly (see the recorder's tuning); the
// opening's second pass comes after a first one that found the path, so it does not need it.
int32_t talmeric_aec3_set_opening(TalmericAEC3* handle, int32_t mode) {
    if (handle == nullptr) return TALMERIC_AEC3_NULL_ARGUMENT;
    if (mode != TALMERIC_AEC3_OPENING_OFF && mode != TALMERIC_AEC3_OPENING_LEARNING &&
        mode != TALMERIC_AEC3_OPENING_WRITING) {
        return TALMERIC_AEC3_INVALID_MODE;
    }
    try {
        handle->openingMode = TALMERIC_AEC3_OPENING_OFF;
        if (mode == TALMERIC_AEC3_OPENING_OFF) {
            handle->opening = nullptr;
        } else if (!handle->opening) {
            TalmericAEC3Tuning twin = handle->tuning;
            twin.coarse_filter_output = 0;
            const int status = makeProcessing(twin, handle->opening);
            if (status != 0) return status;
        }
        handle->openingMode = mode;
        return 0;
    } catch (...) {
        return TALMERIC_AEC3_INTERNAL_FAILURE;
    }
}

int32_t talmeric_aec3_echo_path_estimate(TalmericAEC3* handle,
                                         TalmericAEC3EchoPathEstimate* estimate) {
    if (handle == nullptr || estimate == nullptr) return TALMERIC_AEC3_NULL_ARGUMENT;
    try {
        const webrtc::AudioProcessingStats statistics = handle->processing->GetStatistics();
        if (statistics.echo_return_loss) {
            estimate->echo_return_loss_db = *statistics.echo_return_loss;
        }
        if (statistics.echo_return_loss_enhancement) {
            estimate->echo_return_loss_enhancement_db = *statistics.echo_return_loss_enhancement;
        }
        if (statistics.delay_ms) estimate->delay_ms = *statistics.delay_ms;
        return 0;
    } catch (...) {
        return TALMERIC_AEC3_INTERNAL_FAILURE;
    }
}

void talmeric_aec3_destroy(TalmericAEC3* handle) {
    // Destructors cannot throw, so there is nothing to catch; deleting the wrapper releases
    // its reference to the instance. Deleting null is a no-op.
    delete handle;
}

}  // extern "C"
