#include "TalmericCapture/Capture/MicOutputRouteMonitor.hpp"

#include "TalmericCapture/Capture/MicError.hpp"
#include "TalmericLogging/Internal/UTF8.hpp"
#include "TalmericLogging/Logger.hpp"

namespace talmeric {

namespace {

const Logger& logger() {
    static const Logger instance("talmeric", "mic-input");
    return instance;
}

// Used as the output name in a Selection when the real one cannot be read, so the log lines still
// have something to print.
constexpr const char* unavailableName = "<unavailable>";

const char* modeName(bool voiceProcessingEnabled) {
    return voiceProcessingEnabled ? "vp" : "raw";
}

// The choice when the device or its transport cannot be determined: voice processing on, with no
// transport recorded.
MicOutputRouteMonitor::Selection fallback(std::string outputName) {
    return {true, std::move(outputName), std::nullopt};
}

}  // namespace

std::string MicOutputRouteMonitor::Selection::transportFourCC() const {
    if (!transport) return "<unknown>";
    const std::uint32_t code = *transport;
    // Each cast keeps the low eight bits of the shifted code: 0x626C7565 gives 0x62, 0x6C, 0x75,
    // 0x65, which reads "blue". The array has no terminating zero, so its length is passed
    // explicitly below.
    const char bytes[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                           static_cast<char>(code >> 8), static_cast<char>(code)};
    return detail::repairedUTF8(std::string_view(bytes, 4));
}

std::shared_ptr<MicOutputRouteMonitor> MicOutputRouteMonitor::make(
    AudioDeviceMonitorAPI api, std::shared_ptr<SerialQueue> queue) {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required because prepare() uses weak_from_this().
    return std::shared_ptr<MicOutputRouteMonitor>(
        new MicOutputRouteMonitor(std::move(api), std::move(queue)));
}

std::shared_ptr<MicOutputRouteMonitor> MicOutputRouteMonitor::make(AudioDeviceMonitorAPI api) {
    return make(std::move(api), std::make_shared<SerialQueue>("talmeric.mic-output-route"));
}

MicOutputRouteMonitor::MicOutputRouteMonitor(AudioDeviceMonitorAPI api,
                                             std::shared_ptr<SerialQueue> queue)
    : api_(std::move(api)), queue_(std::move(queue)) {}

MicOutputRouteMonitor::~MicOutputRouteMonitor() {
    // The last owner may let go on any thread, the monitor's own queue included; the
    // listener must not outlive the monitor either way.
    queue_->syncOrInline([this] { stopOnQueue(); });
}

// Asks for the device, its name and its transport in turn. Only the device and the transport
// affect the mode: a Bluetooth output whose name cannot be read still selects raw.
MicOutputRouteMonitor::Selection MicOutputRouteMonitor::readSelection() const {
    AudioObjectID device = kAudioObjectUnknown;
    try {
        device = api_.defaultDevice(AudioSelector::defaultOutputDevice);
    } catch (const std::exception& error) {
        logger().error(LogMessage("mic output route read failed step=defaultDevice error=",
                                  pub(error.what())));
        return fallback(unavailableName);
    }
    // A query that succeeds but finds no default output is handled like a failed one.
    if (device == kAudioObjectUnknown) {
        logger().error("mic output route read failed step=defaultDevice error=no device");
        return fallback(unavailableName);
    }
    std::string name = unavailableName;
    try {
        name = api_.describeDevice(device).name.value_or(unavailableName);
    } catch (const std::exception& error) {
        logger().error(LogMessage("mic output route read failed step=describeDevice error=",
                                  pub(error.what())));
    }
    std::uint32_t transport = 0;
    try {
        transport = api_.transportType(device);
    } catch (const std::exception& error) {
        logger().error(LogMessage("mic output route read failed step=transportType error=",
                                  pub(error.what())));
        // The mode falls back, but the name already read is kept for the log.
        return fallback(std::move(name));
    }
    const bool bluetooth =
        transport == AudioTransport::bluetooth || transport == AudioTransport::bluetoothLE;
    return {!bluetooth, std::move(name), transport};
}

MicOutputRouteMonitor::Selection MicOutputRouteMonitor::prepare() {
    return queue_->syncOrInline([this] {
        signalSent_ = false;
        if (listener_) stopOnQueue();  // a second preparation replaces the first one's listener
        signalSent_ = false;
        std::weak_ptr<MicOutputRouteMonitor> weakSelf = weak_from_this();
        auto token = AudioDeviceListenerToken::make(
            [weakSelf](std::uint32_t, const AudioObjectPropertyAddress*) {
                // Delivered on `queue`, where the handler must run.
                if (auto self = weakSelf.lock()) self->handleDefaultOutputChanged();
            });
        const AudioObjectPropertyAddress address{AudioSelector::defaultOutputDevice,
                                                 AudioScope::global, AudioElement::main};
        const ServerErrorCode status =
            api_.addListener(kAudioObjectSystemObject, address, *queue_, token);
        Selection selection;
        if (status != ServerError::ok) {
            logger().error(LogMessage("mic output listener add failed status=", pub(status)));
            selection = readSelection();
            selection.voiceProcessingEnabled = true;
            armed_ = false;
        } else {
            listener_ = Listener{kAudioObjectSystemObject, address, std::move(token)};
            selection = readSelection();
            armed_ = true;
        }
        selection_ = selection;
        logger().notice(LogMessage("mic mode=", pub(modeName(selection.voiceProcessingEnabled)),
                                   " output=", pub(selection.outputName),
                                   " transport=", pub(selection.transportFourCC())));
        return selection;
    });
}

void MicOutputRouteMonitor::handleDefaultOutputChanged() {
    queue_->assertCurrent();
    // Turns away a notification that was already queued when the monitor stopped, and any that
    // follow the one signal.
    if (!armed_ || signalSent_ || !selection_) return;
    Selection current = readSelection();
    // Only the decision is compared. Moving from a wired output to a Bluetooth one goes from true
    // to false and signals. A failed read counts as true, so it signals if the microphone was
    // running raw.
    if (current.voiceProcessingEnabled == selection_->voiceProcessingEnabled) {
        // Another output with the same decision is followed quietly.
        selection_ = std::move(current);
        return;
    }
    // Both flags change before the handler is called, so the handler may call stop() or prepare()
    // from this queue without its state being overwritten afterwards.
    armed_ = false;
    signalSent_ = true;
    logger().notice(LogMessage(
        "mic output route changed mode=", pub(modeName(selection_->voiceProcessingEnabled)), "->",
        pub(modeName(current.voiceProcessingEnabled)), " output=", pub(current.outputName),
        " transport=", pub(current.transportFourCC())));
    logger().notice("capture ended source=outputRouteChanged");
    if (unexpectedStopHandler_) {
        unexpectedStopHandler_(std::make_exception_ptr(MicError::outputRouteChanged()));
    }
}

// Waits until the work on the queue is done, so a notification being handled on another thread has
// finished when this returns.
void MicOutputRouteMonitor::stop() {
    queue_->syncOrInline([this] { stopOnQueue(); });
}

void MicOutputRouteMonitor::stopOnQueue() {
    armed_ = false;
    signalSent_ = true;
    selection_.reset();
    if (!listener_) return;
    const Listener listener = std::move(*listener_);
    listener_.reset();
    const ServerErrorCode status =
        api_.removeListener(listener.objectID, listener.address, *queue_, listener.token);
    if (status != ServerError::ok) {
        logger().error(LogMessage("mic output listener remove failed status=", pub(status)));
    }
}

void MicOutputRouteMonitor::setUnexpectedStopHandler(CaptureSource::UnexpectedStopHandler handler) {
    // Capturing by reference works because the call returns only after the lambda has run. Going
    // through the queue also keeps the handler from being replaced by another thread while it is
    // being called.
    queue_->syncOrInline([&] { unexpectedStopHandler_ = std::move(handler); });
}

bool MicOutputRouteMonitor::isArmedForTesting() {
    return queue_->syncOrInline([this] { return armed_; });
}

}  // namespace talmeric
