// Open-in over GIO, with a private data folder holding one test desktop entry (each test
// runs in its own process, so GIO reads these folders first).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "share/OpenIn.h"
#include "test_support.h"

namespace {

using zqe_test::TempDir;

class OpenInTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((dir_ / "data").c_str(), 0700);
        mkdir((dir_ / "data/applications").c_str(), 0700);
        mkdir((dir_ / "none").c_str(), 0700);
        std::ofstream(dir_ / "record") << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << dir_.path() << "/opened\"\n";
        chmod((dir_ / "record").c_str(), 0755);
        std::ofstream(dir_ / "data/applications/zqe-test-viewer.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test Viewer\nIcon=image-viewer\nExec=" << dir_.path()
            << "/record %f\nMimeType=image/jpeg;image/png;\n";
        // What update-desktop-database writes beside installed entries; GIO looks types
        // up in it.
        std::ofstream(dir_ / "data/applications/mimeinfo.cache")
            << "[MIME Cache]\nimage/jpeg=zqe-test-viewer.desktop;\nimage/png=zqe-test-viewer.desktop;\n";
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        // The system folders stay for the MIME database; their applications may be listed
        // too, after the user's own entry.
        setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
        setenv("XDG_CONFIG_HOME", (dir_ / "none").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (dir_ / "none").c_str(), 1);
    }
    TempDir dir_;
};

TEST_F(OpenInTest, ListsTheTestEntryForJpegAndLaunchesItWithTheFile) {
    std::vector<OpenInApplication> apps = OpenIn_ApplicationsForType("image/jpeg");
    auto ours = std::find_if(apps.begin(), apps.end(), [](const auto& a) { return a.identifier == "zqe-test-viewer.desktop"; });
    ASSERT_NE(ours, apps.end());
    EXPECT_EQ(ours->name, "Test Viewer");
    EXPECT_EQ(ours->iconName, "image-viewer");
    EXPECT_TRUE(OpenIn_ApplicationsForType("application/x-zqe-nothing").empty());

    std::string photo = dir_ / "a photo; $(x).jpg";
    std::ofstream(photo) << "x";
    EXPECT_EQ(OpenIn_MimeTypeForFile(photo), "image/jpeg");
    NSError error;
    ASSERT_TRUE(OpenIn_Launch(ours->identifier, photo, &error)) << error.localizedDescription;
    std::string opened;
    for (int i = 0; i < 200 && opened.empty(); ++i) {
        std::ifstream in(dir_ / "opened");
        std::ostringstream s;
        s << in.rdbuf();
        opened = s.str();
        if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(opened, photo);
    EXPECT_FALSE(OpenIn_Launch("zqe-no-such.desktop", photo, &error));
    EXPECT_EQ(error.code, kOpenInErrorNoSuchApplication);
}

}  // namespace
