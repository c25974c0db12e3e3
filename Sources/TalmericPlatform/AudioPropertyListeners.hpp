#pragma once

#include <memory>
#include <vector>

#include "TalmericPlatform/AudioHardware.hpp"
#include "TalmericPlatform/Mutex.hpp"

namespace talmeric {

// One property change: the object and the address that changed.
struct AudioPropertyChange {
    AudioObjectID object = kAudioObjectUnknown;
    AudioObjectPropertyAddress address;

    bool operator==(const AudioPropertyChange&) const = default;
};

// A change of `selector` on `object`'s main element, in the global scope unless told.
inline AudioPropertyChange propertyChange(AudioObjectID object, std::uint32_t selector,
                                          std::uint32_t scope = AudioScope::global) {
    return AudioPropertyChange{object, {selector, scope, AudioElement::main}};
}

// The listener registrations of a hardware implementation and their delivery. Thread-safe;
// `notify` never calls a block inline: each call is posted to the listener's queue, so the
// thread that reports changes (a sound-server main loop, a test script) never runs client code.
class AudioPropertyListeners {
  public:
    AudioPropertyListeners() = default;
    AudioPropertyListeners(const AudioPropertyListeners&) = delete;
    AudioPropertyListeners& operator=(const AudioPropertyListeners&) = delete;

    // `badState` for a null block or a block already registered for the same object, address
    // and queue.
    ServerErrorCode add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                        SerialQueue& queue, AudioHardware::ListenerBlock block);
    // `badState` when no such registration exists.
    ServerErrorCode remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           SerialQueue& queue, const AudioHardware::ListenerBlock& block);

    // Posts one call per matching registration, carrying every change of the batch that
    // matches it. Calls are posted in the order of the first change that matches each
    // registration, so a listener of an earlier change hears of it first on a shared queue.
    void notify(const std::vector<AudioPropertyChange>& changes);

    // Whether a registered `listening` address hears a `changed` one (wildcards, and a
    // global-scope change reaching every scope).
    static bool matches(const AudioObjectPropertyAddress& listening,
                        const AudioObjectPropertyAddress& changed) noexcept;

    std::size_t count() const;

  private:
    struct Registration;

    mutable Mutex lock_;
    std::vector<std::shared_ptr<Registration>> registrations_ TALMERIC_GUARDED_BY(lock_);
};

}  // namespace talmeric
