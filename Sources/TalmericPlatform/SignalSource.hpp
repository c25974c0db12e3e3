#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace talmeric {

// Turns a process signal (SIGINT, SIGTERM, SIGHUP) into calls of a handler on the global queue.
// Creating the source takes the signal over for the rest of the process, so that it no longer
// ends the process, and starts delivery at once. After `cancel()` (or destruction) the
// handler is not called again and the signal is ignored, with no moment in between at which
// it would end the process; a later source for the same signal receives it again.
class SignalSource {
  public:
    SignalSource(int signalNumber, std::function<void()> handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    void cancel();

    // One source for each of the signals that ask a program to stop, all calling `handler`:
    // SIGINT (Ctrl-C), SIGTERM (kill, a session ending) and SIGHUP (the terminal window was
    // closed), so that each of them finishes a recording instead of cutting it off.
    static std::vector<std::unique_ptr<SignalSource>> forStopSignals(
        const std::function<void()>& handler);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace talmeric
