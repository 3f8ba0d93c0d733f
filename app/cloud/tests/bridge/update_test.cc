// The update package reader and the update check and download against a scripted port:
// the mended package handling (only package.txt, no escape from the folder, http/https
// only, a size cap) and the spaced progress polls.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "dispatch/dispatch.h"

#include "cloud/QXCCDICommander.h"
#include "dispatch/clock.h"
#include "foundation/NSFileManager.h"
#include "scripted_port.h"
#include "test_support.h"
#include "zip_maker.h"

namespace {

// These tests cover the path of an app update: reading a downloaded package, comparing versions,
// asking the daemon for an update, and downloading it. The package reader gets real zip files made
// on the spot, while the daemon's answers come from handlers set on a scripted port that also
// records each request. The download tests run the whole chain of check, begin, progress polls,
// end and package reading inside a temporary sandbox. One of them uses a virtual clock, so that
// the spacing of the polls can be measured without waiting.
TEST(UpdatePackage, OnlyPackageTxtIsTakenAndOnlyAWebAddressIsAccepted) {
    zqe_test::TempDir tmp("update_pkg");
    const std::string outside = tmp.sub("evil");
    struct Row {
        const char* name;
        std::vector<ZipEntry> entries;
        std::optional<std::string> address;
    };
    // One byte over the limit, the smallest text that must be refused.
    const std::string big(kQXPackageTextLimit + 1, 'a');
    // In the rows with an escaping entry the bad entry comes first and a good package.txt follows.
    // The expected result is still no address, so one such entry spoils the whole package instead
    // of being skipped.
    const Row rows[] = {
        {"https", {{"package.txt", "https://apps.example.test/app"}, {"other.bin", "zzz"}}, "https://apps.example.test/app"},
        {"http", {{"package.txt", "http://apps.example.test:8080/x?y=1"}}, "http://apps.example.test:8080/x?y=1"},
        {"file scheme", {{"package.txt", "file:///etc/passwd"}}, std::nullopt},
        {"script scheme", {{"package.txt", "javascript:alert(1)"}}, std::nullopt},
        {"blank in text", {{"package.txt", "https://a.test/x\n"}}, std::nullopt},
        {"no host", {{"package.txt", "https:///x"}}, std::nullopt},
        {"dot-dot entry", {{"../evil", "owned"}, {"package.txt", "https://a.test/"}}, std::nullopt},
        {"nested dot-dot", {{"a/../../evil", "owned"}, {"package.txt", "https://a.test/"}}, std::nullopt},
        {"absolute entry", {{outside, "owned"}, {"package.txt", "https://a.test/"}}, std::nullopt},
        {"link entry", {{"package.txt", "/etc/passwd", true}}, std::nullopt},
        {"too large", {{"package.txt", big}}, std::nullopt},
        {"no package.txt", {{"readme", "https://a.test/"}}, std::nullopt},
    };
    for (const auto& r : rows) {
        // Each row has its own folder directly under the temporary one, so "../evil" and
        // "a/../../evil" both lead to the path in outside, where the check below looks for them.
        const std::string folder = tmp.sub(std::string("pkg_") + r.name);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string zip = folder + "/package.zip";
        ASSERT_TRUE(MakeZip(zip, r.entries)) << r.name;
        EXPECT_EQ(QXReadUpdatePackage(zip, folder), r.address) << r.name;
        EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(outside)) << r.name;
        EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(tmp.sub("pkg_evil"))) << r.name;
        const auto names = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(folder, nullptr);
        for (const auto& n : names.value_or(std::vector<std::string>{})) {
            // Entries such as other.bin or readme must not reach the disk, even when the package
            // is otherwise accepted.
            EXPECT_TRUE(n == "package.zip" || n == "package.txt") << r.name << ": " << n;
        }
    }
    EXPECT_FALSE(QXReadUpdatePackage(tmp.sub("missing.zip"), tmp.path()));
    // Begins with the signature of a zip entry but has no valid structure after it, so a look at
    // the first bytes alone would not be enough to refuse it.
    ASSERT_TRUE(zqe_test::WriteFile(tmp.sub("garbage.zip"), "PK\x03\x04 not really"));
    EXPECT_FALSE(QXReadUpdatePackage(tmp.sub("garbage.zip"), tmp.path()));
}

TEST(UpdateCheck, VersionOrderAndTheMaskRules) {
    struct Order {
        const char* a;
        const char* b;
        int sign;
    };
    // Parts between dots compare as numbers: 10 is above 9 in "1.10" against "1.9", and "2.01"
    // equals "2.1". A version with an extra part is the later one.
    for (const Order& o : {Order{"1.10", "1.9", 1}, Order{"2.0", "2.0", 0}, Order{"2.0", "2.0.1", -1},
                           Order{"2.01", "2.1", 0}, Order{"2.0a", "2.0b", -1}, Order{"10", "9", 1}}) {
        const int c = QXCompareVersions(o.a, o.b);
        // Reduces the result to -1, 0 or 1, because only its sign matters here: a result of 5
        // would give 1 - 0 = 1.
        EXPECT_EQ((c > 0) - (c < 0), o.sign) << o.a << " vs " << o.b;
    }

    auto port = std::make_shared<ScriptedPort>();
    auto bridge = std::make_shared<QXCCDICommander>(port);
    struct Row {
        uint64_t daemonMask;
        const char* latest;
        const char* mine;
        uint64_t mask;
        const char* latestOut;
    };
    // The daemon's mask passes through only if its version is not older than the app's. Mask 3
    // with 2.0 against 2.1 becomes 0, while equal versions keep mask 1. With a daemon mask of 0
    // the version text is not written at all.
    for (const Row& r : {Row{3, "2.0", "2.1", 0, "2.0"}, Row{1, "1.10", "1.9", 1, "1.10"}, Row{1, "2.0", "2.0", 1, "2.0"},
                         Row{0, "9.9", "1.0", 0, "untouched"}}) {
        // The row is captured by copy because the handler stays on the port after this turn of the
        // loop has ended.
        port->onSWUpdateCheck = [r](const ccd::SWUpdateCheckInput& in, ccd::SWUpdateCheckOutput& out) {
            EXPECT_TRUE(in.update_cache());
            out.set_update_mask(r.daemonMask);
            out.set_latest_app_version(r.latest);
            return 0;
        };
        // A start value found in no row, so a mask that was never written would show.
        uint64_t mask = 77;
        std::string latest = "untouched";
        ASSERT_EQ(bridge->checkSoftwareUpdateForGUID_andVersion_toBitmask_andLatestVersion_isUpdateCache("g", r.mine, &mask,
                                                                                                          &latest, true),
                  0);
        EXPECT_EQ(mask, r.mask) << r.mine;
        EXPECT_EQ(latest, r.latestOut) << r.mine;
    }
    port->onSetCcdVersion = [](const ccd::SWUpdateSetCcdVersionInput&) { return -9601; };
    // Empties the record of calls, so that the list below holds only what the next check sends.
    port->clear();
    uint64_t mask = 77;
    EXPECT_EQ(bridge->checkSoftwareUpdateForGUID_andVersion_toBitmask_andLatestVersion_isUpdateCache("g", "1", &mask,
                                                                                                      nullptr, false),
              -9601);
    EXPECT_EQ(mask, 77u);
    // The version is announced first, and its failure ends the check: no update query goes out and
    // the caller's mask keeps its old value.
    EXPECT_EQ(port->ops(), std::vector<std::string>{"SWUpdateSetCcdVersion"});
}

class UpdateDownload : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        bridge_ = std::make_shared<QXCCDICommander>(port_);
        // By default version 3.0 is on offer, and a download must do its check without asking for
        // a cache update.
        port_->onSWUpdateCheck = [](const ccd::SWUpdateCheckInput& in, ccd::SWUpdateCheckOutput& out) {
            EXPECT_FALSE(in.update_cache());
            out.set_update_mask(1);
            out.set_latest_app_version("3.0");
            return 0;
        };
    }
    // Runs even when a fatal check ends the test early, so the virtual clock and the sandbox paths
    // do not leak into the next test.
    void TearDown() override {
        Clock::useReal();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    std::string packageFolder() const { return QXFilePathManager::getTemporaryDirectory() + "/SW_UPDATE"; }

    zqe_test::TempDir tmp_{"update_dl"};
    std::shared_ptr<ScriptedPort> port_ = std::make_shared<ScriptedPort>();
    std::shared_ptr<QXCCDICommander> bridge_;
};

TEST_F(UpdateDownload, ProgressPollsAreSpacedAndThePackageFolderGoes) {
    Clock::useVirtual();
    std::atomic<int> polls{0};
    port_->onProgress = [&polls](const ccd::SWUpdateGetDownloadProgressInput& in,
                                 ccd::SWUpdateGetDownloadProgressOutput& out) {
        EXPECT_EQ(in.handle(), 7u);
        // Polls 1 to 3 report progress and the fourth reports the end.
        out.set_state(++polls < 4 ? ccd::SWU_DLSTATE_IN_PROGRESS : ccd::SWU_DLSTATE_DONE);
        return 0;
    };
    // Plays the daemon's part by writing the package where the bridge asks for it. This works only
    // if the folder already exists when the end request is sent.
    port_->onEndDownload = [](const ccd::SWUpdateEndDownloadInput& in) {
        return MakeZip(in.file_location(), {{"package.txt", "https://apps.example.test/3.0"}}) ? 0 : -1;
    };
    std::optional<std::string> url;
    // Starts at a value other than the expected 0, so a result that was never stored cannot pass.
    std::atomic<int> rc{1};
    std::promise<void> finished;
    // On a platform queue, so that settle() knows when it waits for the clock.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [&] {
        rc = bridge_->getSoftwareUpdateForGUID_andVersion_toURL("g", "2.0", &url);
        finished.set_value();
    });
    // Virtual time stands still: the download polls once, then waits for the clock.
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(polls.load(), 1);
    // At 0.2 seconds there is still one poll and at 0.25 there are two, so the pause is longer
    // than 0.2 and at most 0.25 seconds. The later step of 0.5 leaves room for the last two.
    ASSERT_TRUE(Clock::advance(0.2));
    EXPECT_EQ(polls.load(), 1);
    ASSERT_TRUE(Clock::advance(0.05));
    EXPECT_EQ(polls.load(), 2);
    ASSERT_TRUE(Clock::advance(0.5));
    // This limit is in real time, since the virtual clock has no effect on the future. Once it is
    // ready, url can be read here without a race.
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(polls.load(), 4);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(url, "https://apps.example.test/3.0");
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(packageFolder()));
    auto begin = port_->last<ccd::SWUpdateBeginDownloadInput>("SWUpdateBeginDownload");
    // The version requested is the one the check reported, not the "2.0" passed in by the caller.
    EXPECT_EQ(begin->app_version(), "3.0");
    auto end = port_->last<ccd::SWUpdateEndDownloadInput>("SWUpdateEndDownload");
    EXPECT_EQ(end->file_location(), packageFolder() + "/package.zip");
}

TEST_F(UpdateDownload, AFailedEndKeepsTheFolderAndABadPackageGivesNoAddress) {
    port_->onProgress = [](const ccd::SWUpdateGetDownloadProgressInput&, ccd::SWUpdateGetDownloadProgressOutput& out) {
        out.set_state(ccd::SWU_DLSTATE_FAILED);
        return 0;
    };
    // The end request is sent even after a failed download state, and its code is what the caller
    // gets.
    port_->onEndDownload = [](const ccd::SWUpdateEndDownloadInput&) { return -14234; };
    std::optional<std::string> url;
    EXPECT_EQ(bridge_->getSoftwareUpdateForGUID_andVersion_toURL("g", "2.0", &url), -14234);
    EXPECT_FALSE(url);
    EXPECT_TRUE(NSFileManager::defaultManager().fileExistsAtPath(packageFolder()));

    port_->onEndDownload = [](const ccd::SWUpdateEndDownloadInput& in) {
        // The package folder lies two levels below the test's own folder, so this entry would land
        // at escape.txt there, the path checked last.
        return MakeZip(in.file_location(), {{"../../escape.txt", "x"}, {"package.txt", "https://a.test/"}}) ? 0 : -1;
    };
    // Starts with the folder left by the failed run. A package without a usable address is no
    // error: the call returns 0, url stays empty and the folder is removed.
    EXPECT_EQ(bridge_->getSoftwareUpdateForGUID_andVersion_toURL("g", "2.0", &url), 0);
    EXPECT_FALSE(url);
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(packageFolder()));
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(tmp_.sub("escape.txt")));
}

}  // namespace
