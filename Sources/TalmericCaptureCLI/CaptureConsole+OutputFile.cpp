// Where a recording goes: the folder (~/Talmeric, or the one asked for) and the dated file
// name, or the file asked for; each refused in words that say what to do.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "TalmericCaptureCLI/CaptureConsole.hpp"
#include "TalmericLogging/PrivateDirectories.hpp"
#include "TalmericProgram/RecordingFiles.hpp"

namespace talmeric {

namespace {

constexpr const char* elsewhere = "record elsewhere with --output";

// A folder that cannot take a new file is refused now, rather than once the recording starts.
void checkWritable(const std::filesystem::path& folder) {
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        throw std::runtime_error("cannot write into the folder " + folder.string() + " (" +
                                 std::strerror(errno) + "): allow it with chmod, or " + elsewhere);
    }
}

// The folder, made with its missing parents, each for its owner alone.
void prepareFolder(const std::filesystem::path& folder) {
    std::error_code error;
    PrivateDirectories::create(folder, error);
    if (error) {
        throw std::runtime_error("cannot make the folder " + folder.string() + " (" +
                                 error.message() + "): make it yourself, or " + elsewhere);
    }
    checkWritable(folder);
}

bool namesAFolder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error) || !path.has_filename();
}

std::filesystem::path checkedFile(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    for (char& character : extension) character = static_cast<char>(std::tolower(character));
    if (extension != ".m4a") {
        auto suggestion = file;
        suggestion.replace_extension(".m4a");
        throw std::runtime_error("cannot record into " + file.string() +
                                 ": a recording is an .m4a file; name it " + suggestion.string() +
                                 ", or give a folder");
    }
    const auto folder =
        file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        throw std::runtime_error("the folder " + folder.string() +
                                 " does not exist: make it first, or " + elsewhere);
    }
    if (std::filesystem::symlink_status(file, error).type() !=
        std::filesystem::file_type::not_found) {
        throw std::runtime_error(file.string() +
                                 " already exists: choose another name, or remove it first");
    }
    checkWritable(folder);
    return file;
}

}  // namespace

std::filesystem::path CaptureConsole::makeOutputURL() const {
    // Absolute, so that the path printed is the one to open from anywhere.
    const auto output =
        request_.output ? std::optional(std::filesystem::absolute(*request_.output)) : std::nullopt;
    // A file asked for by name is that file, refused if it exists; in a folder the dated name
    // is claimed, with "-2", "-3"... when a recording of the same second has it.
    if (output && !namesAFolder(*output)) return checkedFile(*output);
    const auto folder = output ? *output : RecordingFiles::folder(environment_.homeDirectory);
    prepareFolder(folder);
    return RecordingFiles::claim(folder, environment_.now());
}

}  // namespace talmeric
