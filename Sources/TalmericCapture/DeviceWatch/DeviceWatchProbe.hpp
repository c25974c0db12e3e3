#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace talmeric {

class Semaphore;
struct DeviceWatchObserveDependencies;

// Which microphone source a device-watch run captures from.
enum class DeviceWatchMicMode {
    vp,   // the microphone with the platform's voice processing
    raw,  // the microphone without voice processing
    off,  // no microphone source
};

std::string_view rawValue(DeviceWatchMicMode mode) noexcept;
// Accepts exactly "vp", "raw" and "off".
std::optional<DeviceWatchMicMode> deviceWatchMicModeFromRawValue(std::string_view text) noexcept;

// One `--watch-devices observe` run for the command line: chooses the folder, opens its
// journal, runs a `DeviceWatchObserveSession` until SIGINT, SIGTERM, SIGHUP, Enter on a terminal or
// a failure of the session asks it to stop, and returns the folder.
class DeviceWatchProbe {
  public:
    // The pass this probe runs, as journal lines and folder names carry it.
    static constexpr std::string_view passName = "observe";

    // `outputDirectory` absent: a new folder under DeviceWatchJournal::defaultBaseDirectory()
    // named after the local time, "yyyy-MM-dd_HH-mm-ss-observe".
    DeviceWatchProbe(std::optional<std::filesystem::path> outputDirectory,
                     DeviceWatchMicMode micMode);

    // Blocks the calling thread for the whole run and returns the folder holding
    // "events.jsonl". Throws when the folder cannot be made, when the journal already exists
    // there (nothing is started then), when the session cannot start (after stopping it, so
    // that the journal ends with a "stop" line where it can) or when stopping fails (the
    // journal is closed in any case). SIGINT, SIGTERM and SIGHUP stay ignored afterwards.
    std::filesystem::path runObserve() const;

    // The default folder of a run started now.
    static std::filesystem::path defaultDirectory(std::string_view pass);

  private:
    // The run itself; `installStopSources` is called once the session has started.
    std::filesystem::path run(const DeviceWatchObserveDependencies& dependencies,
                              const std::shared_ptr<Semaphore>& stop,
                              const std::function<void()>& installStopSources) const;

    const std::optional<std::filesystem::path> outputDirectory_;
    const DeviceWatchMicMode micMode_;
};

}  // namespace talmeric
