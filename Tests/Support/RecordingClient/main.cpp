// talmeric-recording-client <source>: a sound-server client for end-to-end tests. It records
// `source` under whatever identity the environment gives it (PULSE_PROP, PULSE_SERVER), as a
// meeting application would, and reads commands line by line from standard input: "cork" and
// "uncork" pause and resume the recording stream. It answers "recording", "corked" and
// "uncorked" on standard output once the server has confirmed, and ends at the end of its
// input. Exit status 0, or 1 with a message when the server refuses it.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

pa_threaded_mainloop* mainloop = nullptr;

void signalMainloop(void*) {
    pa_threaded_mainloop_signal(mainloop, 0);
}

[[noreturn]] void fail(const std::string& what, pa_context* context) {
    std::cerr << "talmeric-recording-client: " << what << ": "
              << pa_strerror(context ? pa_context_errno(context) : PA_ERR_UNKNOWN) << std::endl;
    std::exit(1);
}

void say(const char* line) {
    std::cout << line << std::endl;
}

// Waits, with the loop locked, until `done` holds.
template <typename Done>
void waitUntil(Done done) {
    while (!done()) pa_threaded_mainloop_wait(mainloop);
}

bool setCorked(pa_stream* stream, bool corked) {
    int success = -1;
    pa_operation* operation = pa_stream_cork(
        stream, corked ? 1 : 0,
        [](pa_stream*, int result, void* userdata) {
            *static_cast<int*>(userdata) = result;
            pa_threaded_mainloop_signal(mainloop, 0);
        },
        &success);
    if (!operation) return false;
    waitUntil([&] { return success >= 0; });
    pa_operation_unref(operation);
    return success == 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: talmeric-recording-client <source>" << std::endl;
        return 2;
    }
    mainloop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_lock(mainloop);
    pa_threaded_mainloop_start(mainloop);

    pa_context* context =
        pa_context_new(pa_threaded_mainloop_get_api(mainloop), "talmeric-recording-client");
    pa_context_set_state_callback(
        context, [](pa_context*, void* userdata) { signalMainloop(userdata); }, nullptr);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fail("cannot connect", context);
    }
    waitUntil([&] {
        return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
               pa_context_get_state(context) == PA_CONTEXT_READY;
    });
    if (pa_context_get_state(context) != PA_CONTEXT_READY) fail("cannot connect", context);

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_stream* stream = pa_stream_new(context, "meeting microphone", &spec, nullptr);
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* userdata) { signalMainloop(userdata); }, nullptr);
    // The samples are read and dropped; only the stream's existence matters.
    pa_stream_set_read_callback(
        stream,
        [](pa_stream* recording, std::size_t, void*) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            while (pa_stream_readable_size(recording) > 0 &&
                   pa_stream_peek(recording, &data, &bytes) == 0 && bytes > 0) {
                pa_stream_drop(recording);
            }
        },
        nullptr);
    if (pa_stream_connect_record(stream, argv[1], nullptr, PA_STREAM_NOFLAGS) < 0) {
        fail("cannot record", context);
    }
    waitUntil([&] {
        return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ||
               pa_stream_get_state(stream) == PA_STREAM_READY;
    });
    if (pa_stream_get_state(stream) != PA_STREAM_READY) fail("cannot record", context);
    say("recording");
    pa_threaded_mainloop_unlock(mainloop);

    std::string command;
    while (std::getline(std::cin, command)) {
        if (command != "cork" && command != "uncork") continue;
        const bool cork = command == "cork";
        pa_threaded_mainloop_lock(mainloop);
        if (!setCorked(stream, cork)) fail("cannot " + command, context);
        pa_threaded_mainloop_unlock(mainloop);
        say(cork ? "corked" : "uncorked");
    }

    pa_threaded_mainloop_lock(mainloop);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_unlock(mainloop);
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
    return 0;
}
