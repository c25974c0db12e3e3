#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace talmeric::testing {

// The first audio stream of a file, decoded to float samples with the `ffmpeg` program.
//
// Samples are placed by their presentation time: the decoded audio starts at presentation
// time 0 and leaves out what the file's edit list puts before it (the AAC encoder's priming
// samples). FFmpeg 5.1 does not apply edit lists of fragmented MPEG-4 files by itself, so
// the decoding keeps the file's timestamps (-copyts) and trims at 0 (atrim=start=0); files
// whose decoder already dropped the priming decode the same way.
struct DecodedAudio {
    int sampleRate = 0;
    std::vector<std::vector<float>> channels;  // one vector per channel

    std::int64_t frameCount() const noexcept {
        return channels.empty() ? 0 : static_cast<std::int64_t>(channels.front().size());
    }
    double seconds() const noexcept {
        return sampleRate > 0 ? static_cast<double>(frameCount()) / sampleRate : 0.0;
    }
};

// Throws std::runtime_error (with ffmpeg's messages) when the file cannot be decoded at all.
// A truncated file decodes up to its last complete part.
DecodedAudio decodeAudioFile(const std::filesystem::path& path);

// What `ffprobe` says about the first audio stream. Numbers it does not know are 0.
struct AudioFileFacts {
    std::string codecName;  // "aac"
    std::string profile;    // "LC" for AAC-LC
    int sampleRate = 0;
    int channelCount = 0;
    std::int64_t bitRate = 0;  // bits per second
    double startTime = 0;      // seconds; negative when priming samples precede time 0
    double duration = 0;       // seconds
};

// Throws std::runtime_error when ffprobe fails.
AudioFileFacts probeAudioFile(const std::filesystem::path& path);

// The types of the file's top-level boxes (ISO base media file format), in order: for a
// fragmented file "ftyp", "moov", then one "moof" and "mdat" per fragment.
std::vector<std::string> topLevelBoxTypes(const std::filesystem::path& path);
// Whether the file's top-level boxes end exactly at the end of the file: no box is cut short
// and nothing follows the last one.
bool endsInWholeBoxes(const std::filesystem::path& path);

// Amplitude of the sinusoid at `frequency` in `samples` (single-bin DFT, normalised so that
// a full-length sine of amplitude A gives A).
double toneAmplitude(std::span<const float> samples, double sampleRate, double frequency);

// The lag in [-maximumLag, maximumLag] at which `signal` best matches `reference`:
// signal[i + lag] ≈ reference[i], by normalised cross-correlation over the reference.
std::int64_t bestMatchingLag(std::span<const float> reference, std::span<const float> signal,
                             std::int64_t maximumLag);

}  // namespace talmeric::testing
