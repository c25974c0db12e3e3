#pragma once

#include <memory>
#include <string>

#include "TalmericAutorecord/DesktopNotifier.hpp"

namespace talmeric {

// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications.Notify) on the user's session bus, over sd-bus.
//
// The bus is opened on the first notification ($DBUS_SESSION_BUS_ADDRESS, else the user's
// runtime directory). Without a session bus, or in a build without libsystemd, nothing is
// sent and nothing fails; a bus that fails later is dropped and opened again on the next
// notification. Each call is sent without waiting for the reply, so a notification service
// that hangs never holds the caller. Not thread-safe: one caller at a time.
class SessionBusNotifier final : public DesktopNotifier {
  public:
    // `applicationName` is the sender's name the notification server shows.
    explicit SessionBusNotifier(std::string applicationName);
    ~SessionBusNotifier() override;
    SessionBusNotifier(const SessionBusNotifier&) = delete;
    SessionBusNotifier& operator=(const SessionBusNotifier&) = delete;

    void notify(const std::string& summary, const std::string& body) override;

  private:
    struct Bus;

    const std::string applicationName_;
    std::unique_ptr<Bus> bus_;  // null until the first notification, or after a failure
};

}  // namespace talmeric
