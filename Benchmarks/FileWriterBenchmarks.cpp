// Encode-and-write throughput of the AAC file writer, against FFmpeg encoding the same audio
// by itself.
//
// Method: each iteration writes 60 s of stereo audio (two tones and a little noise) to a new
// .m4a in a temporary folder twice: once through AACFileWriter (appending 4096-frame
// buffers as fast as it is ready, timed from startWriting to the finish completion, which
// includes the fsync) and once with libavcodec's `aac` encoder and the same fragmented M4A
// muxer settings driven directly on the calling thread, followed by the same fsync. The
// benchmark's time is the writer's; the counters give both speeds in multiples of real
// time and the writer's time relative to FFmpeg's (1.0 = no overhead of its own).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "TalmericPlatform/AACFileWriter.hpp"
#include "TalmericPlatform/Semaphore.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace talmeric {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int sampleRate = 48000;
constexpr double audioSeconds = 60;
constexpr std::int64_t bufferFrames = 4096;

std::vector<float> stereoAudio() {
    const auto frames = static_cast<std::size_t>(audioSeconds * sampleRate);
    std::vector<float> samples(frames * 2);
    std::mt19937 generator(3);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (std::size_t i = 0; i < frames; ++i) {
        const double time = static_cast<double>(i) / sampleRate;
        samples[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * time)) +
                         noise(generator);
        samples[2 * i + 1] =
            static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1250 * time)) +
            noise(generator);
    }
    return samples;
}

std::filesystem::path scratchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "talmeric-bench-XXXXXX").string();
    return mkdtemp(pattern.data());
}

double writeWithAACFileWriter(const std::vector<float>& samples,
                              const std::filesystem::path& path) {
    const auto format = AudioFormat::makeFloat(sampleRate, 2, true);
    const auto totalFrames = static_cast<std::int64_t>(samples.size() / 2);
    const auto start = Clock::now();
    AACFileWriter writer(path, AACFileWriter::Settings{});
    if (!writer.startWriting()) return -1;
    for (std::int64_t frame = 0; frame < totalFrames; frame += bufferFrames) {
        const std::int64_t count = std::min(bufferFrames, totalFrames - frame);
        std::unique_ptr<SampleBuffer> buffer;
        SampleBuffer::create(*format, count, MediaTime{frame, sampleRate}, MediaTime{1, sampleRate},
                             buffer);
        const AudioBuffer data{2, static_cast<std::uint32_t>(count * 2 * sizeof(float)),
                               const_cast<float*>(samples.data() + frame * 2)};
        buffer->setData(std::span(&data, 1));
        // Polled the way the stereo writer retries a busy backend, without spinning.
        while (!writer.isReadyForMoreMediaData()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!writer.append(*buffer)) return -1;
    }
    Semaphore done;
    bool completed = false;
    writer.finishWriting([&](AACFileWriter::Status status, const std::optional<std::string>&) {
        completed = status == AACFileWriter::Status::completed;
        done.signal();
    });
    done.wait();
    const auto end = Clock::now();
    return completed ? std::chrono::duration<double>(end - start).count() : -1;
}

// The reference: libavcodec's aac encoder and the M4A muxer, used the plain way.
double writeWithFFmpegAlone(const std::vector<float>& samples, const std::filesystem::path& path) {
    const auto start = Clock::now();
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = sampleRate;
    av_channel_layout_default(&encoder->ch_layout, 2);
    encoder->bit_rate = 128000;
    encoder->time_base = AVRational{1, sampleRate};
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVFormatContext* muxer = nullptr;
    avformat_alloc_output_context2(&muxer, nullptr, "ipod", path.c_str());
    if (avcodec_open2(encoder, codec, nullptr) < 0 || !muxer) return -1;
    AVStream* stream = avformat_new_stream(muxer, nullptr);
    stream->time_base = encoder->time_base;
    avcodec_parameters_from_context(stream->codecpar, encoder);
    if (avio_open(&muxer->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return -1;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "empty_moov+delay_moov+default_base_moof", 0);
    av_dict_set(&options, "frag_duration", "5000000", 0);
    if (avformat_write_header(muxer, &options) < 0) return -1;
    av_dict_free(&options);

    AVFrame* frame = av_frame_alloc();
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = encoder->frame_size;
    av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    const auto drain = [&] {
        while (avcodec_receive_packet(encoder, packet) == 0) {
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = 0;
            av_interleaved_write_frame(muxer, packet);
        }
    };
    const auto totalFrames = static_cast<std::int64_t>(samples.size() / 2);
    for (std::int64_t first = 0; first < totalFrames; first += encoder->frame_size) {
        const int count =
            static_cast<int>(std::min<std::int64_t>(encoder->frame_size, totalFrames - first));
        av_frame_make_writable(frame);
        frame->nb_samples = count;
        auto* left = reinterpret_cast<float*>(frame->data[0]);
        auto* right = reinterpret_cast<float*>(frame->data[1]);
        for (int i = 0; i < count; ++i) {
            left[i] = samples[static_cast<std::size_t>(first + i) * 2];
            right[i] = samples[static_cast<std::size_t>(first + i) * 2 + 1];
        }
        frame->pts = first;
        avcodec_send_frame(encoder, frame);
        drain();
    }
    avcodec_send_frame(encoder, nullptr);
    drain();
    av_write_trailer(muxer);
    avio_flush(muxer->pb);
    // The writer syncs its file before it reports completion; so does the reference.
    const int descriptor = ::open(path.c_str(), O_WRONLY);
    fsync(descriptor);
    ::close(descriptor);
    avio_closep(&muxer->pb);
    const auto end = Clock::now();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avformat_free_context(muxer);
    avcodec_free_context(&encoder);
    return std::chrono::duration<double>(end - start).count();
}

void BM_WriteSixtySecondsOfStereoAAC(benchmark::State& state) {
    const auto samples = stereoAudio();
    const auto folder = scratchFolder();
    double writerSeconds = 0;
    double referenceSeconds = 0;
    int run = 0;
    for (auto _ : state) {
        const auto writerPath = folder / ("writer-" + std::to_string(run) + ".m4a");
        const auto referencePath = folder / ("reference-" + std::to_string(run) + ".m4a");
        ++run;
        const double writer = writeWithAACFileWriter(samples, writerPath);
        const double reference = writeWithFFmpegAlone(samples, referencePath);
        if (writer < 0 || reference < 0) {
            state.SkipWithError("writing failed");
            break;
        }
        state.SetIterationTime(writer);
        writerSeconds += writer;
        referenceSeconds += reference;
        std::filesystem::remove(writerPath);
        std::filesystem::remove(referencePath);
    }
    std::filesystem::remove_all(folder);
    if (run == 0 || writerSeconds <= 0 || referenceSeconds <= 0) return;
    state.counters["writer_x_realtime"] = audioSeconds * run / writerSeconds;
    state.counters["ffmpeg_x_realtime"] = audioSeconds * run / referenceSeconds;
    state.counters["writer_time_vs_ffmpeg"] = writerSeconds / referenceSeconds;
}
BENCHMARK(BM_WriteSixtySecondsOfStereoAAC)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace talmeric
