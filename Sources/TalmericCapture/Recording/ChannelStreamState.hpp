#pragma once

#include <optional>

namespace talmeric {

// What the recording controller remembers about the stream it feeds into one writer channel;
// kept across replacements of the channel's source. Confined to the controller's queue.
struct ChannelStreamState {
    // The sample rate of the last chunk written; a different rate resets the writer's stream.
    std::optional<double> lastSampleRate;
};

}  // namespace talmeric
