#pragma once

#include <functional>
#include <memory>

#include "TalmericPlatform/AudioHardware.hpp"

namespace talmeric {

// The identity of one listener registration. The token owns the one platform listener made
// from its block when the token is made; adding and removing pass that same listener,
// because the hardware layer finds the registration to remove by the listener's identity.
// Held by std::shared_ptr: the registration's owner keeps the token until it is removed.
class AudioDeviceListenerToken {
  public:
    using Block =
        std::function<void(std::uint32_t count, const AudioObjectPropertyAddress* addresses)>;

    static std::shared_ptr<AudioDeviceListenerToken> make(Block block) {
        return std::shared_ptr<AudioDeviceListenerToken>(
            new AudioDeviceListenerToken(std::move(block)));
    }
    AudioDeviceListenerToken(const AudioDeviceListenerToken&) = delete;
    AudioDeviceListenerToken& operator=(const AudioDeviceListenerToken&) = delete;

    const Block& block() const noexcept { return block_; }
    // Calls the block with the hardware's count and addresses, on the registration's queue.
    const AudioHardware::ListenerBlock& platformListener() const noexcept {
        return platformListener_;
    }

  private:
    explicit AudioDeviceListenerToken(Block block)
        : block_(std::move(block)),
          // A copy of the block, not the token: the hardware holding the listener must not
          // keep the token alive.
          platformListener_(makeListenerBlock(block_)) {}

    const Block block_;
    const AudioHardware::ListenerBlock platformListener_;
};

}  // namespace talmeric
