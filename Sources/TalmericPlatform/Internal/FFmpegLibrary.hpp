#pragma once

// FFmpeg's libraries, opened at run time instead of linked. libavformat and libavcodec pull
// in some 130 shared libraries (codecs, fonts, network and crypto stacks); loading them
// before main took some 70 ms, and a recording's first sample waits for main. Opened when
// the first file writer is made, they load while the sources already capture into their
// rings. (Loading them on a second thread at start-up held the sources' start back instead:
// both want the same two cores and the dynamic loader.)

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace talmeric {

// X(library, function): every FFmpeg function the file writer calls. Functions the headers
// define inline (avio_tell) would bind at link time: use what they call (avio_seek).
#define TALMERIC_FFMPEG_FUNCTIONS(X)            \
    X(avutil, av_channel_layout_copy)           \
    X(avutil, av_channel_layout_default)        \
    X(avutil, av_dict_free)                     \
    X(avutil, av_dict_get)                      \
    X(avutil, av_dict_set)                      \
    X(avutil, av_dict_set_int)                  \
    X(avutil, av_frame_alloc)                   \
    X(avutil, av_frame_free)                    \
    X(avutil, av_frame_get_buffer)              \
    X(avutil, av_frame_make_writable)           \
    X(avutil, av_free)                          \
    X(avutil, av_freep)                         \
    X(avutil, av_log_get_level)                 \
    X(avutil, av_log_set_level)                 \
    X(avutil, av_malloc)                        \
    X(avutil, av_rescale)                       \
    X(avutil, av_strdup)                        \
    X(avutil, av_strerror)                      \
    X(avcodec, av_packet_alloc)                 \
    X(avcodec, av_packet_free)                  \
    X(avcodec, av_packet_rescale_ts)            \
    X(avcodec, avcodec_alloc_context3)          \
    X(avcodec, avcodec_find_encoder_by_name)    \
    X(avcodec, avcodec_free_context)            \
    X(avcodec, avcodec_open2)                   \
    X(avcodec, avcodec_parameters_from_context) \
    X(avcodec, avcodec_receive_packet)          \
    X(avcodec, avcodec_send_frame)              \
    X(avformat, av_guess_format)                \
    X(avformat, av_interleaved_write_frame)     \
    X(avformat, av_write_trailer)               \
    X(avformat, avformat_alloc_output_context2) \
    X(avformat, avformat_free_context)          \
    X(avformat, avformat_new_stream)            \
    X(avformat, avformat_write_header)          \
    X(avformat, avio_alloc_context)             \
    X(avformat, avio_context_free)              \
    X(avformat, avio_flush)                     \
    X(avformat, avio_seek)

struct FFmpegLibrary {
#define TALMERIC_FFMPEG_POINTER(library, function) decltype(&::function) function = nullptr;
    TALMERIC_FFMPEG_FUNCTIONS(TALMERIC_FFMPEG_POINTER)
#undef TALMERIC_FFMPEG_POINTER

    // The libraries of the FFmpeg version this program was built against, opened once per
    // process; later calls wait for the first. Throws std::runtime_error naming the library
    // or function that could not be loaded (on every call).
    static const FFmpegLibrary& load();
};

// The loaded library; only for code that runs after a successful load().
inline const FFmpegLibrary& ffmpeg() {
    return FFmpegLibrary::load();
}

}  // namespace talmeric
