#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "TalmericCapture/Activity/MicProcessReading.hpp"

namespace talmeric::testing {

// A process reader that answers from a script: one answer per read (a list of processes, or
// a failure with a description), the last answer repeated once the script runs out. Each
// read first runs `beforeRead` (a test's clock or stop signal), and records what it was
// asked for. Thread-safe.
class ScriptedProcessReader final : public MicProcessReading {
  public:
    using Processes = std::vector<MicActivityMonitor::Process>;
    struct Failure {
        std::string description;
    };
    using Answer = std::variant<Processes, Failure>;
    struct Request {
        bool includeInputDevices;
        bool includeOutputState;
        bool operator==(const Request&) const = default;
    };
    // The error a failing read throws.
    class ReadError : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    explicit ScriptedProcessReader(std::vector<Answer> script)
        : script_(script.begin(), script.end()) {}

    std::function<void(std::size_t readIndex)> beforeRead;

    Processes readProcesses(bool includeInputDevices, bool includeOutputState) const override {
        Answer answer;
        std::size_t index = 0;
        {
            std::lock_guard guard(mutex_);
            index = requests_.size();
            requests_.push_back({includeInputDevices, includeOutputState});
            answer = script_.size() > 1 ? script_.front() : script_.back();
            if (script_.size() > 1) script_.pop_front();
        }
        if (beforeRead) beforeRead(index);
        if (const auto* failure = std::get_if<Failure>(&answer)) {
            throw ReadError(failure->description);
        }
        return std::get<Processes>(answer);
    }

    std::vector<Request> requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::deque<Answer> script_;
    mutable std::vector<Request> requests_;
};

}  // namespace talmeric::testing
