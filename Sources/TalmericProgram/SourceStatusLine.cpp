#include "TalmericProgram/SourceStatusLine.hpp"

namespace talmeric {

std::string sourceStatusLine(const RecordingEvent::SourceStatus& status) {
    return "sourceStatus id=" + status.id.uuidString() +
           " source=" + std::string(rawValue(status.source)) +
           " status=" + std::string(rawValue(status.status));
}

}  // namespace talmeric
