#pragma once

namespace talmeric {

// Where a recording's channel stands with its source.
enum class SourcePhase {
    active,              // delivering
    awaitingFirstBlock,  // a replacement is open but has not delivered yet
    unavailable,         // stopped; a replacement is pending
};

}  // namespace talmeric
