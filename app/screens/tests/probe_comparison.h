// The one comparison of a screen in the real window: the screens' probe shows a test
// scene in the window host on a fresh Xvfb and takes the host's own screenshot, which
// must match the offscreen snapshot of the same scene (±2 per channel on at most 0.5 %
// of the pixels). Only built where the probe and the build's art are.
#ifndef ZQE_APP_SCREENS_TESTS_PROBE_COMPARISON_H
#define ZQE_APP_SCREENS_TESTS_PROBE_COMPARISON_H

#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dispatch/dispatch.h"
#include "test_support.h"
#include "uikit_testing/UITestHarness.h"
#include "uikit_testing/XvfbServer.h"

namespace screens_probe_test {

constexpr std::chrono::milliseconds kSceneWait{60000};

// The offscreen snapshot of a scene on the phone (320x480): `show(folder)` makes it,
// `ready(scene)` says when it is complete (`describe(scene)` says what it holds when it
// never is), one second on it is written to `png`, then `end(scene)` takes it down.
template <class Show, class Ready, class Describe, class End>
void WriteOffscreenSnapshot(const std::string& folder, const std::string& png, Show show, Ready ready,
                            Describe describe, End end) {
    UITestHarness h(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
    auto scene = show(folder);
    ASSERT_TRUE(zqe_test::Eventually(
        [&] {
            h.settle();
            return ready(scene);
        },
        kSceneWait, std::chrono::milliseconds(5)))
        << describe(scene);
    ASSERT_TRUE(h.advance(1.0));
    ASSERT_TRUE(h.snapshot().writePNG(png));
    end(scene);
    zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; }, kSceneWait, std::chrono::milliseconds(20));
}

// The probe shows `scene` (phone, portrait) from `folder` and writes the host's
// screenshot to `actual` after `afterSeconds`; it must match `expected`. With the
// environment variable `keepVariable` naming a folder, both pictures are copied there as
// <keepName>_offscreen.png and <keepName>_window.png.
inline void ExpectProbeScreenshotMatches(const std::string& scene, const std::string& folder,
                                         const std::string& expected, const std::string& actual, int afterSeconds,
                                         const char* keepVariable, const std::string& keepName) {
    std::string why;
    EXPECT_TRUE(XvfbServer_WindowMatchesSnapshot(
        {ZQE_SCREENS_PROBE, "--scene=" + scene, "--folder=" + folder, "--idiom=phone", "--screen=480",
         "--orientation=portrait", "--screenshot=" + actual, "--after=" + std::to_string(afterSeconds)},
        {}, actual, expected, &why))
        << why;
    if (const char* keep = std::getenv(keepVariable)) {
        std::error_code ec;  // a picture the probe never wrote is simply not kept
        std::filesystem::copy_file(expected, std::string(keep) + "/" + keepName + "_offscreen.png",
                                   std::filesystem::copy_options::overwrite_existing, ec);
        std::filesystem::copy_file(actual, std::string(keep) + "/" + keepName + "_window.png",
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
}

}  // namespace screens_probe_test

#endif
