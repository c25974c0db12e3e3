#include "TalmericPlatform/AACFileWriter.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "TalmericPlatform/Assert.hpp"
#include "TalmericPlatform/Internal/AACFileWriterImpl.hpp"

namespace talmeric {

namespace {

// Rates are compared for exact equality, which works because these whole numbers have exact double
// values; 44100.5 is refused, not rounded.
constexpr std::array<double, 13> aacSampleRates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

std::string_view rawValue(AACFileWriter::Status status) noexcept {
    switch (status) {
        case AACFileWriter::Status::unknown:
            return "unknown";
        case AACFileWriter::Status::writing:
            return "writing";
        case AACFileWriter::Status::completed:
            return "completed";
        case AACFileWriter::Status::failed:
            return "failed";
        case AACFileWriter::Status::cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return "invalid";
}

std::optional<std::string> AACFileWriter::settingsProblem(const Settings& settings) {
    if (std::find(aacSampleRates.begin(), aacSampleRates.end(), settings.sampleRate) ==
        aacSampleRates.end()) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", settings.sampleRate);
        return std::string("AAC cannot encode at ") + rate + " Hz";
    }
    if (settings.channelCount < 1 || settings.channelCount > 2) {
        return "the AAC writer takes 1 or 2 channels, not " + std::to_string(settings.channelCount);
    }
    if (settings.bitRate <= 0) return "the bit rate must be positive";
    if (!settings.fragmentInterval.isValid() || settings.fragmentInterval.value <= 0) {
        return "the fragment interval must be a positive time";
    }
    if (settings.maximumQueuedBytes <= 0) return "the queue bound must be positive";
    if (settings.minimumFreeBytes < 0) return "the free-space minimum must not be negative";
    return std::nullopt;
}

AACFileWriter::AACFileWriter(std::filesystem::path path, const Settings& settings) {
    // Checked before the state is built, because its constructor turns the rate and the queue
    // bound into integers without checking them again.
    if (auto problem = settingsProblem(settings)) throw Error(*problem);
    impl_ = std::make_shared<Impl>(std::move(path), settings);
}

AACFileWriter::~AACFileWriter() {
    Impl& impl = *impl_;
    bool onWritingThread = false;
    {
        MutexLock lock(impl.mutex);
        impl.shutdownRequested = true;
        // With a finish pending the status stays as it is, so the loop still completes the file
        // and the join below waits for that.
        if (impl.status.load() == Status::writing && !impl.finishRequested) {
            impl.status.store(Status::cancelled, std::memory_order_release);
        }
        // Read under the lock because the loop stores its ID under it. A thread cannot join
        // itself, so the answer decides between detach and join.
        onWritingThread = impl.writingThreadID == std::this_thread::get_id();
    }
    impl.changed.notifyAll();
    if (!impl.thread.joinable()) return;
    // Destroyed from its own completion: the thread holds the state and ends by itself.
    if (onWritingThread) {
        impl.thread.detach();
    } else {
        impl.thread.join();
    }
}

const std::filesystem::path& AACFileWriter::path() const noexcept {
    return impl_->path;
}
const AACFileWriter::Settings& AACFileWriter::settings() const noexcept {
    return impl_->settings;
}

bool AACFileWriter::startWriting() {
    Impl& impl = *impl_;
    if (impl.status.load() != Status::unknown) return false;
    {
        // Set before the header is written, so that the muxer's first bytes are handed over.
        MutexLock lock(impl.mutex);
        impl.fileOpen = true;
        impl.status.store(Status::writing, std::memory_order_release);
    }
    if (auto error = impl.openFile()) {
        MutexLock lock(impl.mutex);
        impl.fileOpen = false;
        impl.failLocked(std::move(*error));
        impl.abandonFile();
        return false;
    }
    // The thread is made under the lock, which it takes first, so that it sees `thread`
    // assigned (a completion may destroy the writer, and with it read `thread`).
    MutexLock lock(impl.mutex);
    impl.thread = std::thread([self = impl_] { self->run(); });
    return true;
}

AACFileWriter::Status AACFileWriter::status() const noexcept {
    return impl_->status.load(std::memory_order_acquire);
}

std::optional<std::string> AACFileWriter::errorMessage() const {
    MutexLock lock(impl_->mutex);
    if (impl_->status.load() != Status::failed) return std::nullopt;
    return impl_->errorMessage;
}

bool AACFileWriter::isReadyForMoreMediaData() const {
    const Impl& impl = *impl_;
    MutexLock lock(impl.mutex);
    return impl.status.load() == Status::writing && !impl.finishRequested &&
           impl.outgoingByteCount < impl.settings.maximumQueuedBytes;
}

bool AACFileWriter::append(const SampleBuffer& sampleBuffer) {
    Impl& impl = *impl_;
    const AudioFormat& format = sampleBuffer.format();
    if (format.commonFormat() != CommonFormat::float32 || !format.isInterleaved() ||
        format.channelCount() != impl.channelCount ||
        format.sampleRate() != impl.settings.sampleRate) {
        return false;
    }
    const MediaTime time = sampleBuffer.presentationTime();
    if (!sampleBuffer.hasData() || !time.isValid()) return false;
    // A buffer is taken whenever the queue is below its bound, even if it then ends a little
    // above it: a client that saw "ready" must not be refused.
    if (!isReadyForMoreMediaData()) return false;

    const std::int64_t firstFrame = time.timescale == impl.settings.sampleRate
                                        ? time.value
                                        : std::llround(static_cast<double>(time.value) *
                                                       impl.settings.sampleRate / time.timescale);
    if (auto error = impl.encode(sampleBuffer.samples(), firstFrame, sampleBuffer.sampleCount())) {
        MutexLock lock(impl.mutex);
        impl.failLocked(std::move(*error));
        return false;
    }
    return true;
}

void AACFileWriter::cancelWriting() {
    Impl& impl = *impl_;
    MutexLock lock(impl.mutex);
    const Status status = impl.status.load();
    // A finish in progress is not interrupted; completed and failed writers stay so.
    if (impl.finishRequested || (status != Status::writing && status != Status::unknown)) return;
    impl.cancelRequested = true;
    impl.status.store(Status::cancelled, std::memory_order_release);
    impl.changed.notifyAll();
    // The writing thread must not wait here, as it is the one that clears fileOpen. For a writer
    // that never started, fileOpen is already false and the wait below ends at once.
    if (impl.writingThreadID == std::this_thread::get_id()) return;
    while (impl.fileOpen) impl.changed.wait(impl.mutex);
}

void AACFileWriter::finishWriting(FinishCompletion completion) {
    Impl& impl = *impl_;
    // The end of the stream is encoded first, so that the thread finds all of the file
    // handed over once it sees the request.
    std::optional<std::string> error;
    if (impl.status.load() == Status::writing) error = impl.encodeEnd();
    MutexLock lock(impl.mutex);
    TALMERIC_ASSERT(!impl.finishRequested, "finishWriting called twice");
    if (impl.finishRequested) return;
    if (error) impl.failLocked(std::move(*error));
    impl.finishRequested = true;
    impl.completion = std::move(completion);
    impl.changed.notifyAll();
    // A writer that never started has no thread yet; one is made (under the lock, as in
    // startWriting) to deliver the completion, so that it always arrives on the writer's
    // thread.
    if (!impl.thread.joinable()) impl.thread = std::thread([self = impl_] { self->run(); });
}

bool AACFileWriter::waitUntilIdleForTesting(std::chrono::milliseconds timeout) const {
    const Impl& impl = *impl_;
    // One fixed deadline for the whole loop, so that repeated wake-ups do not extend the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(impl.mutex);
    while (!impl.isIdleLocked()) {
        if (!impl.changed.waitUntil(impl.mutex, deadline)) return impl.isIdleLocked();
    }
    return true;
}

void AACFileWriter::holdFileWritesForTesting(bool held) {
    MutexLock lock(impl_->mutex);
    impl_->writesHeldForTesting = held;
    impl_->changed.notifyAll();
}

void AACFileWriter::Impl::handOver(OutgoingBytes bytes) {
    {
        MutexLock lock(mutex);
        // After a failure or a cancel nothing more goes to the file.
        if (status.load() != Status::writing || !fileOpen) return;
        outgoingByteCount += static_cast<std::int64_t>(bytes.bytes.size());
        outgoing.push_back(std::move(bytes));
    }
    changed.notifyAll();
}

void AACFileWriter::Impl::run() {
    pthread_setname_np(pthread_self(), "aac-writer");
    MutexLock lock(mutex);
    writingThreadID = std::this_thread::get_id();
    while (true) {
        while ((outgoing.empty() || writesHeldForTesting) && !finishRequested &&
               !shutdownRequested && !(cancelRequested && fileOpen)) {
            changed.wait(mutex);
        }
        if ((cancelRequested || shutdownRequested) && !finishRequested) {
            if (status.load() == Status::writing) {
                status.store(Status::cancelled, std::memory_order_release);
            }
            outgoing.clear();
            outgoingByteCount = 0;
            if (fileOpen) {
                fileBusy = true;
                lock.unlock();
                abandonFile();
                lock.lock();
                fileBusy = false;
                fileOpen = false;
                changed.notifyAll();
            }
            if (shutdownRequested) return;
            continue;
        }
        if (!outgoing.empty() && !writesHeldForTesting) {
            OutgoingBytes bytes = std::move(outgoing.front());
            outgoing.pop_front();
            fileBusy = true;
            lock.unlock();
            auto error = writeEntry(bytes);
            lock.lock();
            fileBusy = false;
            // Counted until written, so that the queue bound also covers the bytes in hand.
            outgoingByteCount -= static_cast<std::int64_t>(bytes.bytes.size());
            if (error) failLocked(std::move(*error));
            changed.notifyAll();
            continue;
        }
        if (!outgoing.empty()) {
            // Finishing while the file is held: it waits for the hold to end.
            changed.wait(mutex);
            continue;
        }
        // Finishing, with everything handed over written.
        if (fileOpen) {
            fileBusy = true;
            lock.unlock();
            std::optional<std::string> error;
            if (status.load() == Status::writing) {
                error = closeFile();
            } else {
                abandonFile();
            }
            lock.lock();
            fileBusy = false;
            fileOpen = false;
            if (error) {
                failLocked(std::move(*error));
            } else if (status.load() == Status::writing) {
                status.store(Status::completed, std::memory_order_release);
            }
        }
        FinishCompletion done = std::move(completion);
        const Status finalStatus = status.load();
        const std::optional<std::string> message =
            finalStatus == Status::failed ? errorMessage : std::nullopt;
        changed.notifyAll();
        lock.unlock();
        if (done) done(finalStatus, message);
        return;
    }
}

void AACFileWriter::Impl::failLocked(std::string message) {
    if (status.load() == Status::writing) {
        errorMessage = std::move(message);
        status.store(Status::failed, std::memory_order_release);
    }
    // What waits for the disk can no longer be written.
    for (const auto& bytes : outgoing) {
        outgoingByteCount -= static_cast<std::int64_t>(bytes.bytes.size());
    }
    outgoing.clear();
}

}  // namespace talmeric
