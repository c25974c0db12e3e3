// The system tap's lifecycle listeners: the ends of capture that the platform announces.
#include "TalmericCapture/Capture/SystemTap.hpp"
#include "TalmericLogging/Logger.hpp"

namespace talmeric {

void SystemTap::addLifecycleListener(AudioObjectID objectID, std::uint32_t selector,
                                     TapError error) {
    const AudioObjectPropertyAddress address{selector, AudioScope::global, AudioElement::main};
    // The notification itself is the event; the property's new value is not read. The
    // handler is the one set when the tap was prepared.
    auto block = makeListenerBlock([error, handler = unexpectedStopHandler_](
                                       std::uint32_t, const AudioObjectPropertyAddress*) {
        logger().notice(LogMessage("capture ended source=", pub(error.description())));
        if (handler) handler(std::make_exception_ptr(error));
    });
    const ServerErrorCode status =
        propertyAPI_.addPropertyListener(objectID, address, lifecycleQueue_, block);
    if (status != ServerError::ok) {
        throw TapError::serverError("observe system audio lifecycle", status);
    }
    lifecycleListeners_.push_back(LifecycleListener{objectID, address, std::move(block)});
}

void SystemTap::installLifecycleListeners() {
    using Kind = AggregateComposition::Kind;
    if (aggregateComposition_.kind() == Kind::defaultSystemOutput) {
        addLifecycleListener(kAudioObjectSystemObject, AudioSelector::defaultSystemOutputDevice,
                             TapError::defaultOutputChanged());
    }
    if (aggregateComposition_.kind() != Kind::tapOnly) {
        addLifecycleListener(outputDeviceID_, AudioSelector::deviceIsAlive,
                             TapError::deviceUnavailable());
    }
    addLifecycleListener(aggregateID_, AudioSelector::ioStoppedAbnormally,
                         TapError::ioStoppedAbnormally());
}

}  // namespace talmeric
