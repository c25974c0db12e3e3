#pragma once

#include <filesystem>
#include <system_error>

namespace talmeric {

// The folders this program keeps a user's recordings, journals and logs in. Every folder it
// has to make is made readable by its owner only (mode 0700, narrowed further by the umask),
// so that another user of the machine cannot list them; a folder that exists already is left
// as it is, whatever its mode, since the user chose it.
namespace PrivateDirectories {

// Makes `path` and every missing folder above it. Returns true when it made the last one,
// false when it was there already. Throws std::filesystem::filesystem_error, as
// std::filesystem::create_directories does, when a folder cannot be made or something that
// is not a folder stands in the way.
bool create(const std::filesystem::path& path);
// The same, with the failure in `error` instead of thrown.
bool create(const std::filesystem::path& path, std::error_code& error) noexcept;

// The mode of every folder `create` makes.
inline constexpr unsigned ownerOnlyMode = 0700;

}  // namespace PrivateDirectories
}  // namespace talmeric
