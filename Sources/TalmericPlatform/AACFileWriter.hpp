#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TalmericPlatform/MediaTime.hpp"
#include "TalmericPlatform/SampleBuffer.hpp"

namespace talmeric {

// Writes one AAC-LC audio track into a fragmented MPEG-4 audio file (.m4a). Audio is encoded
// on the caller's thread as it is appended, and the file is written on a thread of its own,
// so that `append` never waits for the disk: what the disk has not taken yet waits in memory,
// encoded (16 kB a second at 128 kbit/s), up to `maximumQueuedBytes`.
//
// Why the caller encodes: a recorder appends a buffer every few milliseconds, and a thread
// woken for each of them costs more than the encoding itself, most of all on a virtual
// machine, where every wake-up also finds the encoder's state gone cold. The file-writing
// thread wakes only when the muxer has a fragment (or a header, or the trailer) to write.
//
// The file is cut into a movie fragment every `fragmentInterval`, and every fragment goes
// to the kernel as soon as it is complete: if the process dies, the file still decodes up
// to the last complete fragment. A write the disk refuses (a full disk) cuts the file back
// to its last complete fragment, so that it ends in a whole one, and the failure says how
// much of the recording the file holds.
//
// The file is its owner's alone (mode 0600): it holds a conversation. The encoder's priming samples
// are trimmed by an edit list, so that presentation time 0 is the first sample appended.
//
// The first writer made lowers FFmpeg's process-wide log level to errors, so that encoder
// statistics do not reach the console.
//
// Threads: every call comes from one client thread (or serial queue) at a time, which also
// runs the encoder. `status`, `errorMessage` and `isReadyForMoreMediaData` may be read there
// while the writing thread changes them. The finish completion runs on the writing thread.
class AACFileWriter {
  public:
    enum class Status { unknown, writing, completed, failed, cancelled };

    struct Settings {
        double sampleRate = 48000;
        std::uint32_t channelCount = 2;
        std::int64_t bitRate = 128000;  // bits per second
        // Cut a fragment at least this often; must be a valid, positive time.
        MediaTime fragmentInterval{3000, 600};
        // Encoded bytes that may wait for the disk before the writer reports that it is not
        // ready: by default 8 MiB, over eight minutes at 128 kbit/s, so that a disk that
        // stalls for minutes costs no audio.
        std::int64_t maximumQueuedBytes = 8 << 20;
        // Space the disk must have free for the writer to start: by default 1 MiB, a minute
        // at 128 kbit/s. Less fails the start at once, instead of a recording that would
        // fail at its first fragment.
        std::int64_t minimumFreeBytes = 1 << 20;
    };

    // A writer that cannot be made: settings it cannot encode, or no usable AAC encoder.
    class Error : public std::exception {
      public:
        explicit Error(std::string description) : description_(std::move(description)) {}
        const std::string& description() const noexcept { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

      private:
        std::string description_;
    };

    // Why a writer with `settings` cannot be made, or absent when it can: the rate must be
    // one of the AAC sampling rates, 1 or 2 channels, a positive bit rate, a positive
    // fragment interval and queue bound, and a free-space minimum that is not negative.
    static std::optional<std::string> settingsProblem(const Settings& settings);

    // Prepares the encoder and the container for `path`; the file itself is made by
    // `startWriting`. Throws `Error`.
    AACFileWriter(std::filesystem::path path, const Settings& settings);
    // A writer still writing is cancelled (see `cancelWriting`); a finish in progress is
    // waited for, so that its completion still runs.
    ~AACFileWriter();
    AACFileWriter(const AACFileWriter&) = delete;
    AACFileWriter& operator=(const AACFileWriter&) = delete;

    const std::filesystem::path& path() const noexcept;
    const Settings& settings() const noexcept;

    // Creates the file and writes its header, then starts the writing thread. A file that
    // already holds anything is never written to; an empty regular file of this user's is
    // taken as it is (a name the caller claimed for this recording), but only by one
    // writer at a time. False when the writer was not `unknown`, the disk has less than
    // `minimumFreeBytes` free ("the disk is full: …"; no file is made) or the file could not
    // be made; the status is then `failed` with the reason in `errorMessage`.
    bool startWriting();

    Status status() const noexcept;
    // The reason for a `failed` status; absent otherwise.
    std::optional<std::string> errorMessage() const;

    // Whether `append` takes a buffer now: writing, not finishing, and the queue for the
    // disk not full.
    bool isReadyForMoreMediaData() const;
    // Encodes interleaved float audio in the writer's format. Presentation times count from
    // the file's start; a buffer that starts after the end of the previous one leaves
    // silence in between, and audio before that end is dropped. False when the buffer was
    // refused: not writing, finishing, queue full, a buffer of another format, without data
    // or without a valid presentation time, or an encoder that failed on it (the status is
    // then `failed`).
    bool append(const SampleBuffer& sampleBuffer);

    // Stops writing: what waits for the disk is dropped and the file is closed as it stands
    // (complete fragments stay decodable; the file is kept). The status becomes `cancelled`
    // unless the writer had already completed or failed. Waits until the file is closed,
    // except when called on the writing thread.
    void cancelWriting();

    // Ends the stream, writes what waits for the disk and closes the file (flushed to the
    // disk), then calls `completion` on the writing thread with the final status and, for
    // `failed`, the reason. Call at most once; a writer that is not writing completes at
    // once with its present status.
    using FinishCompletion =
        std::function<void(Status status, const std::optional<std::string>& errorMessage)>;
    void finishWriting(FinishCompletion completion);

    // Waits until everything the muxer has handed over so far is in the file, or the writer
    // stopped writing. False when `timeout` passed first.
    bool waitUntilIdleForTesting(std::chrono::milliseconds timeout) const;
    // While held, the writing thread leaves the file alone, as a disk that stalls would.
    void holdFileWritesForTesting(bool held);

    struct Impl;  // FFmpeg and the writing thread; see Internal/AACFileWriterImpl.hpp

  private:
    std::shared_ptr<Impl> impl_;
};

std::string_view rawValue(AACFileWriter::Status status) noexcept;

}  // namespace talmeric
