#include "TalmericPlatform/KnownApplicationIdentifiers.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace talmeric::KnownApplicationIdentifiers {

namespace {

// What the clients of these applications report on current desktops: binary names (what
// libpulse puts into application.process.binary), Flatpak application IDs (the sandbox's
// application ID) and Snap names (the snap ID of PipeWire's sandbox check). Browsers record
// through one audio client of their own, whatever page or installed web app asked for the
// microphone: Meet and web apps in Chrome or Chromium count as Chrome.
constexpr std::pair<std::string_view, std::string_view> table[] = {
    // Zoom: the client's binary (and its older wrapper names), Flatpak, Snap.
    {"zoom", "us.zoom.xos"},
    {"zoom.real", "us.zoom.xos"},
    {"ZoomLauncher", "us.zoom.xos"},
    {"us.zoom.Zoom", "us.zoom.xos"},
    {"zoom-client", "us.zoom.xos"},
    // Teams for Linux (binary, Flatpak, Snap) and the retired Microsoft Teams client.
    {"teams-for-linux", "com.microsoft.teams2"},
    {"com.github.IsmaelMartinez.teams_for_linux", "com.microsoft.teams2"},
    {"teams", "com.microsoft.teams2"},
    {"com.microsoft.Teams", "com.microsoft.teams2"},
    // Microsoft Edge (binary, launchers, Flatpak): Microsoft ships Teams on Linux as a web
    // app installed from Edge, and Edge's audio client carries no trace of which web app
    // records, so Edge recording the microphone counts as Teams.
    {"msedge", "com.microsoft.teams2"},
    {"microsoft-edge", "com.microsoft.teams2"},
    {"microsoft-edge-stable", "com.microsoft.teams2"},
    {"microsoft-edge-beta", "com.microsoft.teams2"},
    {"microsoft-edge-dev", "com.microsoft.teams2"},
    {"com.microsoft.Edge", "com.microsoft.teams2"},
    // Google Chrome and Chromium: binaries, launchers, Flatpak, Snap.
    {"chrome", "com.google.Chrome"},
    {"google-chrome", "com.google.Chrome"},
    {"google-chrome-stable", "com.google.Chrome"},
    {"google-chrome-beta", "com.google.Chrome"},
    {"google-chrome-unstable", "com.google.Chrome"},
    {"com.google.Chrome", "com.google.Chrome"},
    {"com.google.ChromeDev", "com.google.Chrome"},
    {"chromium", "com.google.Chrome"},
    {"chromium-browser", "com.google.Chrome"},
    {"org.chromium.Chromium", "com.google.Chrome"},
    // Firefox, where Meet, Teams and Jitsi run for many Linux users: Debian's ESR and
    // Mozilla's own binaries (the tarball's firefox-bin), Flatpak and Snap (whose ID is
    // "firefox"). It records through one client in its main process.
    {"firefox", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"firefox-bin", "org.mozilla.firefox"},
    {"org.mozilla.firefox", "org.mozilla.firefox"},
    // Telegram Desktop: distribution and official binaries, Flatpak, Snap, desktop IDs.
    {"telegram-desktop", "com.tdesktop.Telegram"},
    {"Telegram", "com.tdesktop.Telegram"},
    {"org.telegram.desktop", "com.tdesktop.Telegram"},
    {"telegram-desktop.desktop", "com.tdesktop.Telegram"},
    {"org.telegram.desktop.desktop", "com.tdesktop.Telegram"},
    {"telegramdesktop", "com.tdesktop.Telegram"},
};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string bundleIdentifier(std::string_view linuxIdentifier) {
    for (const auto& [identifier, root] : table) {
        if (equalIgnoringCase(identifier, linuxIdentifier)) return std::string(root);
    }
    return std::string(linuxIdentifier);
}

}  // namespace talmeric::KnownApplicationIdentifiers
