/*
 * Builds a synthetic two-party conversation with a known echo, and measures how much a processor
 * changed the level in chosen parts of it. make() lays the two voices out by a fixed schedule,
 * convolves the far end with a synthetic room response to get the echo, and adds the near end to
 * form the left channel. The ranges it notes on the way say where only one side or both are heard,
 * and levelChangeDecibels() takes such ranges. Speech comes from espeak-ng and sox, is cached as
 * files across processes, and is held in function statics within one.
 */
#include "Support/ConversationFixture.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Support/Subprocess.hpp"

namespace talmeric::testing {
namespace {

namespace fs = std::filesystem;

// The arguments and the text shape the cached file and enter its name. The rms does not: it is
// applied after loading, so a new level needs no new synthesis.
struct Voice {
    const char* name;
    std::vector<std::string> espeakArguments;
    const char* text;
    double rms;  // level the speech is scaled to
};

const Voice farEndVoice{
    "far-end",
    {"-v", "en-us", "-s", "165", "-p", "35"},
    "Thanks for joining the call today. The quarterly numbers came in this morning, and "
    "overall the picture is better than we expected. Sales in the northern region grew by "
    "almost twelve percent, while the southern stores held steady. Shipping costs are still "
    "our biggest worry, so the logistics team will present three options next week. Before "
    "we get to that, I would like to hear how the new ordering system is working for your "
    "people, and whether the training sessions were useful.",
    0.07,  // about -23 dBFS; espeak-ng peaks some 20 dB above its RMS
};

const Voice nearEndVoice{
    "near-end",
    {"-v", "en-gb+f3", "-s", "150", "-p", "70"},
    "Good morning, everyone, and thank you for the update. On our side the ordering system "
    "has mostly been fine, although a few people found the search page confusing. The "
    "training helped a lot, especially the second session. I do have a question about the "
    "shipping options: could we see the cost per parcel for each of them? That would make "
    "the comparison much easier for our warehouse managers, who have to plan the summer.",
    0.05,  // -26 dBFS
};

// Alternating turns, repeated as often as a conversation needs. Silence longer than the echo
// delay plus its tail separates turns, so that each range holds one kind of signal only.
enum class Turn { farEnd, nearEnd, both };
// The length of the turn alone; the pause after it comes on top.
struct ScheduledTurn {
    Turn turn;
    double seconds;
};
// One pass lasts 17 s of turns and 2.4 s of pauses, 19.4 s in all. The first near-end turn starts
// at 3.3 s and the first double talk at 8.4 s, so a shorter conversation has no ranges of that
// kind.
constexpr ScheduledTurn schedule[] = {
    {Turn::farEnd, 3.0},  {Turn::nearEnd, 2.0}, {Turn::farEnd, 2.5},  {Turn::both, 2.0},
    {Turn::nearEnd, 2.0}, {Turn::farEnd, 2.5},  {Turn::nearEnd, 1.5}, {Turn::both, 1.5},
};
constexpr double pauseSeconds = 0.3;

// A failing tool ends in an exception that carries its error output, so a missing voice or format
// shows up in the test's message.
void run(const std::string& program, const std::vector<std::string>& arguments) {
    const auto result = runToCompletion(findProgram(program), arguments);
    if (result.status != 0) {
        throw std::runtime_error("conversation fixture: " + program + " failed with status " +
                                 std::to_string(result.status) + ": " + result.standardError);
    }
}

// FNV-1a: names the cached file after everything that shapes the speech.
std::string cacheKey(const Voice& voice) {
    std::uint64_t hash = 1469598103934665603ull;
    auto add = [&hash](const std::string& text) {
        // The added zero byte marks where each string ends; without it, "ab" and "c" would hash
        // the same as "a" and "bc".
        for (unsigned char c : text + '\0') hash = (hash ^ c) * 1099511628211ull;
    };
    for (const auto& argument : voice.espeakArguments) add(argument);
    add(voice.text);
    std::ostringstream key;
    key << voice.name << '-' << std::hex << hash << ".f32";
    return key.str();
}

std::vector<float> readFloats(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<float> samples(fs::file_size(path) / sizeof(float));
    file.read(reinterpret_cast<char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    // A read that comes up short sets the stream's fail state, so a truncated file is reported and
    // not passed on as trailing zeros.
    if (!file) throw std::runtime_error("conversation fixture cannot read " + path.string());
    return samples;
}

// Speaks the voice's text into a 48 kHz raw float file unless a previous run already did.
// Several test processes may race here; each writes its own file and renames it into place.
fs::path synthesize(const Voice& voice) {
    const fs::path directory = fs::temp_directory_path() / "talmeric-conversation-speech";
    fs::create_directories(directory);
    const fs::path cached = directory / cacheKey(voice);
    std::error_code error;
    // On failure file_size returns the largest value, which is above 0, so the error has to be
    // tested as well. An empty file counts as absent and is made again.
    if (fs::file_size(cached, error) > 0 && !error) return cached;

    // The process id keeps racing processes off each other's files. They lie in the cache
    // directory itself, so the rename stays within one file system.
    const std::string unique = cached.string() + "." + std::to_string(getpid());
    const std::string wave = unique + ".wav";
    const std::string raw = unique + ".raw";
    auto arguments = voice.espeakArguments;
    arguments.insert(arguments.end(), {"-w", wave, voice.text});
    run("espeak-ng", arguments);
    // -G keeps the resampler from clipping; the level is set afterwards anyway.
    run("sox", {"-V1", "-G", wave, "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-r",
                "48000", raw});
    fs::remove(wave);
    // Renaming comes last, so the cached name only ever refers to a finished file; if another
    // process got there first, its file is replaced.
    fs::rename(raw, cached);
    return cached;
}

std::vector<float> loadSpeech(const Voice& voice) {
    auto samples = readFloats(synthesize(voice));
    // Checked before the level is computed, which would otherwise divide by zero.
    if (samples.empty()) throw std::runtime_error("conversation fixture: no speech made");
    double energy = 0;
    for (float s : samples) energy += static_cast<double>(s) * s;
    // Speech measured at an RMS of 0.14 with a target of 0.07 is scaled by 0.5.
    const double scale = voice.rms / std::sqrt(energy / static_cast<double>(samples.size()));
    for (float& s : samples) s = static_cast<float>(s * scale);
    return samples;
}

// Direct sound, then reflections about every millisecond with random sign and an exponential
// decay (60 dB over the tail), scaled so that the tail holds 1/100 of the direct energy.
std::vector<float> makeRoomImpulseResponse() {
    const auto delay = ConversationFixture::echoDelayFrames;
    const auto tail = ConversationFixture::echoTailFrames;
    // The extra element makes room for a reflection exactly at the end of the tail.
    std::vector<float> response(static_cast<std::size_t>(delay + tail + 1), 0.0f);
    std::mt19937 random(20240611);  // fixed: every conversation hears the same room
    // Maps the generator's 32-bit output to [0, 1): dividing by 2^32 never reaches 1.
    const auto uniform = [&random] { return static_cast<double>(random()) / 4294967296.0; };
    std::vector<std::pair<std::int64_t, double>> reflections;
    double tailEnergy = 0;
    // The first reflection comes 96 frames after the direct sound, 2 ms at 48 kHz, and the steps
    // after it are 24 to 71 frames. The tail must be at least 96 frames long, or tailEnergy stays
    // 0 and the scale below has no finite value.
    for (std::int64_t offset = 96; offset <= tail;
         offset += 24 + static_cast<int>(uniform() * 48)) {
        // Falls from 1 to 0.001 in amplitude over the tail, which is the 60 dB.
        const double envelope = std::pow(10.0, -3.0 * static_cast<double>(offset) / tail);
        const double gain = (uniform() < 0.5 ? -1.0 : 1.0) * envelope * (0.5 + uniform());
        reflections.emplace_back(offset, gain);
        tailEnergy += gain * gain;
    }
    const double direct = ConversationFixture::echoGain;
    // The gains were summed as squares, so the square root turns the energy ratio of 1/100 back
    // into an amplitude factor.
    const double scale = std::sqrt(direct * direct * 0.01 / tailEnergy);
    response[static_cast<std::size_t>(delay)] = static_cast<float>(direct);
    for (const auto& [offset, gain] : reflections) {
        response[static_cast<std::size_t>(delay + offset)] += static_cast<float>(gain * scale);
    }
    return response;
}

// The response is sparse: convolving with its non-zero taps only keeps long signals cheap.
std::vector<float> convolve(const std::vector<float>& signal, const std::vector<float>& response) {
    // The output is as long as the signal; echo that would ring on past its end is cut off.
    std::vector<float> output(signal.size(), 0.0f);
    for (std::size_t k = 0; k < response.size(); ++k) {
        const float gain = response[k];
        if (gain == 0.0f) continue;
        for (std::size_t t = k; t < signal.size(); ++t) output[t] += gain * signal[t - k];
    }
    return output;
}

}  // namespace

// Adds to what is already in the target, so voices can overlap. The cursor belongs to the caller
// and wraps at the end of the speech, so the next turn goes on where this one stopped. The frames
// from begin to begin + count must lie inside the target.
void ConversationFixture::speak(const std::vector<float>& speech, std::size_t& cursor,
                                std::vector<float>& into, std::int64_t begin, std::int64_t count,
                                std::int64_t fadeFrames) {
    for (std::int64_t i = 0; i < count; ++i) {
        double envelope = 1.0;
        if (fadeFrames > 0) {
            // The smallest of the three wins: full level, the rise or the fall. With 480 fade
            // frames, sample 240 is at half level, and the first and last samples are silent.
            envelope =
                std::min({1.0, static_cast<double>(i) / static_cast<double>(fadeFrames),
                          static_cast<double>(count - 1 - i) / static_cast<double>(fadeFrames)});
        }
        into[static_cast<std::size_t>(begin + i)] += static_cast<float>(speech[cursor] * envelope);
        cursor = (cursor + 1) % speech.size();
    }
}

Conversation ConversationFixture::make(double seconds) {
    // Written as a negation so that NaN is refused too.
    if (!(seconds >= 1.0)) throw std::invalid_argument("conversation must last at least 1 s");
    const auto total = static_cast<std::int64_t>(std::llround(seconds * Conversation::sampleRate));
    const auto framesOf = [](double s) {
        return static_cast<std::int64_t>(std::llround(s * Conversation::sampleRate));
    };
    const std::int64_t echoEnd = echoDelayFrames + echoTailFrames;

    Conversation conversation;
    conversation.right.assign(static_cast<std::size_t>(total), 0.0f);
    conversation.nearEnd.assign(static_cast<std::size_t>(total), 0.0f);
    std::size_t farCursor = 0;
    std::size_t nearCursor = 0;
    std::int64_t start = 0;
    for (std::size_t i = 0; start < total; ++i) {
        const auto& turn = schedule[i % std::size(schedule)];
        // The last turn is cut at the conversation's end, and its range with it.
        const std::int64_t end = std::min(total, start + framesOf(turn.seconds));
        const bool far = turn.turn != Turn::nearEnd;
        const bool near = turn.turn != Turn::farEnd;
        if (far) speak(farEndSpeech(), farCursor, conversation.right, start, end - start);
        if (near) speak(nearEndSpeech(), nearCursor, conversation.nearEnd, start, end - start);
        // Far-end speech is heard on the left only as echo, so its range starts one delay later
        // and lasts until the tail has died away. If the delay were 1000 and the tail 4000 frames,
        // a turn over 0 to 144000 would be listed as 1000 to 149000. In double talk the near end
        // is heard at once, so the range starts with the turn.
        const FrameRange heard{far && !near ? start + echoDelayFrames : start,
                               std::min(total, far ? end + echoEnd : end)};
        // A far-end turn that begins within one echo delay of the end is never heard, and its
        // range would be empty or reversed.
        if (heard.frameCount() > 0) {
            auto& ranges = turn.turn == Turn::farEnd    ? conversation.farEndOnly
                           : turn.turn == Turn::nearEnd ? conversation.nearEndOnly
                                                        : conversation.doubleTalk;
            ranges.push_back(heard);
        }
        start = end + framesOf(pauseSeconds);
    }

    // The whole channel is convolved at once, after all turns are laid down, so echo tails run on
    // into the pauses.
    conversation.echo = convolve(conversation.right, roomImpulseResponse());
    conversation.left.resize(static_cast<std::size_t>(total));
    for (std::size_t t = 0; t < conversation.left.size(); ++t) {
        conversation.left[t] = conversation.echo[t] + conversation.nearEnd[t];
        // Throws instead of clamping: a clipped sum would no longer be echo plus near end, which
        // is what left has to be.
        if (std::abs(conversation.left[t]) > 1.0f || std::abs(conversation.right[t]) > 1.0f) {
            throw std::logic_error("conversation fixture clips; lower the voices' levels");
        }
    }
    return conversation;
}

const std::vector<float>& ConversationFixture::roomImpulseResponse() {
    // Built on the first call, and only once even if threads race. Every later conversation shares
    // it.
    static const std::vector<float> response = makeRoomImpulseResponse();
    return response;
}

const std::vector<float>& ConversationFixture::farEndSpeech() {
    // The first call may run the external tools. If loading throws, the static stays uninitialised
    // and the next call tries again.
    static const std::vector<float> speech = loadSpeech(farEndVoice);
    return speech;
}

const std::vector<float>& ConversationFixture::nearEndSpeech() {
    static const std::vector<float> speech = loadSpeech(nearEndVoice);
    return speech;
}

// Compares input frame t with output frame t + outputDelayFrames, so a processor's latency does
// not count as a level change. Energy is summed over all ranges before the ratio is taken, so long
// and loud ranges weigh more. An input energy of 100 and an output energy of 1 give -20 dB.
double levelChangeDecibels(std::span<const float> input, std::span<const float> output,
                           const std::vector<FrameRange>& ranges, std::int64_t outputDelayFrames,
                           std::int64_t fromFrame) {
    double inputEnergy = 0;
    double outputEnergy = 0;
    for (const auto& range : ranges) {
        const std::int64_t begin = std::max(range.begin, fromFrame);
        // The end is limited by both signals; taking the delay off the output's size keeps the
        // shifted index inside it. A range that lies wholly before fromFrame adds nothing.
        const std::int64_t end =
            std::min({range.end, static_cast<std::int64_t>(input.size()),
                      static_cast<std::int64_t>(output.size()) - outputDelayFrames});
        for (std::int64_t t = begin; t < end; ++t) {
            const double in = input[static_cast<std::size_t>(t)];
            const double out = output[static_cast<std::size_t>(t + outputDelayFrames)];
            inputEnergy += in * in;
            outputEnergy += out * out;
        }
    }
    // Empty or silent ranges would divide by zero below, so they are reported as a caller's
    // mistake.
    if (inputEnergy <= 0) throw std::invalid_argument("no input energy in the measured ranges");
    // A perfectly silent output would be minus infinity; floor it far below any real result.
    return 10.0 * std::log10(std::max(outputEnergy, 1e-20) / inputEnergy);
}

}  // namespace talmeric::testing
