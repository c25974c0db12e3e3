#include "TalmericPlatform/AudioHardwareTypes.hpp"

#include <algorithm>

namespace talmeric {

std::string fourCCString(std::uint32_t code) {
    std::string text(4, ' ');
    for (int index = 0; index < 4; ++index) {
        const auto character = static_cast<char>((code >> (8 * (3 - index))) & 0xFF);
        text[static_cast<std::size_t>(index)] =
            (character >= 32 && character < 127) ? character : '?';
    }
    return text;
}

DeviceTransport deviceTransport(std::uint32_t transportCode) noexcept {
    if (transportCode == AudioTransport::builtIn) return DeviceTransport::internal;
    if (transportCode == AudioTransport::usb) return DeviceTransport::usb;
    if (transportCode == AudioTransport::bluetooth) return DeviceTransport::bluetooth;
    if (transportCode == AudioTransport::bluetoothLE) return DeviceTransport::bluetoothLE;
    if (transportCode == AudioTransport::virtual_) return DeviceTransport::virtualDevice;
    return DeviceTransport::unknown;
}

AudioStreamBasicDescription AudioStreamBasicDescription::float32(double sampleRate,
                                                                 std::uint32_t channels,
                                                                 bool interleaved) {
    AudioStreamBasicDescription description;
    description.mSampleRate = sampleRate;
    description.mFormatID = kAudioFormatLinearPCM;
    description.mFormatFlags = AudioFormatFlags::isFloat | AudioFormatFlags::isPacked |
                               (interleaved ? 0u : AudioFormatFlags::isNonInterleaved);
    // Without interleaving each channel has its own buffer, so a frame there is one 4-byte sample
    // whatever the channel count; interleaved stereo gives 4 * 2 = 8.
    const std::uint32_t bytesPerFrame = interleaved ? 4 * channels : 4;
    description.mBytesPerPacket = bytesPerFrame;
    description.mFramesPerPacket = 1;
    description.mBytesPerFrame = bytesPerFrame;
    description.mChannelsPerFrame = channels;
    description.mBitsPerChannel = 32;
    return description;
}

AudioDictionary::AudioDictionary(std::initializer_list<std::pair<std::string, Value>> entries) {
    // Going through `set` keeps keys unique: for a key listed twice the later value wins, in the
    // earlier one's position.
    for (const auto& [key, value] : entries) set(key, value);
}

void AudioDictionary::set(const std::string& key, Value value) {
    const auto existing = std::find_if(entries_.begin(), entries_.end(),
                                       [&](const auto& entry) { return entry.first == key; });
    if (existing != entries_.end()) {
        existing->second = std::move(value);
    } else {
        entries_.emplace_back(key, std::move(value));
    }
}

// The pointer refers into the vector, so a later `set` that adds a key can leave it dangling.
const AudioDictionary::Value* AudioDictionary::find(const std::string& key) const noexcept {
    for (const auto& entry : entries_) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

const std::string* AudioDictionary::string(const std::string& key) const noexcept {
    const Value* value = find(key);
    return value ? std::get_if<std::string>(value) : nullptr;
}

const bool* AudioDictionary::boolean(const std::string& key) const noexcept {
    const Value* value = find(key);
    return value ? std::get_if<bool>(value) : nullptr;
}

const std::vector<AudioDictionary>* AudioDictionary::array(const std::string& key) const noexcept {
    const Value* value = find(key);
    return value ? std::get_if<std::vector<AudioDictionary>>(value) : nullptr;
}

std::vector<std::string> AudioDictionary::keys() const {
    std::vector<std::string> keys;
    keys.reserve(entries_.size());
    for (const auto& entry : entries_) keys.push_back(entry.first);
    return keys;
}

// The comparison is order-sensitive: the same keys and values inserted in a different order
// compare unequal.
bool AudioDictionary::operator==(const AudioDictionary& other) const {
    return entries_ == other.entries_;
}

}  // namespace talmeric
