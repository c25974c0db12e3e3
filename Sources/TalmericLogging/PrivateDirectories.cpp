#include "TalmericLogging/PrivateDirectories.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace talmeric::PrivateDirectories {

bool create(const std::filesystem::path& path, std::error_code& error) noexcept {
    error.clear();
    try {
        // The missing folders, from the deepest up to the first one that exists.
        std::vector<std::filesystem::path> missing;
        auto deepest = path.lexically_normal();
        if (!deepest.has_filename()) deepest = deepest.parent_path();  // "a/b/" is "a/b"
        for (auto folder = deepest; !folder.empty(); folder = folder.parent_path()) {
            struct stat status {};
            if (::stat(folder.c_str(), &status) == 0) {
                if (!S_ISDIR(status.st_mode)) {
                    error = std::make_error_code(std::errc::not_a_directory);
                    return false;
                }
                break;
            }
            if (errno != ENOENT) {
                error = std::error_code(errno, std::generic_category());
                return false;
            }
            missing.push_back(folder);
        }
        for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
            // Another process may make the same folder at the same moment; that one is fine.
            if (::mkdir(folder->c_str(), ownerOnlyMode) != 0 && errno != EEXIST) {
                error = std::error_code(errno, std::generic_category());
                return false;
            }
        }
        return !missing.empty();
    } catch (const std::bad_alloc&) {
        error = std::make_error_code(std::errc::not_enough_memory);
        return false;
    }
}

bool create(const std::filesystem::path& path) {
    std::error_code error;
    const bool made = create(path, error);
    if (error) throw std::filesystem::filesystem_error("cannot create the folder", path, error);
    return made;
}

}  // namespace talmeric::PrivateDirectories
