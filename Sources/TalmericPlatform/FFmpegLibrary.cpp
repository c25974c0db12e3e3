/*
 * Opens three FFmpeg libraries with dlopen and looks up each listed function by name, filling a
 * table of pointers. The first failure is kept as text beside the table. load() builds both once
 * and throws that text on each call after a failure.
 */
#include "TalmericPlatform/Internal/FFmpegLibrary.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace talmeric {
namespace {

// Two steps, because # does not expand its operand: a major version of 59 becomes "59", where one
// step would give the macro's name.
#define TALMERIC_STRINGIFY_VALUE(value) #value
#define TALMERIC_STRINGIFY(value) TALMERIC_STRINGIFY_VALUE(value)

struct Loaded {
    FFmpegLibrary library;
    std::string failure;  // empty when every function was found
};

void* openLibrary(const char* soname, std::string& failure) {
    // Never closed: FFmpeg keeps process-wide state, and encoders may outlive any owner.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle && failure.empty()) {
        const char* reason = dlerror();
        failure = std::string("cannot load ") + soname + ": " + (reason ? reason : "unknown");
    }
    return handle;
}

Loaded loadLibraries() {
    Loaded loaded;
    void* const avutil =
        openLibrary("libavutil.so." TALMERIC_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), loaded.failure);
    void* const avcodec =
        openLibrary("libavcodec.so." TALMERIC_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), loaded.failure);
    void* const avformat = openLibrary(
        "libavformat.so." TALMERIC_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), loaded.failure);
    // Stops before dlsym, which would take a null handle for the default search scope.
    if (!loaded.failure.empty()) return loaded;

#define TALMERIC_FFMPEG_RESOLVE(module, function)                                                \
    loaded.library.function = reinterpret_cast<decltype(&::function)>(dlsym(module, #function)); \
    if (!loaded.library.function && loaded.failure.empty()) {                                    \
        loaded.failure = "FFmpeg has no function " #function;                                    \
    }
    TALMERIC_FFMPEG_FUNCTIONS(TALMERIC_FFMPEG_RESOLVE)
#undef TALMERIC_FFMPEG_RESOLVE
    return loaded;
}

}  // namespace

const FFmpegLibrary& FFmpegLibrary::load() {
    // The throw stays outside this initializer: an exception inside it would leave the static
    // unset, and the next call would load again.
    static const Loaded loaded = loadLibraries();
    if (!loaded.failure.empty()) throw std::runtime_error(loaded.failure);
    return loaded.library;
}

}  // namespace talmeric
