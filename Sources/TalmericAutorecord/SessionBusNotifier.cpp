/*
 * Sends desktop notifications as D-Bus method calls over a connection that is opened when first
 * needed and kept in bus_. notify opens it if there is none, hands it to sendNotify, and drops it
 * when sending fails, so that the next call starts afresh. Failures are logged and go no further;
 * without sd-bus, notify only logs.
 */
#include "TalmericAutorecord/SessionBusNotifier.hpp"

#include "TalmericLogging/Logger.hpp"

#if TALMERIC_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#endif

namespace talmeric {

namespace {

const Logger& notifierLogger() {
    static const Logger logger("talmeric", "desktop-notifications");
    return logger;
}

}  // namespace

#if TALMERIC_HAVE_SYSTEMD

struct SessionBusNotifier::Bus {
    sd_bus* connection = nullptr;
    ~Bus() { sd_bus_flush_close_unref(connection); }
};

namespace {

// Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout).
int sendNotify(sd_bus* bus, const std::string& applicationName, const std::string& summary,
               const std::string& body) {
    // Stays null if the message cannot be made, which the unref below accepts. Each later step
    // runs only if the one before succeeded, so the first negative errno is what is returned.
    sd_bus_message* message = nullptr;
    int result = sd_bus_message_new_method_call(bus, &message, "org.freedesktop.Notifications",
                                                "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify");
    if (result >= 0) {
        // Arrays are passed as a count and then their elements: 0 means no actions, and 1
        // announces a single hint, "urgency", a byte of 1 (normal). The final -1 leaves the expiry
        // to the server.
        result = sd_bus_message_append(message, "susssasa{sv}i", applicationName.c_str(), 0u,
                                       "audio-input-microphone", summary.c_str(), body.c_str(), 0,
                                       1, "urgency", "y", static_cast<std::uint8_t>(1), -1);
    }
    // Nobody waits for the answer: the notification id is of no use to us.
    if (result >= 0) result = sd_bus_message_set_expect_reply(message, 0);
    if (result >= 0) result = sd_bus_send(bus, message, nullptr);
    // Sending may only queue the message, and no event loop here would write it out later.
    if (result >= 0) result = sd_bus_flush(bus);
    sd_bus_message_unref(message);
    return result;
}

}  // namespace

void SessionBusNotifier::notify(const std::string& summary, const std::string& body) {
    if (!bus_) {
        auto bus = std::make_unique<Bus>();
        if (const int result = sd_bus_open_user(&bus->connection); result < 0) {
            notifierLogger().info(
                LogMessage("no session bus for notifications errno=", pub(-result)));
            return;
        }
        // Kept only once opened, so a failed attempt is repeated at the next notification.
        bus_ = std::move(bus);
    }
    if (const int result = sendNotify(bus_->connection, applicationName_, summary, body);
        result < 0) {
        notifierLogger().warning(LogMessage("notification not sent errno=", pub(-result)));
        bus_.reset();
    }
}

#else

struct SessionBusNotifier::Bus {};

void SessionBusNotifier::notify(const std::string&, const std::string&) {
    notifierLogger().info("built without sd-bus: no desktop notification");
}

#endif

SessionBusNotifier::SessionBusNotifier(std::string applicationName)
    : applicationName_(std::move(applicationName)) {}

// Defined here because unique_ptr needs the complete Bus to delete it.
SessionBusNotifier::~SessionBusNotifier() = default;

}  // namespace talmeric
