// The controller wired to the live dependencies.
#include <utility>

#include "TalmericCapture/Recording/RecordingController.hpp"

namespace talmeric {

// Passes on a closure instead of finished dependencies, so the options provider and the live
// device monitor are bound together only when that closure runs.
std::shared_ptr<RecordingController> RecordingController::make(
    std::function<RecordingOptions()> optionsProvider, OutputURLFor outputURLFor) {
    return make(std::move(outputURLFor), [optionsProvider = std::move(optionsProvider)] {
        return RecordingDependencies::live(optionsProvider, AudioDeviceMonitorAPI::live());
    });
}

}  // namespace talmeric
