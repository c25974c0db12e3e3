// LeakSanitizer suppressions for third-party libraries, compiled into every executable of an
// AddressSanitizer build (the recorder, the tests, the benchmarks). Our own code gets none.

extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
    // libsrt, which libavformat pulls in when the file writer opens FFmpeg, keeps an object
    // from its initialisation that it never frees; whether LeakSanitizer sees it at exit
    // depends on how far the library's own threads got.
    return "leak:libsrt-gnutls.so\n";
}
