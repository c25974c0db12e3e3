#include "TalmericPlatform/KnownApplicationIdentifiers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace talmeric::KnownApplicationIdentifiers {

namespace {

// Binary names and application IDs (Flatpak and desktop-file IDs) as the clients report them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> table{{
    {"zoom", "us.zoom.xos"},
    {"zoom.real", "us.zoom.xos"},
    {"ZoomLauncher", "us.zoom.xos"},
    {"us.zoom.Zoom", "us.zoom.xos"},
    {"teams-for-linux", "com.microsoft.teams2"},
    {"com.github.IsmaelMartinez.teams_for_linux", "com.microsoft.teams2"},
    {"teams", "com.microsoft.teams2"},
    {"com.microsoft.Teams", "com.microsoft.teams2"},
    {"chrome", "com.google.Chrome"},
    {"google-chrome", "com.google.Chrome"},
    {"google-chrome-stable", "com.google.Chrome"},
    {"google-chrome-beta", "com.google.Chrome"},
    {"com.google.Chrome", "com.google.Chrome"},
    {"telegram-desktop", "com.tdesktop.Telegram"},
    {"Telegram", "com.tdesktop.Telegram"},
    {"org.telegram.desktop", "com.tdesktop.Telegram"},
    {"telegram-desktop.desktop", "com.tdesktop.Telegram"},
    {"org.telegram.desktop.desktop", "com.tdesktop.Telegram"},
    {"telegramdesktop", "com.tdesktop.Telegram"},
}};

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
