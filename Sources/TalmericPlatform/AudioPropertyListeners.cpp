#include "TalmericPlatform/AudioPropertyListeners.hpp"

#include <algorithm>
#include <atomic>

#include "TalmericPlatform/Internal/SerialQueueImpl.hpp"

namespace talmeric {

struct AudioPropertyListeners::Registration {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    // The queue's machinery, not the SerialQueue object: a queue may be destroyed before its
    // listener is removed, and posting to its stopped context is then harmless.
    std::shared_ptr<SerialQueue::Impl> queue;
    struct Delivery {
        AudioHardware::ListenerBlock block;
        // Cleared by removal; a call already posted checks it on the queue, so a removal
        // made on the listener's own queue stops every later call.
        std::atomic<bool> active{true};
    };
    // What a posted call holds: never the queue, which would keep its own context alive.
    std::shared_ptr<Delivery> delivery;
};

ServerErrorCode AudioPropertyListeners::add(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            SerialQueue& queue,
                                            AudioHardware::ListenerBlock block) {
    if (!block) return ServerError::badState;
    MutexLock guard(lock_);
    for (const auto& registration : registrations_) {
        if (registration->object == object && registration->address == address &&
            registration->queue == queue.implementation() &&
            registration->delivery->block == block) {
            return ServerError::badState;
        }
    }
    auto registration = std::make_shared<Registration>();
    registration->object = object;
    registration->address = address;
    registration->queue = queue.implementation();
    registration->delivery = std::make_shared<Registration::Delivery>();
    registration->delivery->block = std::move(block);
    registrations_.push_back(std::move(registration));
    return ServerError::ok;
}

ServerErrorCode AudioPropertyListeners::remove(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               SerialQueue& queue,
                                               const AudioHardware::ListenerBlock& block) {
    MutexLock guard(lock_);
    const auto found =
        std::find_if(registrations_.begin(), registrations_.end(), [&](const auto& r) {
            return r->object == object && r->address == address &&
                   r->queue == queue.implementation() && r->delivery->block == block;
        });
    if (found == registrations_.end()) return ServerError::badState;
    (*found)->delivery->active.store(false, std::memory_order_release);
    registrations_.erase(found);
    return ServerError::ok;
}

bool AudioPropertyListeners::matches(const AudioObjectPropertyAddress& listening,
                                     const AudioObjectPropertyAddress& changed) noexcept {
    const bool selector =
        listening.mSelector == AudioSelector::wildcard || listening.mSelector == changed.mSelector;
    // The rule is one-sided: a global change reaches a listener on any scope, but a listener on
    // the global scope does not hear a change in another scope.
    const bool scope = listening.mScope == AudioScope::wildcard ||
                       changed.mScope == AudioScope::global || listening.mScope == changed.mScope;
    const bool element =
        listening.mElement == AudioElement::wildcard || listening.mElement == changed.mElement;
    return selector && scope && element;
}

void AudioPropertyListeners::notify(const std::vector<AudioPropertyChange>& changes) {
    if (changes.empty()) return;
    MutexLock guard(lock_);
    // Raw pointers are enough to mark who has been served, because the lock is held until the last
    // post and no entry can go away meanwhile.
    std::vector<const Registration*> posted;
    for (const auto& change : changes) {
        for (const auto& registration : registrations_) {
            if (registration->object != change.object ||
                !matches(registration->address, change.address) ||
                std::find(posted.begin(), posted.end(), registration.get()) != posted.end()) {
                continue;
            }
            posted.push_back(registration.get());
            std::vector<AudioObjectPropertyAddress> addresses;
            // Gathers from the whole batch, each address once. If changes A, B, A on one object
            // all match a listener, it gets a single call with the two addresses A and B, posted
            // at the first A; `posted` makes the later changes skip it.
            for (const auto& other : changes) {
                if (other.object == registration->object &&
                    matches(registration->address, other.address) &&
                    std::find(addresses.begin(), addresses.end(), other.address) ==
                        addresses.end()) {
                    addresses.push_back(other.address);
                }
            }
            // The call owns its address list, so the pointer handed to the block must not be kept
            // after the block returns.
            registration->queue->post([delivery = registration->delivery,
                                       addresses = std::move(addresses)] {
                if (!delivery->active.load(std::memory_order_acquire)) return;
                (*delivery->block)(static_cast<std::uint32_t>(addresses.size()), addresses.data());
            });
        }
    }
}

std::size_t AudioPropertyListeners::count() const {
    MutexLock guard(lock_);
    return registrations_.size();
}

}  // namespace talmeric
