/*
 * Draws a recording clock and two level meters from a thread of its own. Audio blocks raise two
 * atomic peaks without taking the mutex; at each interval the thread takes the peaks, resets them,
 * and passes the rendered line to `draw_`. The lost flags stay as last set. The mutex guards only
 * the stopping of the thread.
 */
#include "TalmericCaptureCLI/StatusLine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace talmeric {

namespace {

// The meters span 60 dB in ten cells, as a glance needs: speech sits in the upper half.
constexpr int meterCells = 10;
constexpr double meterFloorDBFS = -60;

// An atomic maximum: a failed exchange reloads `current`, and the loop ends once the stored peak
// is at least `value`.
void raise(std::atomic<float>& peak, float value) noexcept {
    float current = peak.load(std::memory_order_relaxed);
    // Relaxed: the drawing thread reads a level, not anything the level guards.
    while (value > current &&
           !peak.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

std::string meter(const char* name, float peak) {
    const double dBFS = peak > 0 ? 20 * std::log10(static_cast<double>(peak)) : -HUGE_VAL;
    // A peak of 0.1 is -20 dB: 40 / 60 * 10 = 6.67, rounded up to 7 cells. Levels above 0 dB stay
    // at ten.
    const int cells = std::clamp(
        static_cast<int>(std::ceil((dBFS - meterFloorDBFS) / -meterFloorDBFS * meterCells)), 0,
        meterCells);
    char level[16];
    // From here down the number would round to -100 or less. Both forms are five characters wide,
    // which keeps the columns still.
    if (dBFS <= -99.5) {
        std::snprintf(level, sizeof level, "   --");
    } else {
        std::snprintf(level, sizeof level, "%5.0f", dBFS);
    }
    return std::string(name) + " [" + std::string(static_cast<std::size_t>(cells), '#') +
           std::string(static_cast<std::size_t>(meterCells - cells), '-') + "] " + level + " dB";
}

}  // namespace

StatusLine::StatusLine(Draw draw, std::chrono::milliseconds interval)
    : draw_(std::move(draw)), interval_(interval) {
    // Started in the body, when the members that run() uses are already constructed.
    thread_ = std::thread([this] { run(); });
}

StatusLine::~StatusLine() {
    stop();
}

void StatusLine::addBlock(const std::vector<float>& samples) noexcept {
    std::array<float, 2> peaks{};
    // Samples alternate left and right; an unpaired last one is skipped.
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        peaks[0] = std::max(peaks[0], std::abs(samples[i]));
        peaks[1] = std::max(peaks[1], std::abs(samples[i + 1]));
    }
    raise(peaks_[0], peaks[0]);
    raise(peaks_[1], peaks[1]);
}

void StatusLine::setLost(RecordingSource source, bool lost) noexcept {
    (source == RecordingSource::microphone ? microphoneLost_ : systemAudioLost_)
        .store(lost, std::memory_order_relaxed);
}

// No line is drawn after this returns, and a repeated call finds nothing to join. The caller must
// not hold a lock that `draw_` takes, or the join never ends.
void StatusLine::stop() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notifyAll();
    if (thread_.joinable()) thread_.join();
}

void StatusLine::run() {
    MutexLock lock(mutex_);
    auto next = std::chrono::steady_clock::now() + interval_;
    while (!stopping_) {
        if (wake_.waitUntil(mutex_, next)) continue;  // woken, or spuriously: look again
        // Counted from the previous deadline, not from now, so drawing time does not add up to a
        // drift.
        next += interval_;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - started_);
        // Reading and clearing in one step keeps a peak that arrives in between for the next line.
        const float left = peaks_[0].exchange(0, std::memory_order_relaxed);
        const float right = peaks_[1].exchange(0, std::memory_order_relaxed);
        draw_(render(elapsed, left, right, microphoneLost_.load(std::memory_order_relaxed),
                     systemAudioLost_.load(std::memory_order_relaxed)));
    }
}

std::string StatusLine::render(std::chrono::seconds elapsed, float leftPeak, float rightPeak,
                               bool microphoneLost, bool systemAudioLost) {
    const auto seconds = elapsed.count();
    char clock[32];
    // 3725 seconds print as "REC 01:02:05"; the hours do not wrap at 24.
    std::snprintf(clock, sizeof clock, "REC %02lld:%02lld:%02lld",
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
    std::string line =
        std::string(clock) + "  " + meter("L", leftPeak) + "  " + meter("R", rightPeak);
    if (microphoneLost) line += "  microphone lost";
    if (systemAudioLost) line += "  system audio lost";
    return line;
}

}  // namespace talmeric
