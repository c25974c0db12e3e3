/*
 * Copies incoming audio blocks into arrays sized at construction, and builds and measures the
 * signals that tests play through a capture. The callback from block() runs receive(), which fills
 * the plain arrays first and then advances the atomic counters; the readers load a counter and
 * copy only the entries it covers. The counters move by a load and a later store, not by an atomic
 * add, so one thread at a time may deliver blocks. The free functions at the end share no state
 * with the probe: two make interleaved audio, and the last two take the samples of a single
 * channel, such as channel() returns.
 */
#include "Support/CaptureProbe.hpp"

#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

namespace talmeric::testing {

namespace {

// About 100 blocks a second at the smallest block sizes in use.
constexpr double blocksPerSecond = 200;
// Clicks lie at least 50 ms apart, so this holds some 409 s of the densest possible train; later
// clicks are not recorded.
constexpr std::size_t clickCapacity = 8192;

}  // namespace

// Sizes come from the rate and duration: 48000 Hz, 2 channels and 10 s give 480000 frames (960000
// floats), 2016 block slots and a 2400-frame click spacing. Members initialise in declaration
// order, so the capacities must stay declared ahead of the arrays sized from them.
CaptureProbe::CaptureProbe(double sampleRate, std::uint32_t channels, double capacitySeconds,
                           float clickThreshold)
    : sampleRate_(sampleRate),
      channels_(channels),
      clickThreshold_(clickThreshold),
      refractoryFrames_(static_cast<std::int64_t>(sampleRate * 0.05)),
      sampleCapacity_(static_cast<std::size_t>(sampleRate * capacitySeconds)),
      blockCapacity_(static_cast<std::size_t>(capacitySeconds * blocksPerSecond) + 16),
      clickCapacity_(clickCapacity),
      samples_(new float[sampleCapacity_ * channels]()),
      blockTimes_(new HostTime[blockCapacity_]()),
      blockFrames_(new std::uint32_t[blockCapacity_]()),
      clicks_(new Click[clickCapacity_]()) {}

AudioHardware::IOBlock CaptureProbe::block() {
    return
        [this](const AudioBufferList& input, const AudioTimeStamp& time) { receive(input, time); };
}

void CaptureProbe::receive(const AudioBufferList& input, const AudioTimeStamp& time) noexcept {
    // The buffer count is tested first because the other tests index buffers[0]. A rejected block
    // leaves frames_ and blocks_ alone, so frame numbers count accepted audio only.
    if (input.buffers.size() != 1 || !time.hasValidHostTime() || !input.buffers[0].data ||
        input.buffers[0].numberChannels != channels_ ||
        input.buffers[0].dataByteSize % (channels_ * sizeof(float)) != 0) {
        malformed_.fetch_add(1, std::memory_order_release);
        return;
    }
    const auto* samples = static_cast<const float*>(input.buffers[0].data);
    const auto frameCount =
        static_cast<std::int64_t>(input.buffers[0].dataByteSize / (channels_ * sizeof(float)));
    // Relaxed loads are enough here: the delivering thread is the only writer of these counters.
    const std::int64_t first = frames_.load(std::memory_order_relaxed);
    const std::uint64_t block = blocks_.load(std::memory_order_relaxed);
    // Blocks past the capacity are still counted but their time and length are not kept, which is
    // why the readers clamp the count.
    if (block < blockCapacity_) {
        blockTimes_[block] = time.hostTime;
        blockFrames_[block] = static_cast<std::uint32_t>(frameCount);
    }
    std::uint64_t clickCount = clickCount_.load(std::memory_order_relaxed);
    for (std::int64_t i = 0; i < frameCount; ++i) {
        const float value = samples[i * channels_];
        const std::int64_t frame = first + i;
        // The initial lastClickFrame_ lies far in the past, so even frame 0 can be a click. A
        // sample 48 frames into a block at 48 kHz is stamped 1,000,000 ns after the block's host
        // time.
        if (value > clickThreshold_ && frame - lastClickFrame_ >= refractoryFrames_ &&
            clickCount < clickCapacity_) {
            clicks_[clickCount++] = Click{
                frame,
                static_cast<double>(time.hostTime) + static_cast<double>(i) * 1e9 / sampleRate_,
                value};
            lastClickFrame_ = frame;
        }
    }
    // Only the part that still fits is copied: with room for 1000 frames, 900 already received and
    // 256 arriving, 100 are kept. frames_ goes on counting beyond the capacity.
    if (static_cast<std::size_t>(first) < sampleCapacity_) {
        const auto kept =
            std::min<std::int64_t>(frameCount, static_cast<std::int64_t>(sampleCapacity_) - first);
        std::memcpy(samples_.get() + first * channels_, samples,
                    static_cast<std::size_t>(kept) * channels_ * sizeof(float));
    }
    clickCount_.store(clickCount, std::memory_order_release);
    blocks_.store(block + 1, std::memory_order_release);
    // Last: a reader that sees the frames sees everything written for them.
    frames_.store(first + frameCount, std::memory_order_release);
}

// No clamp is needed, because receive() stops adding clicks at the capacity.
std::vector<CaptureProbe::Click> CaptureProbe::clicks() const {
    const auto count = clickCount_.load(std::memory_order_acquire);
    return std::vector<Click>(clicks_.get(), clicks_.get() + count);
}

std::vector<HostTime> CaptureProbe::blockHostTimes() const {
    const auto count = std::min<std::uint64_t>(blocks(), blockCapacity_);
    return std::vector<HostTime>(blockTimes_.get(), blockTimes_.get() + count);
}

std::vector<std::uint32_t> CaptureProbe::blockFrameCounts() const {
    const auto count = std::min<std::uint64_t>(blocks(), blockCapacity_);
    return std::vector<std::uint32_t>(blockFrames_.get(), blockFrames_.get() + count);
}

// Picks every channels_-th sample, starting at index, which must be below channels_.
std::vector<float> CaptureProbe::channel(std::uint32_t index) const {
    const auto count = std::min<std::int64_t>(frames(), static_cast<std::int64_t>(sampleCapacity_));
    std::vector<float> result(static_cast<std::size_t>(count));
    for (std::int64_t frame = 0; frame < count; ++frame) {
        result[static_cast<std::size_t>(frame)] = samples_[frame * channels_ + index];
    }
    return result;
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout, as does one that comes true during the last sleep.
bool CaptureProbe::waitUntil(const std::function<bool()>& condition,
                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<float> makeClickTrain(double sampleRate, std::uint32_t channels, int count,
                                  double intervalSeconds, double leadSeconds, float amplitude) {
    // Every click gets a full interval after it, then 0.5 s more. Three clicks, 1 s apart after a
    // 0.5 s lead, make 4 s: 192000 frames at 48 kHz, with clicks at 24000, 72000 and 120000.
    const auto frames =
        static_cast<std::size_t>(sampleRate * (leadSeconds + intervalSeconds * count + 0.5));
    std::vector<float> samples(frames * channels, 0.0f);
    for (int click = 0; click < count; ++click) {
        const auto frame =
            static_cast<std::size_t>(sampleRate * (leadSeconds + intervalSeconds * click));
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            samples[frame * channels + channel] = amplitude;
        }
    }
    return samples;
}

std::vector<float> makeTone(double sampleRate, std::uint32_t channels, double frequency,
                            double seconds, float amplitude) {
    const auto frames = static_cast<std::size_t>(sampleRate * seconds);
    std::vector<float> samples(frames * channels);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // The phase is computed from the frame number, not accumulated, so rounding errors do not
        // add up over a long tone.
        const auto value =
            static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency *
                                                    static_cast<double>(frame) / sampleRate));
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            samples[frame * channels + channel] = value;
        }
    }
    return samples;
}

double measuredFrequency(const std::vector<float>& samples, double sampleRate) {
    std::optional<std::size_t> first;
    std::size_t last = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (!first) first = i;
            last = i;
            ++crossings;
        }
    }
    if (!first || crossings < 2) return 0;
    // N crossings enclose N - 1 periods. Crossings at 48, 96 and 144 at 48 kHz give 2 * 48000 / 96
    // = 1000 Hz.
    return static_cast<double>(crossings - 1) * sampleRate / static_cast<double>(last - *first);
}

double rootMeanSquare(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float value : samples) sum += static_cast<double>(value) * value;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace talmeric::testing
