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

double decibels(float peak) {
    return peak > 0 ? 20 * std::log10(static_cast<double>(peak)) : -HUGE_VAL;
}

// The level in whole dB, right-aligned in `width` columns (0: as wide as it is), or "--"
// below what a meter shows.
std::string level(float peak, int width) {
    const double dBFS = decibels(peak);
    char text[16];
    if (dBFS <= -99.5) {
        std::snprintf(text, sizeof text, "%*s", width, "--");
    } else {
        std::snprintf(text, sizeof text, "%*.0f", width, dBFS);
    }
    return text;
}

// How much of a channel the line shows, from most to least.
enum class Detail { meter, level, brief };

std::string channel(const char* name, float peak, bool lost, Detail detail) {
    if (lost) return std::string(name) + " lost";
    if (detail == Detail::brief) return std::string(name) + " " + level(peak, 0);
    if (detail == Detail::level) return std::string(name) + " " + level(peak, 0) + " dB";
    const int cells = std::clamp(static_cast<int>(std::ceil((decibels(peak) - meterFloorDBFS) /
                                                            -meterFloorDBFS * meterCells)),
                                 0, meterCells);
    return std::string(name) + " [" + std::string(static_cast<std::size_t>(cells), '#') +
           std::string(static_cast<std::size_t>(meterCells - cells), '-') + "] " + level(peak, 5) +
           " dB";
}

}  // namespace

StatusLine::StatusLine(Draw draw, std::chrono::milliseconds interval, Columns columns)
    : draw_(std::move(draw)), interval_(interval), columns_(std::move(columns)) {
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
        next += interval_;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - started_);
        const float left = peaks_[0].exchange(0, std::memory_order_relaxed);
        const float right = peaks_[1].exchange(0, std::memory_order_relaxed);
        draw_(render(elapsed, left, right, microphoneLost_.load(std::memory_order_relaxed),
                     systemAudioLost_.load(std::memory_order_relaxed), columns_()));
    }
}

std::string StatusLine::render(std::chrono::seconds elapsed, float leftPeak, float rightPeak,
                               bool microphoneLost, bool systemAudioLost, int columns) {
    const auto seconds = elapsed.count();
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld",
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
    // The last column stays free.
    const auto room = static_cast<std::size_t>(std::max(columns - 1, 0));
    for (const Detail detail : {Detail::meter, Detail::level}) {
        std::string line = "REC " + std::string(clock) + "  " +
                           channel("mic", leftPeak, microphoneLost, detail) + "  " +
                           channel("system", rightPeak, systemAudioLost, detail);
        if (line.size() <= room) return line;
    }
    std::string line = std::string(clock) + " " +
                       channel("mic", leftPeak, microphoneLost, Detail::brief) + " " +
                       channel("system", rightPeak, systemAudioLost, Detail::brief);
    if (line.size() <= room) return line;
    line = clock;
    return line.substr(0, room);
}

}  // namespace talmeric
