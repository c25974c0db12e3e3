/*
 * Scores a two-channel recording against the conversation program that was played while it was
 * made: left is the microphone, right the far end. Click bursts near the program's start and end
 * are found in each channel, and the median difference between file time and program time becomes
 * that channel's offset. Those offsets give channel alignment, echo delay and missing audio at the
 * start, and then map program frames to recording frames so that energies can be compared frame by
 * frame. Later steps depend on earlier ones: a failed decode, an unexpected format or no offset
 * for the left channel ends the analysis early, with the results so far kept. Printing writes one
 * line per figure, with "n/a" for those not measured.
 */
#include "Support/RecordingAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>

#include "Support/ClickTimecode.hpp"
#include "Support/DecodedAudio.hpp"

namespace talmeric::testing {

namespace {

// How far a channel's file time runs ahead of the program time, in seconds, from the bursts
// of one click train (the median over the bursts recognised in it).
std::optional<double> trainOffset(const std::vector<ClickTimecode::Match>& matches,
                                  double trainStartSeconds, bool opening, double splitSeconds) {
    std::vector<double> offsets;
    for (const auto& match : matches) {
        // Bursts are assigned to a train by their time in the file, not the program, so the split
        // only works while both trains lie further from the middle than the recording is shifted.
        if ((match.seconds < splitSeconds) != opening) continue;
        // Negative when the recording began after the program: a burst due at 2.0 s and found at
        // 1.5 s gives -0.5.
        offsets.push_back(match.seconds -
                          (trainStartSeconds + ClickTimecode::clickSeconds(match.index)));
    }
    if (offsets.empty()) return std::nullopt;
    std::sort(offsets.begin(), offsets.end());
    // The median keeps a few misrecognised bursts from moving the result; with an even count this
    // takes the upper of the two middle values.
    return offsets[offsets.size() / 2];
}

// One channel's offsets from its two click trains. A change between them shows the channel's clock
// drifting or audio being lost or inserted in between.
struct ChannelOffsets {
    std::optional<double> opening;
    std::optional<double> closing;
    // Prefers the opening train, which is less affected by drift over the recording; the closing
    // one serves only when no opening burst was recognised.
    std::optional<double> any() const { return opening ? opening : closing; }
};

// `farEnd`: the far end's trains (also where its echo is looked for), else the microphone's.
ChannelOffsets channelOffsets(const std::vector<float>& samples, bool farEnd,
                              const ConversationProgram& program) {
    // The two sides click at different frequencies, so the far end's bursts can be told from the
    // microphone's even within the same channel.
    const auto matches =
        ClickTimecode::find(samples, farEnd ? ConversationProgram::farEndClickFrequency
                                            : ConversationProgram::microphoneClickFrequency);
    const double split = program.seconds / 2;
    return {trainOffset(matches, program.timecodeSeconds(farEnd, false), true, split),
            trainOffset(matches, program.timecodeSeconds(farEnd, true), false, split)};
}

// 10·log10 of the recorded energy over the reference energy, over `ranges` of the program's
// frames; a program frame t is the recording's frame t − shiftFrames. Only frames the
// recording covers count.
std::optional<double> levelChange(const std::vector<float>& reference,
                                  const std::vector<float>& recorded,
                                  const std::vector<FrameRange>& ranges, std::int64_t shiftFrames) {
    double referenceEnergy = 0;
    double recordedEnergy = 0;
    for (const auto& range : ranges) {
        for (std::int64_t t = range.begin; t < range.end; ++t) {
            const std::int64_t f = t - shiftFrames;
            // A skipped frame is left out of both sums, so a recording that starts late or ends
            // early does not pass for a quieter one.
            if (t < 0 || t >= static_cast<std::int64_t>(reference.size()) || f < 0 ||
                f >= static_cast<std::int64_t>(recorded.size())) {
                continue;
            }
            referenceEnergy += std::pow(reference[static_cast<std::size_t>(t)], 2);
            recordedEnergy += std::pow(recorded[static_cast<std::size_t>(f)], 2);
        }
    }
    // Also the case when the ranges are empty or none of their frames is covered, and it keeps the
    // division below from being by zero.
    if (referenceEnergy <= 0) return std::nullopt;
    // The floor keeps the logarithm finite for digital silence: with a reference energy of 1 the
    // result is -200 dB.
    return 10 * std::log10(std::max(recordedEnergy, 1e-20) / referenceEnergy);
}

// Turns a level change into an attenuation, so an echo recorded at -25 dB reads as 25 dB of loss.
// An absent value stays absent.
std::optional<double> negated(std::optional<double> value) {
    if (value) return -*value;
    return value;
}

}  // namespace

RecordingAnalysis RecordingAnalysis::of(const std::filesystem::path& recording,
                                        const ConversationProgram& program, double launchSeconds) {
    RecordingAnalysis analysis;
    DecodedAudio audio;
    try {
        audio = decodeAudioFile(recording);
    } catch (const std::exception&) {
        return analysis;
    }
    analysis.decodableSeconds = audio.seconds();
    // Energies are compared by frame index without resampling, so another sample rate would pair
    // unrelated frames. Only the duration is reported then.
    if (audio.channels.size() < 2 || audio.sampleRate != ConversationProgram::sampleRate) {
        return analysis;
    }
    const auto& left = audio.channels[0];
    const auto& right = audio.channels[1];

    std::optional<double> leftOffset;
    std::optional<double> rightOffset;
    if (program.timecode) {
        const auto leftOffsets = channelOffsets(left, false, program);
        const auto rightOffsets = channelOffsets(right, true, program);
        const auto difference = [](std::optional<double> l, std::optional<double> r) {
            // Positive when the left channel is late: offsets of 0.250 s and 0.240 s give 10 ms.
            return l && r ? std::optional<double>((*l - *r) * 1000) : std::nullopt;
        };
        analysis.alignmentStartMs = difference(leftOffsets.opening, rightOffsets.opening);
        analysis.alignmentEndMs = difference(leftOffsets.closing, rightOffsets.closing);
        // The far end's bursts as the microphone heard them, against the same bursts played.
        const auto echoOffsets = channelOffsets(left, true, program);
        // Where the echo was cancelled, the microphone's own bursts (a train's length away)
        // may pass for it: a delay of a second or more is not the room's.
        const auto echoDelay = [&](std::optional<double> echo, std::optional<double> played) {
            // The same burst is timed in the left and the right channel, so any misalignment
            // between the channels is part of this delay.
            const auto delay = difference(echo, played);
            return delay && std::abs(*delay) < 1000 ? delay : std::nullopt;
        };
        analysis.echoDelayStartMs = echoDelay(echoOffsets.opening, rightOffsets.opening);
        analysis.echoDelayEndMs = echoDelay(echoOffsets.closing, rightOffsets.closing);
        // The program time at the file's start is minus the offset.
        const auto missing = [&](std::optional<double> offset) {
            // With an offset of -3.2 s and a launch at 3.0 s, the first 200 ms after the launch
            // are missing.
            return offset ? std::optional<double>((-*offset - launchSeconds) * 1000) : std::nullopt;
        };
        analysis.missingStartLeftMs = missing(leftOffsets.any());
        analysis.missingStartRightMs = missing(rightOffsets.any());
        leftOffset = leftOffsets.any();
        rightOffset = rightOffsets.any();
    }
    // Every level below needs the left channel's place on the program's timeline, so a program
    // without timecode ends here too.
    if (!leftOffset) return analysis;

    // The conversation's segments on the program's timeline.
    const auto start = static_cast<std::int64_t>(
        std::llround(program.conversationStartSeconds * ConversationProgram::sampleRate));
    const std::int64_t tenSeconds = 10 * ConversationProgram::sampleRate;
    // `part` 0 keeps every range, 1 those beginning in the conversation's first ten seconds, 2 the
    // rest. A range counts by its beginning alone: one from 9 s to 12 s belongs wholly to part 1.
    // The input counts from the conversation's start, the result from the program's.
    const auto shifted = [&](const std::vector<FrameRange>& ranges, int part) {
        std::vector<FrameRange> result;
        for (const auto& range : ranges) {
            const bool first = range.begin < tenSeconds;
            if ((part == 1 && !first) || (part == 2 && first)) continue;
            result.push_back({range.begin + start, range.end + start});
        }
        return result;
    };
    const auto shiftOf = [](double offset) {
        // The sign flips because levelChange subtracts the shift: an offset of -0.5 s makes
        // program frame sampleRate / 2 the recording's frame 0.
        return static_cast<std::int64_t>(std::llround(-offset * ConversationProgram::sampleRate));
    };
    const auto shiftFrames = shiftOf(*leftOffset);
    // The echo follows what the speakers played, so it is found on the system audio's
    // timeline (the same as the microphone's in a recorder that lines its channels up).
    const auto echoShiftFrames = shiftOf(rightOffset.value_or(*leftOffset));
    const auto& conversation = program.conversation;
    std::vector<FrameRange> echoFirst;
    std::vector<FrameRange> echoLater;
    for (const auto& range : program.echoOnly) {
        (range.begin < start + tenSeconds ? echoFirst : echoLater).push_back(range);
    }
    // The recorded energy is everything the left channel holds in these ranges, so noise there
    // lowers the figure as leftover echo does.
    analysis.erleFirstDb = negated(levelChange(program.echo, left, echoFirst, echoShiftFrames));
    analysis.erleLaterDb = negated(levelChange(program.echo, left, echoLater, echoShiftFrames));
    const auto& nearEnd = program.microphone;
    // Near 0 dB means the near end kept its level, negative that it was attenuated. Anything else
    // recorded in these ranges raises the figure.
    analysis.doubleTalkNearEndChangeDb =
        levelChange(nearEnd, left, shifted(conversation.doubleTalk, 0), shiftFrames);
    analysis.nearEndOnlyChangeDb =
        levelChange(nearEnd, left, shifted(conversation.nearEndOnly, 0), shiftFrames);

    // Windows of the ranges (a remainder of half a window or more counts as one).
    const auto windowsOf = [&](const std::vector<FrameRange>& ranges, const auto& measure) {
        constexpr auto windowFrames =
            static_cast<std::int64_t>(EchoWindows::windowSeconds * ConversationProgram::sampleRate);
        std::vector<Window> windows;
        for (const auto& range : ranges) {
            for (std::int64_t begin = range.begin; begin + windowFrames / 2 <= range.end;
                 begin += windowFrames) {
                const std::vector<FrameRange> window{
                    {begin, std::min(range.end, begin + windowFrames)}};
                // Windows without a measurable reference are left out, so entries need not be
                // evenly spaced; each carries its own start, in seconds from the conversation's
                // start.
                if (const auto decibels = measure(window)) {
                    windows.push_back(
                        {static_cast<double>(begin - start) / ConversationProgram::sampleRate,
                         *decibels});
                }
            }
        }
        return windows;
    };
    analysis.erleStartWindows = windowsOf(echoFirst, [&](const std::vector<FrameRange>& window) {
        return negated(levelChange(program.echo, left, window, echoShiftFrames));
    });
    analysis.doubleTalkStartWindows =
        windowsOf(shifted(conversation.doubleTalk, 1), [&](const std::vector<FrameRange>& window) {
            return levelChange(nearEnd, left, window, shiftFrames);
        });
    return analysis;
}

// Precision is set for each value because it stays in force on the stream after a write.
void RecordingAnalysis::print(std::ostream& stream) const {
    const auto line = [&](const char* name, std::optional<double> value, int precision) {
        stream << name << ' ';
        if (value) {
            stream << std::fixed << std::setprecision(precision) << *value;
        } else {
            stream << "n/a";
        }
        stream << '\n';
    };
    line("decodableSeconds", decodableSeconds, 2);
    line("alignmentStartMs", alignmentStartMs, 2);
    line("alignmentEndMs", alignmentEndMs, 2);
    line("echoDelayStartMs", echoDelayStartMs, 2);
    line("echoDelayEndMs", echoDelayEndMs, 2);
    line("missingStartLeftMs", missingStartLeftMs, 1);
    line("missingStartRightMs", missingStartRightMs, 1);
    line("erleFirst10sDb", erleFirstDb, 1);
    line("erleLaterDb", erleLaterDb, 1);
    line("doubleTalkNearEndChangeDb", doubleTalkNearEndChangeDb, 1);
    line("nearEndOnlyChangeDb", nearEndOnlyChangeDb, 1);
    // Writes a series as start:decibels pairs on one line, such as "0.0:12,2.0:18".
    const auto windows = [&](const char* name, const std::vector<Window>& values) {
        stream << name << ' ';
        if (values.empty()) stream << "n/a";
        for (std::size_t i = 0; i < values.size(); ++i) {
            stream << (i == 0 ? "" : ",") << std::fixed << std::setprecision(1) << values[i].seconds
                   << ':' << std::setprecision(0) << values[i].decibels;
        }
        stream << '\n';
    };
    windows("erleStartWindowsDb", erleStartWindows);
    windows("doubleTalkStartWindowsDb", doubleTalkStartWindows);
}

}  // namespace talmeric::testing
