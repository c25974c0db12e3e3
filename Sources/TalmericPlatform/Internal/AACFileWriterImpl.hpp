#pragma once

// The inside of AACFileWriter, shared by AACFileWriter.cpp (queue, thread, status) and
// AACFileWriter+Encoding.cpp (FFmpeg). Not for use elsewhere.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TalmericPlatform/AACFileWriter.hpp"
#include "TalmericPlatform/Mutex.hpp"

struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace talmeric {

// Audio waiting in the queue: interleaved samples and the timeline frame of the first one.
struct QueuedAudio {
    std::int64_t firstFrame = 0;
    std::int64_t frameCount = 0;
    std::vector<float> samples;
};

struct AACFileWriter::Impl {
    // Prepares the encoder and the container (Encoding). Throws Error.
    Impl(std::filesystem::path path, const Settings& settings);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // --- Writing thread (AACFileWriter.cpp) ---

    // The writing thread's loop: encodes queued audio until a finish, cancel or shutdown.
    void run() TALMERIC_EXCLUDES(mutex);
    // Records the first failure: status `failed`, its text, and the queue dropped. Locked.
    void failLocked(std::string message) TALMERIC_REQUIRES(mutex);
    // Nothing queued or being encoded, or no longer writing.
    bool isIdleLocked() const TALMERIC_REQUIRES(mutex) {
        return (queue.empty() && !encoding) || status.load() != Status::writing;
    }

    // --- FFmpeg (AACFileWriter+Encoding.cpp); after `openFile`, writing thread only ---

    // Creates the file and writes the container header. The error text on failure.
    std::optional<std::string> openFile();
    // Encodes one queued buffer at its place on the timeline and writes what the encoder
    // returns. The error text on failure.
    std::optional<std::string> encode(const QueuedAudio& audio);
    // Drains the encoder, writes the trailer, flushes, syncs and closes the file.
    std::optional<std::string> finishFile();
    // Closes the file as it stands, without a trailer.
    void abandonFile() noexcept;

    // Fixed at construction.
    const std::filesystem::path path;
    const Settings settings;
    const std::int64_t maximumQueuedFrames;
    const std::uint32_t channelCount;

    // The hand-off between the client and the writing thread, guarded by `mutex`; every
    // change is announced on `changed`.
    mutable Mutex mutex;
    mutable ConditionVariable changed;
    std::deque<QueuedAudio> queue TALMERIC_GUARDED_BY(mutex);
    // In `queue` and in the item being encoded.
    std::int64_t queuedFrames TALMERIC_GUARDED_BY(mutex) = 0;
    // The thread works on an item taken from the queue.
    bool encoding TALMERIC_GUARDED_BY(mutex) = false;
    bool finishRequested TALMERIC_GUARDED_BY(mutex) = false;
    bool cancelRequested TALMERIC_GUARDED_BY(mutex) = false;
    // The AACFileWriter is being destroyed.
    bool shutdownRequested TALMERIC_GUARDED_BY(mutex) = false;
    bool fileOpen TALMERIC_GUARDED_BY(mutex) = false;
    FinishCompletion completion TALMERIC_GUARDED_BY(mutex);
    std::optional<std::string> errorMessage TALMERIC_GUARDED_BY(mutex);
    std::thread::id writingThreadID TALMERIC_GUARDED_BY(mutex);
    // Stored (release) under `mutex`; `status()` reads it (acquire) without the lock, so
    // that a client polling it never waits for the writing thread.
    std::atomic<Status> status{Status::unknown};
    // Started by `startWriting`, or by a finish of a writer that never started. Joined by
    // the destructor unless that runs on the thread itself.
    std::thread thread;

    // FFmpeg state: the client's until the thread starts, then the thread's alone.
    AVCodecContext* encoder = nullptr;
    AVFormatContext* muxer = nullptr;
    AVStream* stream = nullptr;
    AVIOContext* output = nullptr;
    AVFrame* frame = nullptr;  // the encoder frame being filled, planar
    AVPacket* packet = nullptr;
    int fileDescriptor = -1;
    int frameFill = 0;               // samples per channel already in `frame`
    std::int64_t timelineFrame = 0;  // timeline frame of the next sample for the encoder
    std::int64_t flushedBytes = 0;   // bytes of the file handed to the kernel
    std::string outputError;         // the text of the first failed write or seek

  private:
    void release() noexcept;
    std::optional<std::string> feed(const float* interleaved, std::int64_t frameCount);
    std::optional<std::string> sendFrame(bool final);
    std::optional<std::string> writePackets();
    std::optional<std::string> flushOutput();
    std::string describe(int averror) const;
};

}  // namespace talmeric
