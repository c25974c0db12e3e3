#include "TalmericCapture/Writing/FFmpegAssetWriterBackend.hpp"

#include "TalmericPlatform/Overloaded.hpp"

namespace talmeric {

namespace {

using Status = AACFileWriter::Status;
using BackendError = FFmpegAssetWriterBackend::BackendError;

constexpr std::string_view unknownError = "unknown error";

std::string describeBackendError(const BackendError::Case& value) {
    return std::visit(Overloaded{
                          [](const BackendError::StartFailed& error) {
                              return "FFmpeg writer start failed: " + error.message;
                          },
                          [](const BackendError::Failed& error) {
                              return "FFmpeg writer failed: " + error.message;
                          },
                          [](const BackendError::UnexpectedStatus& error) {
                              return "FFmpeg writer has unexpected status: " + error.message;
                          },
                          [](const BackendError::CannotAddInput&) {
                              return std::string("FFmpeg writer cannot add stereo audio input");
                          },
                          [](const BackendError::Cancelled&) {
                              return std::string("FFmpeg writer was cancelled");
                          },
                      },
                      value);
}

// Forwards each call to an AACFileWriter it owns by value, so that the backend can hold the real
// writer and a substitute through the same interface.
class AACFileWriterAdapter final : public FFmpegAssetWriterBackend::FileWriter {
  public:
    AACFileWriterAdapter(const std::filesystem::path& path, const AACFileWriter::Settings& settings)
        : writer_(path, settings) {}

    bool startWriting() override { return writer_.startWriting(); }
    Status status() const override { return writer_.status(); }
    std::optional<std::string> errorMessage() const override { return writer_.errorMessage(); }
    bool isReadyForMoreMediaData() const override { return writer_.isReadyForMoreMediaData(); }
    bool append(const SampleBuffer& sampleBuffer) override { return writer_.append(sampleBuffer); }
    void finishWriting(AACFileWriter::FinishCompletion completion) override {
        writer_.finishWriting(std::move(completion));
    }

  private:
    AACFileWriter writer_;
};

std::unique_ptr<FFmpegAssetWriterBackend::FileWriter> makeFileWriter(
    const std::filesystem::path& url, const FFmpegAssetWriterBackend::OutputSettings& output,
    MediaTime fragmentInterval) {
    // The input: stereo AAC that the file writer can encode.
    AACFileWriter::Settings settings;
    settings.sampleRate = output.sampleRate;
    settings.channelCount = output.numberOfChannels;
    settings.bitRate = output.encoderBitRate;
    // The settings are checked while the fragment interval still has its default, so an interval
    // passed in by the caller cannot end up reported as cannotAddInput. The channel count is
    // tested separately because this backend insists on stereo, whatever else the file writer may
    // accept.
    if (output.formatID != FFmpegAssetWriterBackend::formatMPEG4AAC ||
        output.numberOfChannels != 2 || AACFileWriter::settingsProblem(settings)) {
        throw BackendError::cannotAddInput();
    }
    // A writer that cannot be made (an unusable fragment interval, no encoder) raises its
    // own error.
    settings.fragmentInterval = fragmentInterval;
    return std::make_unique<AACFileWriterAdapter>(url, settings);
}

// A failure without a message still gets a readable text, so the error never ends in an empty
// reason merely because the optional was empty.
std::string errorText(const std::optional<std::string>& message) {
    return message.value_or(std::string(unknownError));
}

}  // namespace

FFmpegAssetWriterBackend::BackendError::BackendError(Case value)
    : TypedError(std::move(value), &describeBackendError) {}

FFmpegAssetWriterBackend::OutputSettings
FFmpegAssetWriterBackend::outputSettingsForStereoAAC() noexcept {
    return OutputSettings{formatMPEG4AAC, 48000.0, 2, 128000};
}

// If the start throws, construction fails and the writer built just before is destroyed with it;
// no backend is left that was never started.
FFmpegAssetWriterBackend::FFmpegAssetWriterBackend(const std::filesystem::path& url,
                                                   const OutputSettings& outputSettings,
                                                   MediaTime fragmentInterval)
    : writer_(makeFileWriter(url, outputSettings, fragmentInterval)) {
    start();
}

FFmpegAssetWriterBackend::FFmpegAssetWriterBackend(std::unique_ptr<FileWriter> writerForTesting)
    : writer_(std::move(writerForTesting)) {
    start();
}

void FFmpegAssetWriterBackend::start() {
    // Presentation time 0 of the appended buffers is the start of the file.
    if (!writer_->startWriting())
        throw BackendError::startFailed(errorText(writer_->errorMessage()));
}

bool FFmpegAssetWriterBackend::isReadyForMoreMediaData() const {
    return writer_->isReadyForMoreMediaData();
}

bool FFmpegAssetWriterBackend::append(const SampleBuffer& sampleBuffer) {
    return writer_->append(sampleBuffer);
}

// Meant for the time before finish: unknown and writing count as healthy, and everything else
// throws. A completed status is an error here because the file would have closed while audio was
// still being delivered.
void FFmpegAssetWriterBackend::checkStatus() const {
    switch (const Status status = writer_->status()) {
        case Status::unknown:
        case Status::writing:
            return;
        case Status::completed:
            throw BackendError::unexpectedStatus("completed before finalization");
        case Status::failed:
            throw BackendError::failed(errorText(writer_->errorMessage()));
        case Status::cancelled:
            throw BackendError::cancelled();
        default:
            throw BackendError::unexpectedStatus(std::string(rawValue(status)));
    }
}

// Returns without waiting for the file to close. The outcome arrives through the completion, with
// a null pointer for success, so a failed close is not thrown from this call.
void FFmpegAssetWriterBackend::finish(std::function<void(std::exception_ptr error)> completion) {
    // The file writer marks its input finished and writes what is queued before it closes.
    writer_->finishWriting([completion = std::move(completion)](
                               Status status, const std::optional<std::string>& message) {
        std::exception_ptr error;
        // The status passed to the callback decides the result, not a fresh writer_->status(), so
        // the callback does not touch the backend and needs no pointer to it. Only completed
        // leaves the error null; a status such as writing at this point is reported as unexpected.
        switch (status) {
            case Status::completed:
                break;
            case Status::cancelled:
                error = std::make_exception_ptr(BackendError::cancelled());
                break;
            case Status::failed:
                error = std::make_exception_ptr(BackendError::failed(errorText(message)));
                break;
            default:
                error = std::make_exception_ptr(
                    BackendError::unexpectedStatus(std::string(rawValue(status))));
                break;
        }
        completion(error);
    });
}

}  // namespace talmeric
