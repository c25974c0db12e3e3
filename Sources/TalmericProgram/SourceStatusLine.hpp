#pragma once

#include <string>

#include "TalmericCapture/Recording/RecordingEvent.hpp"

namespace talmeric {

// The line both programs print when a source is lost or back, for scripts to read:
// "sourceStatus id=<UUID> source=<microphone|systemAudio> status=<raw status>".
std::string sourceStatusLine(const RecordingEvent::SourceStatus& status);

}  // namespace talmeric
