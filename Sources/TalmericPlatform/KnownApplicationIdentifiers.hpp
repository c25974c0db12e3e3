#pragma once

#include <string>
#include <string_view>

namespace talmeric {

// Sound-server clients carry Linux identifiers (a binary name, an application ID, a sandbox
// application ID). The meeting applications the program recognises are known by their
// bundle-identifier roots ("us.zoom.xos", "com.microsoft.teams2", "com.google.Chrome",
// "org.mozilla.firefox", "com.tdesktop.Telegram", "ru.keepcoder.Telegram"); this table maps the
// usual Linux identifiers of those applications onto the roots, so that recognition works
// unchanged.
namespace KnownApplicationIdentifiers {

// The bundle identifier for a Linux identifier: the known root when the identifier is one
// of the table's (compared without regard to case), the identifier itself otherwise.
std::string bundleIdentifier(std::string_view linuxIdentifier);

}  // namespace KnownApplicationIdentifiers
}  // namespace talmeric
