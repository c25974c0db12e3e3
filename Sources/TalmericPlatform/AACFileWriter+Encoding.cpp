// The FFmpeg side of AACFileWriter, on the client's thread: encoder, container and their
// output, handed over to the writing thread; and the file, which only that thread touches.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "TalmericPlatform/Internal/AACFileWriterImpl.hpp"
#include "TalmericPlatform/Internal/FFmpegLibrary.hpp"

namespace talmeric {

namespace {

// The muxer writes through our own I/O context: its bytes go to the writing thread, whose
// writes keep their system error texts, flushing is under our control and the file can be
// synced before it is closed. A fragment (some 80 kB) leaves in one or two pieces.
constexpr int outputBufferSize = 64 * 1024;

std::string systemErrorText(int error) {
    return std::system_category().message(error);
}

std::string averrorText(int averror) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ffmpeg().av_strerror(averror, text, sizeof text);
    return text;
}

std::string describe(int averror) {
    return "cannot write the file: " + averrorText(averror);
}

// "512 bytes", "12 KiB", "3.5 MiB": free space as a user reads it.
std::string byteCountText(std::uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < (1u << 20)) {
        std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes >> 10));
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    }
    return text;
}

// What a failed write of the file tells the user.
std::string writeErrorText(int errorNumber) {
    if (errorNumber == ENOSPC) return "the disk is full";
    if (errorNumber == EDQUOT) return "the disk quota is used up";
    return "cannot write the file: " + systemErrorText(errorNumber);
}

// The folder a file goes into, as the user named it.
std::filesystem::path folderOf(const std::filesystem::path& path) {
    const auto folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

int handOverOutput(void* opaque, std::uint8_t* data, int size) {
    auto& impl = *static_cast<AACFileWriter::Impl*>(opaque);
    OutgoingBytes bytes{impl.outputPosition, std::vector<std::uint8_t>(data, data + size),
                        std::nullopt};
    impl.outputPosition += size;
    impl.outputSize = std::max(impl.outputSize, impl.outputPosition);
    impl.handOver(std::move(bytes));
    return size;
}

// The muxer's seeks move where its next bytes go; the file is only touched by the thread.
std::int64_t seekOutput(void* opaque, std::int64_t offset, int whence) {
    auto& impl = *static_cast<AACFileWriter::Impl*>(opaque);
    if (whence & AVSEEK_SIZE) return impl.outputSize;
    std::int64_t position = offset;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            break;
        case SEEK_CUR:
            position += impl.outputPosition;
            break;
        case SEEK_END:
            position += impl.outputSize;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (position < 0) return AVERROR(EINVAL);
    impl.outputPosition = position;
    return position;
}

}  // namespace

AACFileWriter::Impl::Impl(std::filesystem::path path_, const Settings& settings_)
    : path(std::move(path_)), settings(settings_), channelCount(settings_.channelCount) {
    try {
        FFmpegLibrary::load();
    } catch (const std::runtime_error& failure) {
        throw Error(failure.what());
    }
    // FFmpeg reports to stderr from level "info" on (encoder statistics, closing notes);
    // this program's console and tests want only its errors. Failures reach our callers
    // through the writer's status anyway.
    static std::once_flag quietLogging;
    std::call_once(quietLogging, [] {
        if (ffmpeg().av_log_get_level() > AV_LOG_ERROR) ffmpeg().av_log_set_level(AV_LOG_ERROR);
    });
    // The native encoder, by name: other AAC encoders may be installed under the same ID.
    const AVCodec* codec = ffmpeg().avcodec_find_encoder_by_name("aac");
    if (!codec) throw Error("FFmpeg has no AAC encoder");
    const AVOutputFormat* format = ffmpeg().av_guess_format("ipod", nullptr, nullptr);
    if (!format) throw Error("FFmpeg has no M4A muxer");

    try {
        encoder = ffmpeg().avcodec_alloc_context3(codec);
        frame = ffmpeg().av_frame_alloc();
        packet = ffmpeg().av_packet_alloc();
        if (!encoder || !frame || !packet) throw Error("cannot allocate the AAC encoder");

        const int sampleRate = static_cast<int>(settings.sampleRate);
        encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder->sample_rate = sampleRate;
        ffmpeg().av_channel_layout_default(&encoder->ch_layout, static_cast<int>(channelCount));
        encoder->bit_rate = settings.bitRate;
        encoder->profile = FF_PROFILE_AAC_LOW;
        encoder->time_base = AVRational{1, sampleRate};
        // The MPEG-4 container carries the decoder configuration in the sample description.
        if (format->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The fast coder: the default two-loop search costs twice the CPU (1.15 against 0.62 s
        // per minute of stereo on a 2-core machine) for no measurable gain at 128 kbit/s,
        // where the fast one even leaves less coding noise on tones and noise alike.
        AVDictionary* encoderOptions = nullptr;
        ffmpeg().av_dict_set(&encoderOptions, "aac_coder", "fast", 0);
        const int opened = ffmpeg().avcodec_open2(encoder, codec, &encoderOptions);
        ffmpeg().av_dict_free(&encoderOptions);
        if (opened < 0) throw Error("cannot open the AAC encoder: " + averrorText(opened));

        frame->format = encoder->sample_fmt;
        frame->sample_rate = sampleRate;
        frame->nb_samples = encoder->frame_size;
        ffmpeg().av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
        if (ffmpeg().av_frame_get_buffer(frame, 0) < 0)
            throw Error("cannot allocate the encoder frame");

        if (ffmpeg().avformat_alloc_output_context2(&muxer, format, nullptr, nullptr) < 0 ||
            !muxer) {
            throw Error("cannot allocate the M4A muxer");
        }
        stream = ffmpeg().avformat_new_stream(muxer, nullptr);
        if (!stream) throw Error("cannot allocate the audio track");
        stream->time_base = encoder->time_base;
        if (ffmpeg().avcodec_parameters_from_context(stream->codecpar, encoder) < 0) {
            throw Error("cannot describe the audio track");
        }
        // The muxer checks the name's extension; the file itself is opened by us.
        muxer->url = ffmpeg().av_strdup(path.c_str());
        // No flush after every packet: the file is flushed at fragment boundaries, by us
        // (see writePackets).
        muxer->flush_packets = 0;
    } catch (...) {
        release();
        throw;
    }
}

AACFileWriter::Impl::~Impl() {
    release();
}

void AACFileWriter::Impl::release() noexcept {
    abandonFile();
    if (output) {
        // Whatever is still buffered is dropped with the context; complete fragments went to
        // the file.
        ffmpeg().av_freep(&output->buffer);
        ffmpeg().avio_context_free(&output);
    }
    if (muxer) muxer->pb = nullptr;
    if (muxer) ffmpeg().avformat_free_context(muxer);
    muxer = nullptr;
    stream = nullptr;
    ffmpeg().av_packet_free(&packet);
    ffmpeg().av_frame_free(&frame);
    ffmpeg().avcodec_free_context(&encoder);
}

std::optional<std::string> AACFileWriter::Impl::checkFreeSpace() const {
    struct statvfs disk {};
    // A file system that cannot say is not taken for a full one; the writes will tell.
    if (::statvfs(folderOf(path).c_str(), &disk) != 0) return std::nullopt;
    const std::uint64_t freeBytes =
        static_cast<std::uint64_t>(disk.f_bavail) * static_cast<std::uint64_t>(disk.f_frsize);
    if (freeBytes >= static_cast<std::uint64_t>(settings.minimumFreeBytes)) return std::nullopt;
    return "the disk is full: " + byteCountText(freeBytes) + " free in " + folderOf(path).string() +
           ", and a recording needs at least " +
           byteCountText(static_cast<std::uint64_t>(settings.minimumFreeBytes));
}

std::optional<std::string> AACFileWriter::Impl::openClaimedFile() {
    // No O_CREAT: the file must be the one that is there, and no link is followed to another.
    fileDescriptor = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fileDescriptor < 0) return "cannot create the file: " + systemErrorText(EEXIST);
    struct stat status {};
    // Anything but an empty file of ours may be an earlier recording, or someone else's.
    if (::fstat(fileDescriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0 ||
        status.st_uid != ::geteuid()) {
        return "cannot create the file: " + systemErrorText(EEXIST);
    }
    // Whoever made it empty may have given it a wider mode; nothing has been in it yet.
    if (::fchmod(fileDescriptor, 0600) != 0) {
        return "cannot make the file private: " + systemErrorText(errno);
    }
    return std::nullopt;
}

std::optional<std::string> AACFileWriter::Impl::openFile() {
    if (auto full = checkFreeSpace()) return full;
    // Never replace an existing file: it may be an earlier recording.
    fileDescriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool made = fileDescriptor >= 0;
    if (!made) {
        if (errno != EEXIST) return "cannot create the file: " + systemErrorText(errno);
        if (auto error = openClaimedFile()) return error;
    }
    auto error = startOutput();
    // A file made for a writer that cannot start would be an empty one left behind.
    if (error && made) ::unlink(path.c_str());
    return error;
}

std::optional<std::string> AACFileWriter::Impl::startOutput() {
    // Held while the file is open, so that a second writer given the same (still empty)
    // file is refused rather than writing into it too.
    if (::flock(fileDescriptor, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? "cannot create the file: another recording writes to it"
                                    : "cannot lock the file: " + systemErrorText(errno);
    }

    auto* buffer = static_cast<unsigned char*>(ffmpeg().av_malloc(outputBufferSize));
    output = buffer ? ffmpeg().avio_alloc_context(buffer, outputBufferSize, 1, this, nullptr,
                                                  handOverOutput, seekOutput)
                    : nullptr;
    if (!output) {
        ffmpeg().av_free(buffer);
        return "cannot allocate the file output";
    }
    muxer->pb = output;

    // empty_moov with delay_moov: the movie header is written with the first fragment, when
    // the first packet's time is known, so that an edit list trims the encoder's priming
    // samples. frag_duration (microseconds) cuts the fragments; keyframe cutting would never
    // fire for audio.
    const std::int64_t fragmentMicroseconds = ffmpeg().av_rescale(
        settings.fragmentInterval.value, 1'000'000, settings.fragmentInterval.timescale);
    AVDictionary* options = nullptr;
    ffmpeg().av_dict_set(&options, "movflags", "empty_moov+delay_moov+default_base_moof", 0);
    ffmpeg().av_dict_set_int(&options, "frag_duration", fragmentMicroseconds, 0);
    const int result = ffmpeg().avformat_write_header(muxer, &options);
    const AVDictionaryEntry* unused =
        ffmpeg().av_dict_get(options, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    const std::string unusedName = unused ? unused->key : "";
    ffmpeg().av_dict_free(&options);
    if (result < 0) return describe(result);
    if (!unusedName.empty()) return "the M4A muxer does not take the option " + unusedName;
    return flushOutput();
}

std::optional<std::string> AACFileWriter::Impl::encode(std::span<const float> interleaved,
                                                       std::int64_t firstFrame,
                                                       std::int64_t frameCount) {
    const float* samples = interleaved.data();
    if (firstFrame > timelineFrame) {
        // A gap in the presentation times: silence keeps later audio at its time.
        if (auto error = feed(nullptr, firstFrame - timelineFrame)) return error;
    } else if (firstFrame < timelineFrame) {
        // Audio for frames already written cannot go back in time.
        const std::int64_t skipped = std::min(frameCount, timelineFrame - firstFrame);
        samples += skipped * channelCount;
        frameCount -= skipped;
    }
    return feed(samples, frameCount);
}

std::optional<std::string> AACFileWriter::Impl::encodeEnd() {
    if (auto error = sendFrame(true)) return error;
    if (const int result = ffmpeg().av_write_trailer(muxer); result < 0) return describe(result);
    if (auto error = flushOutput()) return error;
    markWholeFragments(timelineFrame);
    return std::nullopt;
}

void AACFileWriter::Impl::markWholeFragments(std::int64_t frame) {
    handOver(
        OutgoingBytes{outputSize,
                      {},
                      static_cast<double>(std::max<std::int64_t>(frame, 0)) / settings.sampleRate});
}

std::optional<std::string> AACFileWriter::Impl::feed(const float* interleaved,
                                                     std::int64_t frameCount) {
    while (frameCount > 0) {
        if (frameFill == 0) {
            // The encoder may still hold a reference to the previous frame's buffers.
            frame->nb_samples = encoder->frame_size;
            if (const int result = ffmpeg().av_frame_make_writable(frame); result < 0) {
                return describe(result);
            }
        }
        const int count =
            static_cast<int>(std::min<std::int64_t>(frameCount, encoder->frame_size - frameFill));
        for (std::uint32_t channel = 0; channel < channelCount; ++channel) {
            float* destination = reinterpret_cast<float*>(frame->data[channel]) + frameFill;
            if (interleaved) {
                for (int i = 0; i < count; ++i) {
                    destination[i] =
                        interleaved[static_cast<std::size_t>(i) * channelCount + channel];
                }
            } else {
                std::fill_n(destination, count, 0.0f);
            }
        }
        if (interleaved) interleaved += static_cast<std::size_t>(count) * channelCount;
        frameFill += count;
        timelineFrame += count;
        frameCount -= count;
        if (frameFill == encoder->frame_size) {
            if (auto error = sendFrame(false)) return error;
        }
    }
    return std::nullopt;
}

std::optional<std::string> AACFileWriter::Impl::sendFrame(bool final) {
    if (frameFill > 0) {
        // A shorter last frame is fine for encoders that say so; otherwise it is padded with
        // silence, which lengthens the decoded file by less than one frame.
        const bool shortFrameAllowed = encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
        const int paddedFrames = final && !shortFrameAllowed ? encoder->frame_size - frameFill : 0;
        for (std::uint32_t channel = 0; channel < channelCount && paddedFrames > 0; ++channel) {
            std::fill_n(reinterpret_cast<float*>(frame->data[channel]) + frameFill, paddedFrames,
                        0.0f);
        }
        frame->nb_samples = frameFill + paddedFrames;
        frame->pts = timelineFrame - frameFill;
        frameFill = 0;
        if (const int result = ffmpeg().avcodec_send_frame(encoder, frame); result < 0) {
            return "AAC encoding failed: " + averrorText(result);
        }
        if (auto error = writePackets()) return error;
    }
    if (final) {
        if (const int result = ffmpeg().avcodec_send_frame(encoder, nullptr); result < 0) {
            return "AAC encoding failed: " + averrorText(result);
        }
        return writePackets();
    }
    return std::nullopt;
}

std::optional<std::string> AACFileWriter::Impl::writePackets() {
    while (true) {
        const int received = ffmpeg().avcodec_receive_packet(encoder, packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return std::nullopt;
        if (received < 0) return "AAC encoding failed: " + averrorText(received);
        // The packet's first frame on the file's timeline: the encoder's priming makes the
        // first packets start before 0, which the edit list trims.
        const std::int64_t packetFrame = packet->pts;
        ffmpeg().av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        const std::int64_t positionBefore = ffmpeg().avio_seek(output, 0, SEEK_CUR);
        // The muxer takes the packet's data and leaves the packet blank.
        if (const int result = ffmpeg().av_interleaved_write_frame(muxer, packet); result < 0) {
            return describe(result);
        }
        // The muxer keeps a fragment's samples to itself and writes a whole fragment to the
        // output when it cuts one, which is the only time it writes: the moment to send it to
        // the file, so that a crash cannot lose it in the I/O buffer. (FFmpeg 5.1's muxer
        // flushes there itself; this does not depend on it.) Output is buffered where the
        // context's position has moved past the bytes handed over.
        const std::int64_t positionAfter = ffmpeg().avio_seek(output, 0, SEEK_CUR);
        if (positionAfter != outputPosition) {
            if (auto error = flushOutput()) return error;
        }
        // It cuts before the packet that would make the fragment too long: the file then
        // holds whole fragments up to this packet's first frame.
        if (positionAfter != positionBefore) markWholeFragments(packetFrame);
    }
}

std::optional<std::string> AACFileWriter::Impl::flushOutput() {
    ffmpeg().avio_flush(output);
    if (output->error < 0) return describe(output->error);
    return std::nullopt;
}

std::optional<std::string> AACFileWriter::Impl::writeEntry(const OutgoingBytes& entry) {
    if (const auto errorNumber = writeOut(entry)) return writeFailure(*errorNumber);
    if (entry.wholeSeconds) {
        wholeByteCount = entry.offset;
        wholeSeconds = *entry.wholeSeconds;
    }
    return std::nullopt;
}

std::optional<int> AACFileWriter::Impl::writeOut(const OutgoingBytes& bytes) const {
    std::size_t written = 0;
    while (written < bytes.bytes.size()) {
        const ssize_t result =
            ::pwrite(fileDescriptor, bytes.bytes.data() + written, bytes.bytes.size() - written,
                     static_cast<off_t>(bytes.offset + static_cast<std::int64_t>(written)));
        if (result < 0 && errno == EINTR) continue;
        // A short write that makes no progress (a full disk) reports as ENOSPC.
        if (result <= 0) return result < 0 ? errno : ENOSPC;
        written += static_cast<std::size_t>(result);
    }
    return std::nullopt;
}

std::string AACFileWriter::Impl::writeFailure(int errorNumber) {
    const std::string what = writeErrorText(errorNumber);
    // A fragment cut short would only puzzle a player, and cutting it frees its space.
    if (::ftruncate(fileDescriptor, static_cast<off_t>(wholeByteCount)) != 0) {
        return what + ": " + path.string() + " ends in a partly written fragment";
    }
    if (wholeByteCount == 0) {
        // Nothing of the recording reached the disk: no empty file is left behind.
        ::unlink(path.c_str());
        return what + ": nothing could be written to " + path.string() + ", which is removed";
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", wholeSeconds);
    return what + ": " + path.string() + " holds the first " + seconds + " s";
}

std::optional<std::string> AACFileWriter::Impl::closeFile() {
    if (fsync(fileDescriptor) != 0) {
        return "cannot flush the file to the disk: " + systemErrorText(errno);
    }
    const int descriptor = fileDescriptor;
    fileDescriptor = -1;
    if (::close(descriptor) != 0) return "cannot close the file: " + systemErrorText(errno);
    return std::nullopt;
}

void AACFileWriter::Impl::abandonFile() noexcept {
    if (fileDescriptor >= 0) ::close(fileDescriptor);
    fileDescriptor = -1;
}

}  // namespace talmeric
