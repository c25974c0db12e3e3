#pragma once

// The inside of AACFileWriter, shared by AACFileWriter.cpp (hand-off, thread, status) and
// AACFileWriter+Encoding.cpp (FFmpeg and the file). Not for use elsewhere.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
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

// Bytes of the file on their way to the disk: where they go, and what they are. An entry
// without bytes that carries `wholeSeconds` marks a point where everything before `offset`
// is whole fragments holding that many seconds of audio.
struct OutgoingBytes {
    std::int64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    std::optional<double> wholeSeconds;
};

struct AACFileWriter::Impl {
    // Prepares the encoder and the container (Encoding). Throws Error.
    Impl(std::filesystem::path path, const Settings& settings);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // --- Writing thread (AACFileWriter.cpp) ---

    // The writing thread's loop: writes what the client hands over until a finish, cancel or
    // shutdown.
    void run() TALMERIC_EXCLUDES(mutex);
    // Records the first failure: status `failed`, its text, and what waits for the disk
    // dropped. Locked.
    void failLocked(std::string message) TALMERIC_REQUIRES(mutex);
    // Nothing waits for the disk or is being written, or no longer writing.
    bool isIdleLocked() const TALMERIC_REQUIRES(mutex) {
        return (outgoing.empty() && !fileBusy) || status.load() != Status::writing;
    }
    // Queues bytes the muxer wrote for the writing thread (client thread, inside FFmpeg).
    void handOver(OutgoingBytes bytes) TALMERIC_EXCLUDES(mutex);
    // Writes one entry of `outgoing` and notes the whole-fragment marks; the error text on
    // failure, after the file has been cut back to its whole fragments (writing thread).
    std::optional<std::string> writeEntry(const OutgoingBytes& entry);

    // --- FFmpeg (AACFileWriter+Encoding.cpp); the client's thread ---

    // Creates the file and has the container header written. The error text on failure.
    std::optional<std::string> openFile();
    // Encodes one buffer of interleaved audio at its place on the timeline; the muxer's
    // output goes to `handOver`. The error text on failure.
    std::optional<std::string> encode(std::span<const float> interleaved, std::int64_t firstFrame,
                                      std::int64_t frameCount);
    // Drains the encoder and has the trailer written.
    std::optional<std::string> encodeEnd();

    // --- The file (AACFileWriter+Encoding.cpp); the writing thread once it runs ---

    // The error number of a write that failed.
    std::optional<int> writeOut(const OutgoingBytes& bytes) const;
    // Cuts the file back to its whole fragments after a failed write and says what failed
    // and what the file holds.
    std::string writeFailure(int errorNumber);
    // Syncs and closes the file.
    std::optional<std::string> closeFile();
    // Closes the file as it stands.
    void abandonFile() noexcept;

    // Fixed at construction.
    const std::filesystem::path path;
    const Settings settings;
    const std::uint32_t channelCount;

    // The hand-off between the client and the writing thread, guarded by `mutex`; every
    // change is announced on `changed`.
    mutable Mutex mutex;
    mutable ConditionVariable changed;
    std::deque<OutgoingBytes> outgoing TALMERIC_GUARDED_BY(mutex);
    // In `outgoing` and in the bytes being written.
    std::int64_t outgoingByteCount TALMERIC_GUARDED_BY(mutex) = 0;
    // The thread writes bytes taken from `outgoing`, or closes the file.
    bool fileBusy TALMERIC_GUARDED_BY(mutex) = false;
    bool writesHeldForTesting TALMERIC_GUARDED_BY(mutex) = false;
    // Set once the end of the stream has been handed over.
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

    // FFmpeg state: the client's alone.
    AVCodecContext* encoder = nullptr;
    AVFormatContext* muxer = nullptr;
    AVStream* stream = nullptr;
    AVIOContext* output = nullptr;
    AVFrame* frame = nullptr;  // the encoder frame being filled, planar
    AVPacket* packet = nullptr;
    int frameFill = 0;               // samples per channel already in `frame`
    std::int64_t timelineFrame = 0;  // timeline frame of the next sample for the encoder
    // Where the next bytes handed over go, and how long the file is, as the muxer sees it.
    std::int64_t outputPosition = 0;
    std::int64_t outputSize = 0;

    // The file: opened by the client in `openFile`, then the writing thread's alone.
    int fileDescriptor = -1;
    // How much of the file is whole fragments, and how many seconds they hold: the writing
    // thread's alone.
    std::int64_t wholeByteCount = 0;
    double wholeSeconds = 0;

  private:
    void release() noexcept;
    std::optional<std::string> feed(const float* interleaved, std::int64_t frameCount);
    std::optional<std::string> sendFrame(bool final);
    std::optional<std::string> writePackets();
    std::optional<std::string> flushOutput();
    // Tells the writing thread that the file so far is whole fragments up to `frame`.
    void markWholeFragments(std::int64_t frame);
    // Opens the existing empty file claimed for this recording; the error text otherwise.
    std::optional<std::string> openClaimedFile();
    // Locks the open file and has the container header written.
    std::optional<std::string> startOutput();
    std::optional<std::string> checkFreeSpace() const;
};

}  // namespace talmeric
