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

// The live line a recording shows on a terminal: the elapsed time, each channel's level as a
// small meter, and a marker while a source is lost:
//
//     REC 00:01:23  L [######----]  -18 dB  R [###-------]  -31 dB  microphone lost
//
// `addBlock` takes the written stereo blocks (on the writer's queue); `setLost` the sources'
// status (on the console's event thread). A thread of its own hands the line to `draw` a few
// times a second until `stop`, which returns once it will draw no more.
class StatusLine {
  public:
    using Draw = std::function<void(const std::string& line)>;

    explicit StatusLine(Draw draw,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(250));
    ~StatusLine();  // stops
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // Interleaved left/right samples of one written block; any thread.
    void addBlock(const std::vector<float>& samples) noexcept;
    void setLost(RecordingSource source, bool lost) noexcept;
    void stop();

    // The line for `elapsed` and the two channels' peaks (0…1, 0 for silence) since the last.
    static std::string render(std::chrono::seconds elapsed, float leftPeak, float rightPeak,
                              bool microphoneLost, bool systemAudioLost);

  private:
    void run();

    const Draw draw_;
    const std::chrono::milliseconds interval_;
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
