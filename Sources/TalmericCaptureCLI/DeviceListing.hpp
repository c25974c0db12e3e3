#pragma once

#include <string>
#include <vector>

#include "TalmericCapture/Devices/AudioDeviceList.hpp"

namespace talmeric {

// What `talmeric-capture --list-devices` prints: the microphones and the output devices, one
// line each with the server name (what --mic-device and --system-device take), the
// description, the rate and the channels, the defaults marked:
//
//     Microphones (sources), for --mic-device:
//     * internal-mic  Built-in Microphone  48000 Hz  1 channel
//       headset-mic   Bluetooth Headset    16000 Hz  1 channel
//     Output devices (sinks, what they play is recorded), for --system-device:
//     * speakers      Built-in Speakers    48000 Hz  2 channels
//     (* the default)
namespace DeviceListing {

std::vector<std::string> lines(const AudioDeviceList& devices);
// The devices of the sound server the environment names; throws AudioDeviceChoiceError.
AudioDeviceList readLive();

}  // namespace DeviceListing
}  // namespace talmeric
