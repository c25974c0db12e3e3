#pragma once

#include <functional>
#include <memory>

namespace talmeric {

// Turns a process signal (SIGINT, SIGTERM) into calls of a handler on the global queue.
// Creating the source sets the signal's default action to "ignore", so that the signal no
// longer ends the process, and starts delivery at once. After `cancel()` (or destruction)
// the handler is not called again and the signal stays ignored.
class SignalSource {
public:
    SignalSource(int signalNumber, std::function<void()> handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    void cancel();

    struct State;

private:
    const int signalNumber_;
    std::shared_ptr<State> state_;
};

}  // namespace talmeric
