#ifndef TALMERIC_CTALMERICAEC3_AEC3_H
#define TALMERIC_CTALMERICAEC3_AEC3_H

/*
 * A C-callable wrapper around one WebRTC audio-processing instance configured for AEC3
 * echo cancellation alone (no high-pass filter, gain control or noise suppression).
 *
 * Audio is 10 ms frames of 48 kHz mono 32-bit float samples: 480 samples per call. Samples
 * are clamped to [-1, 1] on the way in; a sample that is NaN or infinite rejects the whole
 * frame. For each 10 ms, feed the reference (what the computer played) first with
 * talmeric_aec3_process_reverse, then the microphone with talmeric_aec3_process_capture.
 *
 * Every function returns 0 on success, one of the TALMERIC_AEC3_* codes below, or a status
 * of the library passed through unchanged. No exception ever leaves these functions.
 *
 * One handle is used from one thread at a time; the functions take no locks. All buffers
 * are allocated by talmeric_aec3_create; processing a frame allocates nothing here.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TalmericAEC3 TalmericAEC3;

enum {
    TALMERIC_AEC3_NULL_ARGUMENT = -1000,       /* a required pointer argument is null */
    TALMERIC_AEC3_UNSUPPORTED_FORMAT = -1001,  /* not 48000 Hz, or not exactly one channel */
    TALMERIC_AEC3_INVALID_FRAME_COUNT = -1002, /* frame count other than 480 */
    TALMERIC_AEC3_NON_FINITE_SAMPLE = -1003,   /* a sample is NaN or infinite */
    TALMERIC_AEC3_INTERNAL_FAILURE = -1004,    /* the library threw, or made no instance */
    TALMERIC_AEC3_INVALID_MODE = -1005         /* an opening mode other than those below */
};

/* The only supported format and frame size. */
#define TALMERIC_AEC3_SAMPLE_RATE 48000
#define TALMERIC_AEC3_CHANNEL_COUNT 1
#define TALMERIC_AEC3_FRAME_COUNT 480

/* How the echo canceller opens: the choices of its own configuration (WebRTC's
 * EchoCanceller3Config) that decide what it does before it knows the echo path. Until it
 * has converged, AEC3 assumes an echo of `default_echo_path_gain` and suppresses everything
 * that could be echo of that strength; its initial state lasts `initial_state_seconds` of
 * active far end, longer in the conservative variant; a near end that dominates the
 * microphone can end suppression early when its detection runs in the initial phase. */
typedef struct TalmericAEC3Tuning {
    float default_echo_path_gain;               /* ep_strength.default_gain */
    float initial_state_seconds;                /* filter.initial_state_seconds */
    int32_t conservative_initial_phase;         /* filter.conservative_initial_phase */
    int32_t nearend_detection_in_initial_phase; /* suppressor.dominant_nearend_detection
                                                   .use_during_initial_phase */
    float nearend_detection_enr_threshold;      /* suppressor.dominant_nearend_detection
                                                   .enr_threshold */
    int32_t nearend_detection_trigger_blocks;   /* suppressor.dominant_nearend_detection
                                                   .trigger_threshold */
    float erle_max_low;           /* erle.max_l: the echo removal the suppressor credits the linear
                                     filter with, at most, below 2 kHz (power ratio) */
    float erle_max_high;          /* erle.max_h: the same above */
    int32_t coarse_filter_output; /* filter.enable_coarse_filter_output_usage: the fast,
                                     coarse linear filter's output may replace the refined
                                     one's */
    float coarse_filter_rate;     /* filter.coarse.rate: that filter's adaptation step once
                                     the initial state is over */
    float erle_min;               /* erle.min: the echo removal the suppressor credits the
                                     linear filter with, at least, whatever the microphone
                                     shows (power ratio; at most erle_max_high) */
    float nearend_reverb_decay;   /* ep_strength.nearend_len: how slowly the echo's assumed
                                     reverberant tail decays, per 4 ms block, while the near
                                     end dominates the microphone */
    float nearend_gain_rise;      /* suppressor.nearend_tuning.max_inc_factor: how much the
                                     suppressor's gain may rise per 4 ms block while the near
                                     end dominates the microphone */
    float nearend_exit_threshold; /* suppressor.dominant_nearend_detection.enr_exit_threshold:
                                     how much stronger than the microphone the expected echo
                                     must be to end that state before its hold runs out
                                     (power ratio) */
} TalmericAEC3Tuning;

/* The library's own defaults. */
void talmeric_aec3_library_tuning(TalmericAEC3Tuning* tuning);
/* The recorder's choice, which talmeric_aec3_create uses: the user's own voice is never
 * suppressed to win echo at the opening (see AEC3.cpp for the measurements behind it). */
void talmeric_aec3_recorder_tuning(TalmericAEC3Tuning* tuning);

/* Makes a configured instance and stores it in *out. *out is null after any failure
 * (unless `out` itself is null). */
int32_t talmeric_aec3_create(int32_t sample_rate, int32_t channel_count, TalmericAEC3** out);
/* The same with a tuning of the caller's (null: the recorder's). */
int32_t talmeric_aec3_create_tuned(int32_t sample_rate, int32_t channel_count,
                                   const TalmericAEC3Tuning* tuning, TalmericAEC3** out);

/* Feeds 480 reference (far-end, system audio) samples. */
int32_t talmeric_aec3_process_reverse(TalmericAEC3* handle, const float* samples,
                                      size_t frame_count);

/* Cancels the echo out of 480 microphone samples into `output` (which may alias `input`).
 * When a check of this wrapper fails (codes -1000 to -1003), `output` is left untouched. */
int32_t talmeric_aec3_process_capture(TalmericAEC3* handle, const float* input, float* output,
                                      size_t frame_count);

/* A recorder may process the opening of a call twice: once to learn the echo path, then for
 * real. Written with AEC3's fast coarse filter in use, the user's first words over a strong
 * echo lost up to 10 dB in that second pass. For the opening a twin instance, whose output
 * never comes from the coarse filter, learns alongside the handle's own instance
 * (LEARNING: both are fed, the handle's instance writes `output`) and then writes the second
 * pass (WRITING: both are fed, the twin writes `output`). OFF releases the twin; the handle's
 * instance goes on as if the twin had never been. LEARNING and WRITING make the twin when
 * there is none (allocating); any other mode is TALMERIC_AEC3_INVALID_MODE. When no twin can
 * be made, the call fails and the handle's instance writes everything on its own. */
enum {
    TALMERIC_AEC3_OPENING_OFF = 0,
    TALMERIC_AEC3_OPENING_LEARNING = 1,
    TALMERIC_AEC3_OPENING_WRITING = 2
};
int32_t talmeric_aec3_set_opening(TalmericAEC3* handle, int32_t mode);

/* What the canceller has learnt of the echo path so far (AEC3's own metrics). */
typedef struct TalmericAEC3EchoPathEstimate {
    double echo_return_loss_db;             /* ERL: how much quieter the echo is than the
                                               far end, once a filter has converged */
    double echo_return_loss_enhancement_db; /* ERLE: what the linear filter removes; about 0
                                               while it has found no echo */
    int32_t delay_ms;                       /* the echo's delay behind the far end */
} TalmericAEC3EchoPathEstimate;

/* Reads the estimate; fields the library does not report are left untouched. */
int32_t talmeric_aec3_echo_path_estimate(TalmericAEC3* handle,
                                         TalmericAEC3EchoPathEstimate* estimate);

/* Releases everything; a null handle is ignored. */
void talmeric_aec3_destroy(TalmericAEC3* handle);

#ifdef __cplusplus
}
#endif

#endif /* TALMERIC_CTALMERICAEC3_AEC3_H */
