#include "Support/DecodedAudio.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "Support/Subprocess.hpp"

namespace talmeric::testing {

namespace {

// Splits each line at its first equals sign, so a value may itself contain one. Lines without the
// sign are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> keyValueLines(const std::string& text) {
    std::map<std::string, std::string> values;
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

// A missing key and an unparsable value both give 0, so callers cannot tell them from a real 0.
double number(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto found = values.find(key);
    if (found == values.end()) return 0;
    char* end = nullptr;
    const double value = std::strtod(found->second.c_str(), &end);
    return end != found->second.c_str() ? value : 0;  // "N/A" and the like
}

}  // namespace

AudioFileFacts probeAudioFile(const std::filesystem::path& path) {
    const CompletedProcess probe = runToCompletion(
        findProgram("ffprobe"),
        {"-v", "error", "-select_streams", "a:0", "-show_entries",
         "stream=codec_name,profile,sample_rate,channels,bit_rate,start_time,duration", "-of",
         "default=noprint_wrappers=1", path.string()});
    if (probe.status != 0) {
        throw std::runtime_error("ffprobe failed on " + path.string() + ": " + probe.standardError);
    }
    const auto values = keyValueLines(probe.standardOutput);
    AudioFileFacts facts;
    facts.codecName = values.contains("codec_name") ? values.at("codec_name") : "";
    facts.profile = values.contains("profile") ? values.at("profile") : "";
    facts.sampleRate = static_cast<int>(number(values, "sample_rate"));
    facts.channelCount = static_cast<int>(number(values, "channels"));
    facts.bitRate = static_cast<std::int64_t>(number(values, "bit_rate"));
    facts.startTime = number(values, "start_time");
    facts.duration = number(values, "duration");
    return facts;
}

DecodedAudio decodeAudioFile(const std::filesystem::path& path) {
    const AudioFileFacts facts = probeAudioFile(path);
    // A probe that succeeds but lists no stream leaves both numbers at 0. Stopping here also keeps
    // the channel count from being used as a zero divisor below.
    if (facts.channelCount <= 0 || facts.sampleRate <= 0) {
        throw std::runtime_error("no audio stream in " + path.string());
    }
    TemporaryDirectory directory;
    const std::filesystem::path raw = directory.path() / "decoded.f32";
    // No output rate or channel count is requested, so the samples keep the stream's own layout
    // and the probed numbers describe them. -nostdin keeps ffmpeg from reading the test's standard
    // input.
    const CompletedProcess decode = runToCompletion(
        findProgram("ffmpeg"),
        {"-v", "error", "-nostdin", "-copyts", "-i", path.string(), "-map", "0:a:0", "-af",
         "atrim=start=0", "-f", "f32le", "-acodec", "pcm_f32le", "-y", raw.string()});
    if (decode.status != 0) {
        throw std::runtime_error("ffmpeg cannot decode " + path.string() + ": " +
                                 decode.standardError);
    }

    std::ifstream stream(raw, std::ios::binary);
    std::vector<float> interleaved;
    float sample = 0;
    // A read that ends inside a sample fails, so leftover bytes at the end are dropped.
    while (stream.read(reinterpret_cast<char*>(&sample), sizeof sample)) {
        interleaved.push_back(sample);
    }
    DecodedAudio audio;
    audio.sampleRate = facts.sampleRate;
    const auto channelCount = static_cast<std::size_t>(facts.channelCount);
    audio.channels.assign(channelCount, {});
    for (auto& channel : audio.channels) channel.reserve(interleaved.size() / channelCount);
    // Only whole frames are split up: five samples in two channels give two frames and the fifth
    // is left out, which keeps the channels equally long.
    for (std::size_t i = 0; i + channelCount <= interleaved.size(); i += channelCount) {
        for (std::size_t channel = 0; channel < channelCount; ++channel) {
            audio.channels[channel].push_back(interleaved[i + channel]);
        }
    }
    return audio;
}

namespace {

// Walks the file's top-level boxes from the start, handing each one's type to `visit`, and
// returns where the walk ended: the end of the last box, or where a header no longer made
// sense (a size below the header's own).
template <typename Visit>
std::uint64_t walkTopLevelBoxes(const std::filesystem::path& path, Visit visit) {
    std::ifstream stream(path, std::ios::binary);
    std::uint64_t offset = 0;
    const std::uint64_t fileSize = std::filesystem::file_size(path);
    while (offset + 8 <= fileSize) {
        unsigned char header[16] = {};
        stream.seekg(static_cast<std::streamoff>(offset));
        stream.read(reinterpret_cast<char*>(header), 8);
        std::uint64_t size = (std::uint64_t{header[0]} << 24) | (std::uint64_t{header[1]} << 16) |
                             (std::uint64_t{header[2]} << 8) | header[3];
        visit(std::string(reinterpret_cast<const char*>(header + 4), 4));
        if (size == 1) {  // 64-bit size follows the type
            stream.read(reinterpret_cast<char*>(header + 8), 8);
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
        } else if (size == 0) {  // extends to the end of the file
            size = fileSize - offset;
        }
        if (size < 8) break;
        offset += size;
    }
    return offset;
}

}  // namespace

std::vector<std::string> topLevelBoxTypes(const std::filesystem::path& path) {
    std::vector<std::string> types;
    walkTopLevelBoxes(path, [&](std::string type) { types.push_back(std::move(type)); });
    return types;
}

bool endsInWholeBoxes(const std::filesystem::path& path) {
    return walkTopLevelBoxes(path, [](const std::string&) {}) == std::filesystem::file_size(path);
}

// Correlates with a cosine and a sine and combines both, so the tone's phase does not matter. Over
// whole periods a tone of amplitude A sums to A * N / 2: 0.5 over 48000 samples gives 12000, and 2
// * 12000 / 48000 is 0.5 again.
double toneAmplitude(std::span<const float> samples, double sampleRate, double frequency) {
    if (samples.empty()) return 0;
    double real = 0;
    double imaginary = 0;
    const double step = 2 * std::numbers::pi * frequency / sampleRate;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        real += samples[i] * std::cos(step * static_cast<double>(i));
        imaginary += samples[i] * std::sin(step * static_cast<double>(i));
    }
    return 2 * std::hypot(real, imaginary) / static_cast<double>(samples.size());
}

// Tries each lag in turn, so the work grows with the reference length times the number of lags.
// For reference {0, 1, 0} and signal {0, 0, 1, 0}, lag 1 lines up the ones and scores 1. If no lag
// can be scored, the result is 0.
std::int64_t bestMatchingLag(std::span<const float> reference, std::span<const float> signal,
                             std::int64_t maximumLag) {
    std::int64_t best = 0;
    // Scores lie between -1 and 1, so the first lag that can be scored always replaces this.
    double bestScore = -2;
    const auto referenceSize = static_cast<std::int64_t>(reference.size());
    const auto signalSize = static_cast<std::int64_t>(signal.size());
    for (std::int64_t lag = -maximumLag; lag <= maximumLag; ++lag) {
        double product = 0;
        double referenceEnergy = 0;
        double signalEnergy = 0;
        for (std::int64_t i = 0; i < referenceSize; ++i) {
            const std::int64_t j = i + lag;
            // Samples without a partner count towards neither the product nor the energies, so
            // each score is normalised over the actual overlap.
            if (j < 0 || j >= signalSize) continue;
            product += double{reference[i]} * signal[j];
            referenceEnergy += double{reference[i]} * reference[i];
            signalEnergy += double{signal[j]} * signal[j];
        }
        // An empty or silent overlap has no defined score and would divide by zero.
        if (referenceEnergy <= 0 || signalEnergy <= 0) continue;
        const double score = product / std::sqrt(referenceEnergy * signalEnergy);
        // The strict comparison keeps the earliest, most negative lag when scores tie.
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

}  // namespace talmeric::testing
