#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TalmericCapture/Recording/RecordingSource.hpp"
#include "TalmericPlatform/Mutex.hpp"

namespace talmeric {

// The live line a recording shows on a terminal: the elapsed time and each channel's level as
// a small meter, or "lost" while its source is away:
//
//     REC 00:01:23  mic [######----]   -18 dB  system [###-------]   -31 dB
//     REC 00:01:24  mic lost  system [###-------]   -31 dB
//
// It fits the terminal's width, less one column (a line that reaches the last column makes
// some terminals wrap): 69 columns at most, and in a narrower terminal first without the
// meters' bars, then as little as "00:01:23 mic -18 system -31", then the time alone.
//
// `addBlock` takes the written stereo blocks (on the writer's queue); `setLost` the sources'
// status (on the console's event thread). A thread of its own hands the line to `draw` a few
// times a second until `stop`, which returns once it will draw no more.
class StatusLine {
  public:
    using Draw = std::function<void(const std::string& line)>;
    // The terminal's width in columns, asked before every line (it may be resized).
    using Columns = std::function<int()>;

    explicit StatusLine(
        Draw draw, std::chrono::milliseconds interval = std::chrono::milliseconds(250),
        Columns columns = [] { return 80; });
    ~StatusLine();  // stops
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // Interleaved left/right samples of one written block; any thread.
    void addBlock(const std::vector<float>& samples) noexcept;
    void setLost(RecordingSource source, bool lost) noexcept;
    void stop();

    // The line for `elapsed` and the two channels' peaks (0…1, 0 for silence) since the last,
    // for a terminal `columns` wide.
    static std::string render(std::chrono::seconds elapsed, float leftPeak, float rightPeak,
                              bool microphoneLost, bool systemAudioLost, int columns = 80);

  private:
    void run();

    const Draw draw_;
    const std::chrono::milliseconds interval_;
    const Columns columns_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    // Largest absolute sample of each channel since the last line; taken by the drawing thread.
    std::array<std::atomic<float>, 2> peaks_{};
    std::atomic<bool> microphoneLost_{false};
    std::atomic<bool> systemAudioLost_{false};
    Mutex mutex_;
    ConditionVariable wake_;
    bool stopping_ TALMERIC_GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace talmeric
