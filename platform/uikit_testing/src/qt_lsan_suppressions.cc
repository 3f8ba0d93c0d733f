// Leak-report suppressions and AddressSanitizer options for UI test binaries and the
// app's program under AddressSanitizer.
//
// Only allocations Qt, fontconfig, FreeType and GLib keep for the life of the process
// are listed (font and plugin caches, the platform plugin, the offscreen application
// that lives until exit); a leak in our own code is still reported. Linked into every
// test binary that runs Qt and into zqe_app (the platform_uikit_testing_lsan object
// library), since the sanitizer reads this hook from the executable.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6Core\n"
           "leak:libQt6Gui\n"
           "leak:libQt6Widgets\n"
           "leak:libQt6Test\n"
           "leak:libQt6XcbQpa\n"
           "leak:libqoffscreen\n"
           "leak:libqxcb\n"
           "leak:libfontconfig\n"
           "leak:libfreetype\n"
           "leak:libglib-2.0\n"
           "leak:libgobject-2.0\n"
           "leak:libdbus-1\n"
           "leak:libxcb\n"
           "leak:UIKitQt_EnsureApplication\n"
           // Movie playback (the viewer's pages): GStreamer's registries and thread pools,
           // Qt Multimedia's backend and its PulseAudio context, kept for the process.
           "leak:libgstreamer-1.0\n"
           "leak:libgstbase-1.0\n"
           "leak:libgstvideo-1.0\n"
           "leak:libgstpbutils-1.0\n"
           "leak:libgio-2.0\n"
           "leak:libQt6Multimedia\n"
           "leak:libgstreamermediaplugin\n"
           "leak:libpulse\n";
}

// The sanitizer's own record of each thread's dynamic thread-local blocks (those of
// libraries loaded at run time: Qt's plug-ins, GStreamer's) is kept by intercepting
// __tls_get_addr, and with this C library it sometimes guesses a block's bounds from a
// header that is not there: the leak check at exit then scans a bogus range of a thread
// still alive and crashes ("Tracer caught signal 11"), at random, after every test
// passed. Without the interception nothing is lost to the check: the C library takes
// those blocks from malloc and reaches them from each thread's own thread-local area,
// which the check scans, so what they point to is still found.
//
// A program that runs the browser engine is built with ZQE_ASAN_ENGINE_OPTIONS, the
// checks that the engine's own libraries fail switched off (see cmake/zqe.cmake).
#ifdef ZQE_ASAN_ENGINE_OPTIONS
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0:" ZQE_ASAN_ENGINE_OPTIONS; }
#else
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
