// Leak-report suppressions for UI test binaries and the app's program under
// AddressSanitizer.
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
