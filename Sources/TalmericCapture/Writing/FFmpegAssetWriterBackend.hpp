#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "TalmericCapture/Writing/AssetWriterBackend.hpp"
#include "TalmericPlatform/AACFileWriter.hpp"
#include "TalmericPlatform/MediaTime.hpp"
#include "TalmericPlatform/TypedError.hpp"

namespace talmeric {

// The stereo writer's file writer: an AAC .m4a written in fragments by `AACFileWriter`.
// Writing starts in the constructor. Every call comes from the stereo writer's queue; the
// finish completion comes from the file writer's thread and must not touch writer state.
class FFmpegAssetWriterBackend final : public AssetWriterBackend {
  public:
    struct BackendErrorCases {
        struct StartFailed {
            std::string message;
            bool operator==(const StartFailed&) const = default;
        };
        struct Failed {
            std::string message;
            bool operator==(const Failed&) const = default;
        };
        struct UnexpectedStatus {
            std::string message;
            bool operator==(const UnexpectedStatus&) const = default;
        };
        struct CannotAddInput {
            bool operator==(const CannotAddInput&) const = default;
        };
        struct Cancelled {
            bool operator==(const Cancelled&) const = default;
        };
        using Case = std::variant<StartFailed, Failed, UnexpectedStatus, CannotAddInput, Cancelled>;
    };
    // How the file writer failed, with the texts the stereo writer reports.
    class BackendError : public TypedError<BackendError, BackendErrorCases> {
      public:
        explicit BackendError(Case value);

        // "FFmpeg writer start failed: <message>"
        static BackendError startFailed(std::string message) {
            return BackendError(StartFailed{std::move(message)});
        }
        // "FFmpeg writer failed: <message>"
        static BackendError failed(std::string message) {
            return BackendError(Failed{std::move(message)});
        }
        // "FFmpeg writer has unexpected status: <message>"
        static BackendError unexpectedStatus(std::string message) {
            return BackendError(UnexpectedStatus{std::move(message)});
        }
        // "FFmpeg writer cannot add stereo audio input"
        static BackendError cannotAddInput() { return BackendError(CannotAddInput{}); }
        // "FFmpeg writer was cancelled"
        static BackendError cancelled() { return BackendError(Cancelled{}); }
    };

    // The settings of the single audio input, as the stereo writer gives them.
    struct OutputSettings {
        std::uint32_t formatID = 0;  // four-character code; `formatMPEG4AAC` for AAC
        double sampleRate = 0;
        std::uint32_t numberOfChannels = 0;
        std::int64_t encoderBitRate = 0;  // bits per second
        bool operator==(const OutputSettings&) const = default;
    };
    static constexpr std::uint32_t formatMPEG4AAC = 0x61616320;  // 'aac '

    // What the stereo writer writes: AAC, 48 000 Hz, 2 channels, 128 kbit/s, cut into
    // fragments of 5 seconds.
    static OutputSettings outputSettingsForStereoAAC() noexcept;
    static constexpr MediaTime stereoFragmentInterval{3000, 600};

    // The file writer the backend drives, in the shape of `AACFileWriter`; tests substitute
    // it to reach statuses a real file cannot be brought into.
    class FileWriter {
      public:
        virtual ~FileWriter() = default;
        virtual bool startWriting() = 0;
        virtual AACFileWriter::Status status() const = 0;
        virtual std::optional<std::string> errorMessage() const = 0;
        virtual bool isReadyForMoreMediaData() const = 0;
        virtual bool append(const SampleBuffer& sampleBuffer) = 0;
        virtual void finishWriting(AACFileWriter::FinishCompletion completion) = 0;
    };

    // Creates the file writer for `url` and starts writing. Throws `BackendError`
    // (cannotAddInput for settings other than stereo AAC the file writer can encode,
    // startFailed), or `AACFileWriter::Error` unchanged when the writer cannot be made.
    FFmpegAssetWriterBackend(const std::filesystem::path& url, const OutputSettings& outputSettings,
                             MediaTime fragmentInterval);
    // Starts writing on the given file writer. Throws `BackendError` (startFailed).
    explicit FFmpegAssetWriterBackend(std::unique_ptr<FileWriter> writerForTesting);
    FFmpegAssetWriterBackend(const FFmpegAssetWriterBackend&) = delete;
    FFmpegAssetWriterBackend& operator=(const FFmpegAssetWriterBackend&) = delete;

    bool isReadyForMoreMediaData() const override;
    bool append(const SampleBuffer& sampleBuffer) override;
    void checkStatus() const override;
    void finish(std::function<void(std::exception_ptr error)> completion) override;

  private:
    void start();

    const std::unique_ptr<FileWriter> writer_;
};

}  // namespace talmeric
