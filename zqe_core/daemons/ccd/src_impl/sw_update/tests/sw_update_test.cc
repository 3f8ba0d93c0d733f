// The software-update module in a started daemon: titles and packages from the loopback
// cloud's update service over TLS, or from a scripted HTTPS update service where a test
// needs answers the cloud never gives. The module's clock is a seam of the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ccd_core.hpp"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "ccdi.hpp"
#include "fake_soap_service.h"
#include "https_server.h"
#include "loopback_cloud.h"
#include "sanitizer_build.h"
#include "sw_update.hpp"
#include "test_ca.h"
#include "vplex_http2.h"

namespace {

using ccdtest::LogCapture;

constexpr const char* kAppGuid = "app-guid-7";
constexpr const char* kCcdGuid = "ccd-guid-1";
// The service lists title ids as 16 hex digits with leading zeros, and content URLs keep that
// form. The name of a package file is printed with %llx, which drops the zeros, so this title's
// file at version 3 is 1000f00000001_00000003.
constexpr const char* kAppTitle = "0001000f00000001";
constexpr const char* kCcdTitle = "0001000f00000002";

// The module's wall clock: starts at a fixed date and moves by `step` at each reading.
std::atomic<VPLTime_t> g_now{0};
std::atomic<VPLTime_t> g_step{0};
// Returns the time before the step is added, so the first reading after a reset is the set time
// itself. With a step of 0 the clock stands still. Atomic because the download threads read it
// while the test thread changes it.
VPLTime_t FakeNow() { return g_now.fetch_add(g_step.load()); }
constexpr VPLTime_t kSecond = 1000 * 1000;

std::string ReadAll(const std::string& path) { return zqe_test::ReadFile(path); }

// The out values of one SWUpdateCheck. The module sets them only on success, so after an error
// these fields still hold the defaults given here; look at rc first.
struct Check {
    int rc = 0;
    uint64_t mask = 0, appSize = 0;
    std::string latestApp, changeLog, latestCcd;
    bool autoDisabled = false, isQa = false;
};

// Leaves `force` off by default, so a check within an hour of the last good refresh is answered
// from the list the module already holds. A test that publishes something new must force the check
// or move the clock.
Check RunCheck(const std::string& guid, const std::string& version, bool force = false) {
    Check c;
    c.rc = SWUpdateCheck(guid, version, force, c.mask, c.appSize, c.latestApp, c.changeLog, c.latestCcd,
                         c.autoDisabled, c.isQa, "");
    return c;
}

// Polls every 5 ms until the download leaves the running state, for at most 30 s. A timeout
// returns SWU_DLSTATE_IN_PROGRESS, so a caller comparing with DONE or FAILED fails instead of
// hanging.
ccd::SWUpdateDownloadState_t WaitWhileRunning(uint64_t handle) {
    uint64_t total = 0, done = 0;
    ccd::SWUpdateDownloadState_t state = ccd::SWU_DLSTATE_IN_PROGRESS;
    // Uses the real steady clock, since the module's clock may stand still for the whole test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (SWUpdateGetDownloadProgress(handle, total, done, state) != 0) break;
        if (state != ccd::SWU_DLSTATE_IN_PROGRESS) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return state;
}

// Common ground of the cloud and the scripted tests: starts the daemon on the fake clock and puts
// every process-wide setting back afterwards. Derived fixtures bring up their server first and
// then call startDaemon with its domain and port.
class SwUpdateTestBase : public ccdtest::CoreTest {
protected:
    // The daemon ends first, because the clock may only be exchanged while no download runs. The
    // CA file and the resolve list belong to the process, not the fixture, and would otherwise
    // carry over into the next test.
    void TearDown() override {
        CCDShutdown();
        CCDWaitForExit();
        SWUpdate_SetClockForTest(nullptr);
        VPLHttp2::SetCaFile("");
        VPLHttp2::SetResolveList("");
        CoreTest::TearDown();
    }
    // The clock and the configuration must be in place before CCDStart, as the module reads its
    // start time when it is initialised. Holds an ASSERT, which only leaves this function, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void startDaemon(const std::string& domain, uint16_t nusPort) {
        g_now = 1700000000ull * kSecond;
        g_step = 0;
        SWUpdate_SetClockForTest(FakeNow);
        ccdtest::WriteBytes(app_.path() + "/conf/common.conf",
                            "infraDomain = " + domain + "\nnusPort = " + std::to_string(nusPort) + "\n");
        ASSERT_EQ(CCDStart("ccd", app_.path().c_str(), "501", "title-1"), CCD_START_OK);
    }
    std::string updateDir() const { return root() + "/update/"; }
    // Tests open the queue before they begin a download, so that the first progress event can
    // already land in it.
    uint64_t openQueue() {
        ccd::EventsCreateQueueInput in;
        ccd::EventsCreateQueueOutput out;
        EXPECT_EQ(CCDIEventsCreateQueue(in, out), 0);
        return out.queue_handle();
    }
    // Dequeues once and keeps only the progress events, in queue order, so back() is the last one
    // reported. Other events the daemon raised are dropped. May return an empty vector; check
    // before using back().
    std::vector<ccd::EventSWUpdateProgress> progressEvents(uint64_t queue) {
        ccd::EventsDequeueInput in;
        in.set_queue_handle(queue);
        ccd::EventsDequeueOutput out;
        EXPECT_EQ(CCDIEventsDequeue(in, out), 0);
        std::vector<ccd::EventSWUpdateProgress> events;
        for (const auto& e : out.events())
            if (e.has_sw_update_progress()) events.push_back(e.sw_update_progress());
        return events;
    }
};

// Runs the daemon against the loopback cloud. The daemon's own version is left unset here, because
// one test checks the module's answer in just that state; the other tests call
// SWUpdateSetCcdVersion themselves.
class SwUpdateCloudTest : public SwUpdateTestBase {
protected:
    // The cloud must run before the daemon starts: its CA path, resolve list and port go into the
    // HTTP client and the configuration, and the daemon needs them for its first TLS connection.
    void SetUp() override {
        CoreTest::SetUp();
        cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(zqe_cloud::CloudOptions{cloudDir_.path()});
        ASSERT_TRUE(cloud_->Start()) << cloud_->LastError();
        ASSERT_EQ(VPLHttp2::SetCaFile(cloud_->CaPath()), 0);
        ASSERT_EQ(VPLHttp2::SetResolveList(cloud_->ResolveList()), 0);
        ASSERT_NO_FATAL_FAILURE(startDaemon(cloud_->Domain(), cloud_->Ports().nus));
    }
    // Stops the daemon while the cloud still answers, so a download that is still running does not
    // lose its server during shutdown.
    void TearDown() override {
        SwUpdateTestBase::TearDown();
        cloud_->Stop();
    }
    // Publishing a title id again replaces its entry, which is how tests move a title to a newer
    // version. The message is built from `appVersion`, so a change log also shows which
    // publication an answer came from. Wrap calls in ASSERT_NO_FATAL_FAILURE.
    void publish(const std::string& titleId, int32_t version, const std::string& guid, const std::string& appVersion,
                 const std::string& minVersion, const std::string& ccdMin,
                 std::vector<std::pair<std::string, std::string>> files = {{"readme", "hello"}}) {
        zqe_cloud::UpdateTitle t;
        t.titleId = titleId;
        t.version = version;
        t.appGuid = guid;
        t.appVersion = appVersion;
        t.appMinVersion = minVersion;
        t.ccdMinVersion = ccdMin;
        t.appMessage = "what is new in " + appVersion;
        t.files = std::move(files);
        ASSERT_TRUE(cloud_->PublishUpdate(t));
    }
    // The zip as the cloud stores it, the reference for size and content comparisons. The name
    // carries no version, so it is the package of the latest publication.
    std::string packageAtCloud(const std::string& titleId) const {
        return cloudDir_.path() + "/objects/update-" + titleId + ".zip";
    }
    // Publishes the app title with a package (a zip the cloud makes) of exactly `size`
    // bytes: random content, its length corrected until the zip has that size.
    void publishPackageOfSize(uint64_t size, const std::string& version) {
        // A fixed seed gives the same content on every run. Random bytes hardly compress, so the
        // zip's size follows the content length almost one for one and the correction below
        // settles quickly.
        std::mt19937 random(7);
        // First guess: 200 bytes of zip overhead. The length is cast to an unsigned size below, so
        // `size` must be at least 200.
        int64_t content = static_cast<int64_t>(size) - 200;
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string bytes(static_cast<size_t>(content), '\0');
            for (char& b : bytes) b = static_cast<char>(random());
            ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 3, kAppGuid, version, "1.0.0", "1.0", {{"app.bin", bytes}}));
            const int64_t got = static_cast<int64_t>(std::filesystem::file_size(packageAtCloud(kAppTitle)));
            if (got == static_cast<int64_t>(size)) return;
            // Moves the length by the error just measured. If a zip meant to have 262160 bytes
            // came out at 262140, the content grows by 20 for the next attempt.
            content += static_cast<int64_t>(size) - got;
        }
        FAIL() << "no package of " << size << " bytes";
    }

    // Declared before cloud_, so it is destroyed after it and the directory outlives the cloud
    // that works in it.
    zqe_test::TempDir cloudDir_{"swu_cloud"};
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud_;
};

TEST_F(SwUpdateCloudTest, ACheckBeforeTheDaemonVersionIsSetSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 3, kAppGuid, "2.0.0", "1.5.0", "1.0"));
    // The fault serves as a probe: it hits the first GetSystemUpdate call to arrive and is then
    // used up. Had the refused check sent anything, it would have consumed the fault and the next
    // check would succeed.
    cloud_->InjectFault(zqe_cloud::Fault::Error("nus", "GetSystemUpdate", 902));
    EXPECT_EQ(RunCheck(kAppGuid, "2.0.0").rc, SWU_ERR_NO_CCD_VERSION);
    ASSERT_EQ(SWUpdateSetCcdVersion(kCcdGuid, "3.1"), 0);
    // The fault was still waiting for the first call that reached the service.
    EXPECT_EQ(RunCheck(kAppGuid, "2.0.0").rc, CCD_ServiceErrorToCode(902));
    // The fault is spent, and a failed refresh does not start the hour, so this unforced check
    // asks the service again.
    EXPECT_EQ(RunCheck(kAppGuid, "2.0.0").rc, 0);
}

TEST_F(SwUpdateCloudTest, TheMaskFollowsTheTitleEntries) {
    ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 3, kAppGuid, "2.0.0", "1.5.0", "1.0"));
    // The entries behind the table: the app's latest is 2.0.0 and its minimum 1.5.0, and it needs
    // a daemon of at least 1.0. The daemon's latest is 3.1 and its minimum 3.0.
    ASSERT_NO_FATAL_FAILURE(publish(kCcdTitle, 9, kCcdGuid, "3.1", "3.0", "1.0"));
    // App 1.9.0 lies between minimum and latest, so the update is optional; 1.4.9 is below the
    // minimum, so critical. 2.0.1 is above the latest, and 2.0 has two numbers against three and
    // cannot be compared; both make app and daemon critical. For the daemon, 3.0 is older than the
    // latest but new enough for the app, so needed. 3.10 is above 3.1 because 10 is more than 1,
    // 0.9 is below the minimum, and 3.1.0 cannot be compared: all three critical.
    struct Case {
        const char* app;
        const char* ccd;
        uint64_t mask;
    } cases[] = {
        {"2.0.0", "3.1", 0},
        {"1.9.0", "3.1", ccd::SW_UPDATE_BIT_APP_OPTIONAL},
        {"1.4.9", "3.1", ccd::SW_UPDATE_BIT_APP_CRITICAL},
        {"2.0.1", "3.1", ccd::SW_UPDATE_BIT_APP_CRITICAL | ccd::SW_UPDATE_BIT_CCD_CRITICAL},
        {"2.0", "3.1", ccd::SW_UPDATE_BIT_APP_CRITICAL | ccd::SW_UPDATE_BIT_CCD_CRITICAL},
        {"2.0.0", "3.0", ccd::SW_UPDATE_BIT_CCD_NEEDED},
        {"2.0.0", "3.10", ccd::SW_UPDATE_BIT_CCD_CRITICAL},
        {"2.0.0", "0.9", ccd::SW_UPDATE_BIT_CCD_CRITICAL},
        {"2.0.0", "3.1.0", ccd::SW_UPDATE_BIT_CCD_CRITICAL},
    };
    for (const Case& c : cases) {
        // The daemon's version may be set again at any time and counts from the next check. The
        // clock stands still, so all cases share the list fetched by the first one.
        ASSERT_EQ(SWUpdateSetCcdVersion(kCcdGuid, c.ccd), 0);
        const Check got = RunCheck(kAppGuid, c.app);
        ASSERT_EQ(got.rc, 0) << c.app << " " << c.ccd;
        EXPECT_EQ(got.mask, c.mask) << c.app << " " << c.ccd;
        EXPECT_EQ(got.latestApp, "2.0.0");
        EXPECT_EQ(got.latestCcd, "3.1");
        EXPECT_EQ(got.changeLog, "what is new in 2.0.0");
        // The size reported is that of the package itself, not the transfer size, which is filled
        // up to whole 16-byte blocks.
        EXPECT_EQ(got.appSize, std::filesystem::file_size(packageAtCloud(kAppTitle)));
    }
    EXPECT_EQ(RunCheck("no-such-guid", "1.0").rc, SWU_ERR_NOT_FOUND);
    uint64_t handle = 0;
    EXPECT_EQ(SWUpdateBeginDownload("no-such-guid", "1.0", handle), SWU_ERR_NOT_FOUND);
    // The GUID is known here, but only the title's latest version can be downloaded, so an older
    // one is also not found.
    EXPECT_EQ(SWUpdateBeginDownload(kAppGuid, "1.9.0", handle), SWU_ERR_NOT_FOUND);
}

// The service lists no title for the daemon's GUID. The check still succeeds, but it marks the
// daemon critical and leaves its latest version empty.
TEST_F(SwUpdateCloudTest, WithoutADaemonTitleTheDaemonIsCritical) {
    ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 3, kAppGuid, "2.0.0", "1.5.0", "1.0"));
    ASSERT_EQ(SWUpdateSetCcdVersion(kCcdGuid, "3.1"), 0);
    const Check got = RunCheck(kAppGuid, "2.0.0");
    ASSERT_EQ(got.rc, 0);
    EXPECT_EQ(got.mask, static_cast<uint64_t>(ccd::SW_UPDATE_BIT_CCD_CRITICAL));
    EXPECT_EQ(got.latestCcd, "");
}

// Version texts come from the update service: each number is read whole, whatever its
// length, and a text that is not dotted decimal is not read as one.
TEST(SwUpdateVersions, TextsCompareNumberByNumberOrNotAtAll) {
    // The first three are results of a comparison; the last three each stand for an error line of
    // their own. A malformed text counts as holding no numbers, so against 1.2 it is incompatible
    // (0 numbers against 2), while two malformed texts are unparsed. Six numbers against seven is
    // reported as too many, not as incompatible.
    enum Want { kEqual, kLower, kHigher, kIncompatible, kUnparsed, kTooMany };
    // The texts are std::string and not plain pointers because one case carries a NUL byte in its
    // middle: built with an explicit length of 5, it must not be read as the 1.2 before the NUL.
    struct Case {
        std::string a, b;
        Want want;
    } cases[] = {
        {"1.2.3", "1.2.3", kEqual},
        {"1.02", "1.2", kEqual},
        {"1.2", "1.10", kLower},
        {"2.0.1", "2.0.0", kHigher},
        {"1.9.9", "2.0.0", kLower},
        {"7", "10", kLower},
        {"1.2.3.4.5", "1.2.3.4.6", kLower},
        {"0.0", "00.000", kEqual},
        // Numbers past any integer type still compare by value.
        {"2.2147483648", "2.2147483647", kHigher},
        {"1.99999999999999999999", "1.100000000000000000000", kLower},
        {"3.18446744073709551617", "3.18446744073709551616", kHigher},
        {"1.000000000000000000000000000005", "1.5", kEqual},
        // Differing counts, none, too many: as ever.
        {"1.2", "1.2.0", kIncompatible},
        {"1", "1.0", kIncompatible},
        {"", "1.2", kIncompatible},
        {"", "", kUnparsed},
        {"1.2.3.4.5.6", "1.2.3.4.5.6", kTooMany},
        {"1.2.3.4.5.6.7", "1.2.3.4.5.6", kTooMany},
        // Signs, blanks and other text: no version at all.
        {"+1.2", "1.2", kIncompatible},
        {"1.-2", "1.2", kIncompatible},
        {"-1.2", "-1.2", kUnparsed},
        {" 1.2", "1.2", kIncompatible},
        {"1. 2", "1.2", kIncompatible},
        {"1.2 ", "1.2", kIncompatible},
        {"1.2abc", "1.2", kIncompatible},
        {"1.2.", "1.2", kIncompatible},
        {".1.2", "1.2", kIncompatible},
        {"1..2", "1..2", kUnparsed},
        {std::string("1.2\0" "9", 5), "1.2", kIncompatible},
        {"1.2x", "1.2y", kUnparsed},
        {"0x10", "16", kIncompatible},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.a + "\" against \"" + c.b + "\"");
        // A new capture for each case, so the counts below belong to a single relCompare call.
        LogCapture log(false);
        // Both flags start set, a pair that a successful comparison never leaves. Finding both
        // still set after an error therefore shows that neither was written.
        bool lower = true, higher = true;
        const int rc = relCompare(c.a, c.b, lower, higher);
        switch (c.want) {
            case kEqual:
            case kLower:
            case kHigher:
                ASSERT_EQ(rc, 0);
                EXPECT_EQ(lower, c.want == kLower);
                EXPECT_EQ(higher, c.want == kHigher);
                EXPECT_EQ(log.count("##ERR##"), 0);
                break;
            default: {
                EXPECT_EQ(rc, SWU_ERR_GENERAL);
                EXPECT_TRUE(lower && higher) << "the flags are left as they were";
                const char* line = c.want == kIncompatible ? "SWU: Incompatible version strings "
                                   : c.want == kUnparsed   ? "SWU: Failed parsing version strings "
                                                           : "SWU: Too many comp's in version string ";
                EXPECT_EQ(log.count(line), 1) << log.text();
                // The expected line is also the only error line, so one bad pair is not reported
                // twice.
                EXPECT_EQ(log.count("##ERR##"), 1) << log.text();
            }
        }
    }
}

// The same through the service's answer: an overlong number in the latest version and a
// signed minimum.
TEST_F(SwUpdateCloudTest, VersionsOfTheServiceAreReadWholeOrNotAtAll) {
    ASSERT_NO_FATAL_FAILURE(publish(kCcdTitle, 9, kCcdGuid, "3.1", "3.0", "1.0"));
    ASSERT_EQ(SWUpdateSetCcdVersion(kCcdGuid, "3.1"), 0);
    // The middle numbers here and in the next check are 2^64 + 1 and 2^64. A reader that stopped
    // at the largest 64-bit value would take them for equal and give mask 0; compared in full, the
    // app's version is the lower one and the update optional.
    ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 3, kAppGuid, "2.18446744073709551617.0", "1.5.0", "1.0"));
    Check got = RunCheck(kAppGuid, "2.18446744073709551616.0", true);
    ASSERT_EQ(got.rc, 0);
    EXPECT_EQ(got.mask, static_cast<uint64_t>(ccd::SW_UPDATE_BIT_APP_OPTIONAL));
    // The app is at the latest version, but the signed minimum holds no numbers and cannot be
    // compared with it. The check succeeds all the same and marks both app and daemon critical.
    ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 4, kAppGuid, "2.0.0", "+1.5.0", "1.0"));
    // Forced, since the clock has not moved and the changed entry would otherwise stay unseen.
    got = RunCheck(kAppGuid, "2.0.0", true);
    ASSERT_EQ(got.rc, 0);
    EXPECT_EQ(got.mask, static_cast<uint64_t>(ccd::SW_UPDATE_BIT_APP_CRITICAL | ccd::SW_UPDATE_BIT_CCD_CRITICAL));
}

TEST_F(SwUpdateCloudTest, TheTitlesAreAskedForAtMostOnceAnHourUnlessForced) {
    ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 3, kAppGuid, "2.0.0", "1.5.0", "1.0"));
    ASSERT_EQ(SWUpdateSetCcdVersion(kCcdGuid, "3.1"), 0);
    ASSERT_EQ(RunCheck(kAppGuid, "2.0.0").rc, 0);
    // A newer version at the cloud is not seen within the hour, only when forced.
    ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 4, kAppGuid, "2.1.0", "1.5.0", "1.0"));
    // One second short of the hour since the first refresh, so the old list still answers.
    g_now += 3599 * kSecond;
    EXPECT_EQ(RunCheck(kAppGuid, "2.0.0").latestApp, "2.0.0");
    // The forced refresh also restarts the hour, so the next step of the clock counts from here.
    EXPECT_EQ(RunCheck(kAppGuid, "2.0.0", true).latestApp, "2.1.0");
    // A failed refresh keeps the list and is tried again at the next check.
    ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 5, kAppGuid, "2.2.0", "1.5.0", "1.0"));
    // 3601 s after the forced refresh, so the next check asks the service without being forced,
    // and meets the fault.
    g_now += 3601 * kSecond;
    cloud_->InjectFault(zqe_cloud::Fault::Error("nus", "GetSystemUpdate", 902));
    EXPECT_EQ(RunCheck(kAppGuid, "2.0.0").rc, CCD_ServiceErrorToCode(902));
    // The clock has not moved since the failure. Seeing 2.2.0 shows that the failed attempt was
    // not recorded as a refresh.
    EXPECT_EQ(RunCheck(kAppGuid, "2.0.0").latestApp, "2.2.0");
}

TEST_F(SwUpdateCloudTest, APackageIsFetchedInChunksReportedSparinglyAndExportedWhole) {
    // One full chunk of 262144 bytes plus 16, the smallest last chunk there can be. The size is a
    // multiple of 16, so nothing is filled in and the transfer size equals the package size.
    constexpr uint64_t kSize = 262160;
    ASSERT_NO_FATAL_FAILURE(publishPackageOfSize(kSize, "2.0.0"));
    ASSERT_EQ(SWUpdateSetCcdVersion(kCcdGuid, "3.1"), 0);
    const uint64_t queue = openQueue();
    LogCapture log;
    uint64_t handle = 0;
    // The clock stands still: only the first progress event and the final one may go out.
    ASSERT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", handle), 0);
    ASSERT_EQ(WaitWhileRunning(handle), ccd::SWU_DLSTATE_DONE);

    EXPECT_EQ(log.count("&chunksize="), 2);
    // The URL has the title id as listed and the version as eight hex digits. The second request
    // asks for just the 16 bytes that remain, not for another full chunk.
    EXPECT_TRUE(log.has("/" + std::string(kAppTitle) + "/00000003?offset=0&chunksize=262144"));
    EXPECT_TRUE(log.has("/" + std::string(kAppTitle) + "/00000003?offset=262144&chunksize=16"));

    const std::vector<ccd::EventSWUpdateProgress> events = progressEvents(queue);
    ASSERT_FALSE(events.empty());
    int running = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.handle(), handle);
        EXPECT_EQ(e.total_transfer_size(), kSize);
        if (e.state() == ccd::SWU_DLSTATE_IN_PROGRESS) ++running;
    }
    // With the clock standing still, two seconds never pass after the first event, so no second
    // running event is due.
    EXPECT_LE(running, 1);
    // The final event is exempt from the two-second spacing; without that, a short download would
    // never be reported as finished.
    EXPECT_EQ(events.back().state(), ccd::SWU_DLSTATE_DONE);
    EXPECT_EQ(events.back().bytes_transferred_cnt(), kSize);

    // A second begin of the same version is the same download.
    uint64_t again = 0;
    ASSERT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", again), 0);
    EXPECT_EQ(again, handle);

    const std::string target = app_.path() + "/app-2.0.0.zip";
    ASSERT_EQ(SWUpdateEndDownload(handle, target), 0);
    EXPECT_EQ(ReadAll(target), ReadAll(packageAtCloud(kAppTitle)));
    EXPECT_EQ(ccdtest::ModeOf(target), 0600);
    // Ending the download removes the package file, so nothing stays behind in the update folder.
    EXPECT_TRUE(std::filesystem::is_empty(updateDir()));
    uint64_t total = 0, done = 0;
    ccd::SWUpdateDownloadState_t state;
    EXPECT_EQ(SWUpdateGetDownloadProgress(handle, total, done, state), SWU_ERR_NOT_FOUND);
}

TEST_F(SwUpdateCloudTest, WhileTheClockRunsProgressEventsComeEveryTwoSeconds) {
    ASSERT_NO_FATAL_FAILURE(publishPackageOfSize(262160, "2.0.0"));
    ASSERT_EQ(SWUpdateSetCcdVersion(kCcdGuid, "3.1"), 0);
    const uint64_t queue = openQueue();
    // Each reading of the clock is a second later: every second received piece reports.
    g_step = kSecond;
    uint64_t handle = 0;
    ASSERT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", handle), 0);
    ASSERT_EQ(WaitWhileRunning(handle), ccd::SWU_DLSTATE_DONE);
    // How often the module has read the clock: the step was 0 until just before the download, so
    // each second the clock has moved since its start value is one reading.
    const VPLTime_t readings = (g_now.load() - 1700000000ull * kSecond) / kSecond;
    const std::vector<ccd::EventSWUpdateProgress> events = progressEvents(queue);
    int running = 0;
    uint64_t last = 0;
    for (const auto& e : events) {
        if (e.state() != ccd::SWU_DLSTATE_IN_PROGRESS) continue;
        ++running;
        // Successive events may repeat a count, but it must never go back.
        EXPECT_GE(e.bytes_transferred_cnt(), last);
        last = e.bytes_transferred_cnt();
    }
    EXPECT_GE(running, 2);
    // Two running events lie at least two seconds, so two readings, apart, and the first may go
    // out at once. With 9 readings, for example, at most 9 / 2 + 1 = 5 events may appear.
    EXPECT_LE(static_cast<VPLTime_t>(running), readings / 2 + 1);
    EXPECT_EQ(events.back().state(), ccd::SWU_DLSTATE_DONE);
}

TEST_F(SwUpdateCloudTest, ASmallPackageIsFilledToWholeBlocksAndCutBackOnExport) {
    // An empty zip: 22 bytes, served as 32.
    ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 3, kAppGuid, "2.0.0", "1.0.0", "1.0", {}));
    const uint64_t size = std::filesystem::file_size(packageAtCloud(kAppTitle));
    // Guards the test's own premise: a package of whole 16-byte blocks would need no filling, and
    // the checks below would show nothing.
    ASSERT_NE(size % 16, 0u);
    ASSERT_EQ(SWUpdateSetCcdVersion(kCcdGuid, "3.1"), 0);
    uint64_t handle = 0;
    ASSERT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", handle), 0);
    ASSERT_EQ(WaitWhileRunning(handle), ccd::SWU_DLSTATE_DONE);
    uint64_t total = 0, done = 0;
    ccd::SWUpdateDownloadState_t state;
    ASSERT_EQ(SWUpdateGetDownloadProgress(handle, total, done, state), 0);
    // Rounds up to the next multiple of 16: (22 + 15) / 16 is 2 in integer division, times 16
    // gives 32.
    EXPECT_EQ(total, (size + 15) / 16 * 16);
    // The file in the update folder still has the fill bytes; they are cut off only when the
    // package is exported.
    EXPECT_EQ(std::filesystem::file_size(updateDir() + "1000f00000001_00000003"), total);
    const std::string target = app_.path() + "/small.zip";
    ASSERT_EQ(SWUpdateEndDownload(handle, target), 0);
    EXPECT_EQ(ReadAll(target), ReadAll(packageAtCloud(kAppTitle)));
}

TEST_F(SwUpdateCloudTest, EndingARunningDownloadIsRefusedAndQuitJoinsItsThread) {
    ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 3, kAppGuid, "2.0.0", "1.0.0", "1.0"));
    ASSERT_EQ(SWUpdateSetCcdVersion(kCcdGuid, "3.1"), 0);
    // Loads the title list beforehand, so the begin below can start from it at once.
    ASSERT_EQ(RunCheck(kAppGuid, "2.0.0").rc, 0);
    // Holds back the content reply for 300 ms, which keeps the download running while the refused
    // end and the state query are checked.
    cloud_->InjectFault(zqe_cloud::Fault::Delay("nus", "content", 300));
    const uint64_t queue = openQueue();
    uint64_t handle = 0;
    ASSERT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", handle), 0);
    EXPECT_EQ(SWUpdateEndDownload(handle, app_.path() + "/early.zip"), SWU_ERR_IN_PROGRESS);
    EXPECT_FALSE(std::filesystem::exists(app_.path() + "/early.zip"));
    uint64_t total = 0, done = 0;
    ccd::SWUpdateDownloadState_t state;
    ASSERT_EQ(SWUpdateGetDownloadProgress(handle, total, done, state), 0);
    EXPECT_EQ(state, ccd::SWU_DLSTATE_IN_PROGRESS);

    LogCapture log;
    ASSERT_EQ(SWUpdate_Quit(), 0);  // returns only once the download thread has ended
    EXPECT_TRUE(log.has("SWU: Cancel handle"));
    EXPECT_TRUE(log.has("SWU: SWUpdate Quit"));
    // A download stopped by the quit sends no final event, neither done nor failed. An empty list
    // is fine here, as the quit may come before any event.
    for (const auto& e : progressEvents(queue)) EXPECT_EQ(e.state(), ccd::SWU_DLSTATE_IN_PROGRESS);
    // After the quit every handle is out of reach: the answer is that the module is not
    // initialised, not that the handle is unknown.
    EXPECT_EQ(SWUpdateGetDownloadProgress(handle, total, done, state), SWU_ERR_NOT_INIT);
}

TEST_F(SwUpdateCloudTest, ARefreshRemovesStalePackagesOfKnownTitlesOnly) {
    ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 3, kAppGuid, "2.0.0", "1.0.0", "1.0"));
    ASSERT_EQ(SWUpdateSetCcdVersion(kCcdGuid, "3.1"), 0);
    uint64_t handle = 0;
    // The download is finished but never ended, so both its package file and its record exist when
    // the refresh comes.
    ASSERT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", handle), 0);
    ASSERT_EQ(WaitWhileRunning(handle), ccd::SWU_DLSTATE_DONE);
    // Three files the refresh must leave alone: a name that is no package name (only logged), a
    // listed title at a version that is not listed, and a title the service does not list.
    ccdtest::WriteBytes(updateDir() + "notes.txt", "kept");
    ccdtest::WriteBytes(updateDir() + "1000f00000001_00000002", "other version, kept");
    ccdtest::WriteBytes(updateDir() + "1000f00000009_00000003", "unknown title, kept");

    LogCapture log;
    ASSERT_EQ(RunCheck(kAppGuid, "2.0.0", true).rc, 0);
    EXPECT_TRUE(log.has("SWU: Unexpected file notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(updateDir() + "1000f00000001_00000003"));
    EXPECT_TRUE(std::filesystem::exists(updateDir() + "notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(updateDir() + "1000f00000001_00000002"));
    EXPECT_TRUE(std::filesystem::exists(updateDir() + "1000f00000009_00000003"));
    // The finished download went with its file.
    uint64_t total = 0, done = 0;
    ccd::SWUpdateDownloadState_t state;
    EXPECT_EQ(SWUpdateGetDownloadProgress(handle, total, done, state), SWU_ERR_NOT_FOUND);
    // The record is gone as well as the file, so a late end finds no handle.
    EXPECT_EQ(SWUpdateEndDownload(handle, app_.path() + "/x"), SWU_ERR_NOT_FOUND);
}

// The daemon-interface operations pass the module's answers through, and set no
// response field on failure.
TEST_F(SwUpdateCloudTest, TheInterfaceOperationsShapeTheModulesAnswers) {
    ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 3, kAppGuid, "2.0.0", "1.5.0", "1.0"));
    ASSERT_NO_FATAL_FAILURE(publish(kCcdTitle, 9, kCcdGuid, "3.1", "3.0", "1.0"));
    ccd::SWUpdateCheckInput check;
    check.set_app_guid(kAppGuid);
    check.set_app_version("1.9.0");
    // Each call gets a fresh response object, so the has_ checks show what that call set and not
    // what an earlier one left.
    ccd::SWUpdateCheckOutput refused;
    EXPECT_EQ(CCDISWUpdateCheck(check, refused), SWU_ERR_NO_CCD_VERSION);
    EXPECT_FALSE(refused.has_update_mask());
    EXPECT_FALSE(refused.has_latest_app_version());

    ccd::SWUpdateSetCcdVersionInput version;
    version.set_ccd_guid(kCcdGuid);
    // With the app at 1.9.0 and the daemon at 3.0, both are behind their latest versions (2.0.0
    // and 3.1) but not below what is required, so the mask below combines the optional and the
    // needed bit.
    version.set_ccd_version("3.0");
    ASSERT_EQ(CCDISWUpdateSetCcdVersion(version), 0);
    ccd::SWUpdateCheckOutput answer;
    ASSERT_EQ(CCDISWUpdateCheck(check, answer), 0);
    EXPECT_EQ(answer.update_mask(), static_cast<uint64_t>(ccd::SW_UPDATE_BIT_APP_OPTIONAL | ccd::SW_UPDATE_BIT_CCD_NEEDED));
    EXPECT_EQ(answer.latest_app_version(), "2.0.0");
    EXPECT_EQ(answer.latest_ccd_version(), "3.1");
    EXPECT_EQ(answer.change_log(), "what is new in 2.0.0");
    EXPECT_EQ(answer.app_size(), std::filesystem::file_size(packageAtCloud(kAppTitle)));
    // False is also the default of these fields; has_ shows that they were really filled in.
    EXPECT_TRUE(answer.has_is_qa() && !answer.is_qa());
    EXPECT_TRUE(answer.has_is_auto_update_disabled() && !answer.is_auto_update_disabled());

    ccd::SWUpdateBeginDownloadInput begin;
    begin.set_app_guid(kAppGuid);
    begin.set_app_version("2.0.0");
    ccd::SWUpdateBeginDownloadOutput begun;
    ASSERT_EQ(CCDISWUpdateBeginDownload(begin, begun), 0);
    ASSERT_EQ(WaitWhileRunning(begun.handle()), ccd::SWU_DLSTATE_DONE);
    ccd::SWUpdateGetDownloadProgressInput progressIn;
    progressIn.set_handle(begun.handle());
    ccd::SWUpdateGetDownloadProgressOutput progress;
    ASSERT_EQ(CCDISWUpdateGetDownloadProgress(progressIn, progress), 0);
    EXPECT_EQ(progress.state(), ccd::SWU_DLSTATE_DONE);
    EXPECT_EQ(progress.bytes_transferred_cnt(), progress.total_transfer_size());
    ccd::SWUpdateEndDownloadInput end;
    end.set_handle(begun.handle());
    end.set_file_location(app_.path() + "/out.zip");
    ASSERT_EQ(CCDISWUpdateEndDownload(end), 0);
    EXPECT_EQ(ReadAll(app_.path() + "/out.zip"), ReadAll(packageAtCloud(kAppTitle)));

    // The handle was just ended, so the same request now fails, and its response must stay empty.
    ccd::SWUpdateGetDownloadProgressOutput unknown;
    EXPECT_EQ(CCDISWUpdateGetDownloadProgress(progressIn, unknown), SWU_ERR_NOT_FOUND);
    EXPECT_FALSE(unknown.has_state());
}

// A daemon killed at a random point of a download (or of its export) loses nothing: after
// the restart the same download completes and the exported package is byte-exact.
TEST_F(SwUpdateCloudTest, ADaemonKilledDuringADownloadRestartsItCleanly) {
#if defined(ZQE_TSAN_BUILD)
    // The victim starts a daemon, and so new threads, after a fork from a process with several
    // threads, which ThreadSanitizer does not support.
    GTEST_SKIP();
#endif
    std::mt19937 random(5);
    // Two MiB fill eight chunks; the 77 bytes and the zip's own overhead make the ninth.
    std::string bytes(2 * 1024 * 1024 + 77, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    ASSERT_NO_FATAL_FAILURE(publish(kAppTitle, 3, kAppGuid, "2.0.0", "1.0.0", "1.0", {{"app.bin", bytes}}));
    const std::string package = ReadAll(packageAtCloud(kAppTitle));
    const std::string target = app_.path() + "/app.zip";
    // Stops the daemon that SetUp started, so that the victim's daemon is the only one working in
    // the data folder.
    CCDShutdown();
    CCDWaitForExit();

    int killed = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each of the package's nine chunks (256 KiB) comes 60 ms late, so the download
        // outlasts the longest wait before the kill (250 ms) however fast the machine.
        cloud_->InjectFault(zqe_cloud::Fault::Delay("nus", "content", 60, 9));
        // Only the forking thread lives on in the child, so the cloud keeps serving from the
        // parent and the child reaches it over loopback. The child inherits the CA file, the
        // resolve list and the fake clock.
        const pid_t victim = fork();
        ASSERT_GE(victim, 0);
        // The child leaves through _exit on every path, so it never runs the fixture's teardown
        // and destructors, which would remove directories the parent still uses. Codes 3 to 6 tell
        // which step failed.
        if (victim == 0) {
            // The victim: start, download, export, as the app would.
            if (CCDStart("ccd", app_.path().c_str(), "501", "title-1") != CCD_START_OK) _exit(3);
            uint64_t handle = 0;
            if (SWUpdateSetCcdVersion(kCcdGuid, "3.1") != 0 || SWUpdateBeginDownload(kAppGuid, "2.0.0", handle) != 0)
                _exit(4);
            if (WaitWhileRunning(handle) != ccd::SWU_DLSTATE_DONE) _exit(5);
            _exit(SWUpdateEndDownload(handle, target) == 0 ? 0 : 6);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(10, 250)(random)));
        // SIGKILL cannot be caught, so the daemon gets no chance to tidy up. If the victim has
        // already finished, the signal does nothing: its process id stays reserved until the
        // waitpid below.
        kill(victim, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(victim, &status, 0), victim);
        // Killed, or finished with code 0 before the kill came; any other exit means that a step
        // of the victim itself failed.
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        killed += WIFSIGNALED(status) ? 1 : 0;

        // The parent now plays the restarted daemon on the same folders, with whatever partial
        // package file the victim left behind.
        ASSERT_NO_FATAL_FAILURE(startDaemon(cloud_->Domain(), cloud_->Ports().nus));
        ASSERT_EQ(SWUpdateSetCcdVersion(kCcdGuid, "3.1"), 0);
        uint64_t handle = 0;
        ASSERT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", handle), 0);
        ASSERT_EQ(WaitWhileRunning(handle), ccd::SWU_DLSTATE_DONE);
        ASSERT_EQ(SWUpdateEndDownload(handle, target), 0);
        // A plain truth check, since EXPECT_EQ would print two packages of 2 MiB each on a
        // mismatch.
        EXPECT_TRUE(ReadAll(target) == package);
        EXPECT_TRUE(std::filesystem::is_empty(updateDir()));
        CCDShutdown();
        CCDWaitForExit();
        // Removes the export so that the next round cannot pass on this round's file.
        std::filesystem::remove(target);
    }
    // One victim in three may outrun its kill; with more, the test would hardly have exercised a
    // restart after a crash.
    EXPECT_GE(killed, 2);
    // Leaves a running daemon behind, the state in which TearDown finds every other test of this
    // fixture.
    ASSERT_NO_FATAL_FAILURE(startDaemon(cloud_->Domain(), cloud_->Ports().nus));
}

// ---------------------------------------------------------------------------------------
// A scripted update service for answers the loopback cloud never gives.

constexpr const char* kDomain = "norvelcloud.com";
// The certificate, the resolve entry and the https content prefix must all use this same name, or
// the daemon cannot reach the server or its TLS name check fails.
constexpr const char* kHost = "www.norvelcloud.com";

// One HTTPS server plays both roles: POST requests get the title list, GET requests a chunk of
// package_. The plain fields steer its answers and are read on the server's side, so a test sets
// them before the call that triggers a request. Unlike the cloud fixture, it sets the daemon's
// version in SetUp.
class SwUpdateScriptedTest : public SwUpdateTestBase {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        caFile_ = app_.path() + "/ca.pem";
        ccdtest::WriteBytes(caFile_, ca_.certPem());
        server_ = std::make_unique<fake::HttpsServer>(fake::HttpsServer::Options{true, ca_.Issue({kHost, "127.0.0.1"})});
        server_->SetHandler([this](const fake::HttpRequest& r) { return answer(r); });
        // The port is known only once the server runs; the resolve entry, the daemon's
        // configuration and the tests' prefixes all need it.
        ASSERT_TRUE(server_->Start());
        ASSERT_EQ(VPLHttp2::SetCaFile(caFile_), 0);
        ASSERT_EQ(VPLHttp2::SetResolveList(std::string(kHost) + ":" + std::to_string(server_->port()) + ":127.0.0.1"),
                  0);
        ASSERT_NO_FATAL_FAILURE(startDaemon(kDomain, server_->port()));
        ASSERT_EQ(SWUpdateSetCcdVersion(kCcdGuid, "3.1"), 0);
    }
    void TearDown() override {
        SwUpdateTestBase::TearDown();
        server_->Stop();
    }
    // The package's bytes at `offset`, filled with zeros past its end.
    std::string packageBytes(uint64_t offset, uint64_t size) const {
        // For the 41-byte package, a request for 48 bytes at offset 0 gives bytes 0 to 40 and then
        // seven zeros, as the transfer asks for whole 16-byte blocks.
        std::string out(size, '\0');
        for (uint64_t i = 0; i < size && offset + i < package_.size(); ++i) out[i] = package_[offset + i];
        return out;
    }
    fake::HttpReply answer(const fake::HttpRequest& r) {
        if (r.method == "POST") {
            const std::string ns = std::string("urn:nus.wsapi.") + kDomain;
            const std::string body =
                "<GetSystemUpdateResponse xmlns=\"" + ns +
                "\"><Version>1.0</Version><DeviceId>0</DeviceId><MessageId>m</MessageId><TimeStamp>1</TimeStamp>"
                "<ErrorCode>0</ErrorCode><ContentPrefixURL>" +
                prefix_ + "</ContentPrefixURL><TitleVersion><TitleId>" + titleId_ +
                "</TitleId><Version>3</Version><FsSize>" +
                (announcedSize_.empty() ? std::to_string(package_.size()) : announcedSize_) +
                "</FsSize><AppGUID>" + kAppGuid +
                "</AppGUID><AppVersion>2.0.0</AppVersion><AppMinVersion>1.0.0</AppMinVersion>"
                "<CcdMinVersion>1.0</CcdMinVersion><AppMessage>m</AppMessage></TitleVersion>"
                "<UploadAuditData>0</UploadAuditData></GetSystemUpdateResponse>";
            return fake::HttpReply::Text(200, fake::FakeSoapService::Envelope(body), "text/xml; charset=utf-8");
        }
        const uint64_t offset = std::stoull(query(r.target, "offset"));
        const uint64_t size = std::stoull(query(r.target, "chunksize"));
        // Counts the content requests from 1 over the whole test, retries included. Both limits
        // below compare with this one counter and the over-long one goes first: set to 2 and 3,
        // they would give two long replies and then one error page.
        const int n = ++contentCalls_;
        // One byte more than asked for, the smallest excess the module must refuse.
        if (n <= overLongReplies_) return fake::HttpReply::Text(200, packageBytes(offset, size) + "X");
        if (n <= errorPages_) return fake::HttpReply::Text(404, std::string(size, 'E'));
        return fake::HttpReply::Text(200, packageBytes(offset, size), "application/octet-stream");
    }
    // Takes the text between "name=" and the next '&', or up to the end. In
    // "offset=0&chunksize=48" the value of offset has length 8 - 6 - 1 = 1. A missing parameter
    // reads as "0", so the std::stoull calls do not throw on it.
    static std::string query(const std::string& target, const std::string& name) {
        const size_t at = target.find(name + "=");
        if (at == std::string::npos) return "0";
        const size_t end = target.find('&', at);
        return target.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
    }
    // Counts only the GETs, because the server's record also holds the POSTs for the title list.
    size_t contentRequests() const {
        size_t n = 0;
        for (const fake::HttpRequest& r : server_->Requests()) n += r.method == "GET";
        return n;
    }

    fake::TestCa ca_;
    std::string caFile_;
    std::unique_ptr<fake::HttpsServer> server_;
    // 41 bytes, so the transfer size is 48 and a single chunk: each content request beyond the
    // first within one download is a retry.
    std::string package_ = "a package of forty-one bytes, not sixteen";
    // Empty until the test sets it, as the server's port is not known earlier. It must be set
    // before the first check or begin, which fetches the title list.
    std::string prefix_;
    std::string announcedSize_;  // FsSize as sent; empty: the package's size
    std::string titleId_ = kAppTitle;  // TitleId as sent
    std::atomic<int> contentCalls_{0};
    int overLongReplies_ = 0;
    int errorPages_ = 0;
};

TEST_F(SwUpdateScriptedTest, AChunkLongerThanAskedIsRefusedAndFetchedAgain) {
    prefix_ = "https://" + std::string(kHost) + ":" + std::to_string(server_->port()) + "/pkg";
    // Two bad replies are the most a chunk survives: the third try is the last, and it gets the
    // right bytes.
    overLongReplies_ = 2;
    LogCapture log;
    uint64_t handle = 0;
    ASSERT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", handle), 0);
    ASSERT_EQ(WaitWhileRunning(handle), ccd::SWU_DLSTATE_DONE);
    EXPECT_EQ(contentRequests(), 3u);
    EXPECT_EQ(log.count("Received too much data from server"), 2);
    EXPECT_TRUE(log.has("retry 2 @ 0"));
    const std::string target = app_.path() + "/pkg.bin";
    ASSERT_EQ(SWUpdateEndDownload(handle, target), 0);
    EXPECT_EQ(ReadAll(target), package_);
}

TEST_F(SwUpdateScriptedTest, AnErrorPageIsNoPartOfThePackage) {
    // The error page has exactly the chunk's length.
    prefix_ = "https://" + std::string(kHost) + ":" + std::to_string(server_->port()) + "/pkg";
    // All three tries of the only chunk meet the error page, so the download fails. Since the page
    // has the right length, only its status can give it away.
    errorPages_ = 3;
    uint64_t handle = 0;
    ASSERT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", handle), 0);
    ASSERT_EQ(WaitWhileRunning(handle), ccd::SWU_DLSTATE_FAILED);
    EXPECT_EQ(contentRequests(), 3u);
    EXPECT_EQ(SWUpdateEndDownload(handle, app_.path() + "/pkg.bin"), SWU_ERR_FAILED);
    // Begun again, the failed download restarts under its handle and completes.
    uint64_t again = 0;
    // The counter stands at 3, so the next content request is past errorPages_ and gets real
    // bytes. The record was kept by the refused end above, which is why the old handle comes back.
    ASSERT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", again), 0);
    EXPECT_EQ(again, handle);
    ASSERT_EQ(WaitWhileRunning(handle), ccd::SWU_DLSTATE_DONE);
    ASSERT_EQ(SWUpdateEndDownload(handle, app_.path() + "/pkg.bin"), 0);
    EXPECT_EQ(ReadAll(app_.path() + "/pkg.bin"), package_);
}

// A size the transfer cannot carry is refused before anything is fetched or written;
// taken from its low 32 bits it was fetched as one small chunk, reported done and
// exported as gigabytes of zeros.
TEST_F(SwUpdateScriptedTest, ASizeTheTransferCannotCarryIsRefusedAtTheBegin) {
    prefix_ = "https://" + std::string(kHost) + ":" + std::to_string(server_->port()) + "/pkg";
    // 4294967313 is 2^32 + 17, whose low 32 bits are just 17. 4294967281 is 2^32 - 15, which still
    // fits in 32 bits but becomes 2^32 when rounded up to a multiple of 16. The last two are
    // negative, down to the smallest signed 64-bit value.
    for (const char* size : {"4294967313", "4294967281", "-1", "-9223372036854775808"}) {
        SCOPED_TRACE(size);
        announcedSize_ = size;
        LogCapture log;
        // The check reports such a title without an error; only the begin refuses its size.
        // Forced, so that each announced size is really fetched.
        const Check check = RunCheck(kAppGuid, "2.0.0", true);
        ASSERT_EQ(check.rc, 0);
        uint64_t handle = 0;
        EXPECT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", handle), SWU_ERR_GENERAL);
        EXPECT_TRUE(log.has("SWU: Content size " + std::string(size) + " is outside"));
        EXPECT_EQ(contentRequests(), 0u);
        EXPECT_TRUE(std::filesystem::is_empty(updateDir()));
    }
    // The largest size the transfer carries is begun, with its full transfer size.
    announcedSize_ = "4294967280";
    // 2^32 - 16 is already a multiple of 16, so rounding leaves it alone and it still fits in 32
    // bits.
    ASSERT_EQ(RunCheck(kAppGuid, "2.0.0", true).rc, 0);
    uint64_t handle = 0;
    ASSERT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", handle), 0);
    uint64_t total = 0, done = 0;
    ccd::SWUpdateDownloadState_t state;
    ASSERT_EQ(SWUpdateGetDownloadProgress(handle, total, done, state), 0);
    EXPECT_EQ(total, 4294967280u);
    // Stops the transfer here instead of waiting for its 16384 chunks.
    ASSERT_EQ(SWUpdate_Quit(), 0);
}

// A title id is hexadecimal digits and nothing else: read by its leading digits, "1fz" or
// "-1" would name another title's package file than the one the service listed.
TEST_F(SwUpdateScriptedTest, ATitleIdThatIsNoHexadecimalNumberSkipsItsTitle) {
    prefix_ = "https://" + std::string(kHost) + ":" + std::to_string(server_->port()) + "/pkg";
    // Accepted are leading zeros, upper case and sixteen digits, the full 64 bits. Refused are
    // signs, a 0x prefix, other characters after the digits, and a one followed by sixteen zeros,
    // which is 2^64 and no longer fits.
    const struct {
        const char* titleId;
        bool listed;
    } cases[] = {
        {"0001000f00000001", true}, {"1F", true}, {"ffffffffffffffff", true},
        {"-1", false}, {"+1f", false}, {"1fz", false}, {"0x1f", false},
        {"1f/../x", false}, {"10000000000000000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.titleId);
        titleId_ = c.titleId;
        LogCapture log;
        // The skipped title is the only one listed, so its GUID is then unknown; the refresh as a
        // whole does not fail.
        const int rc = c.listed ? 0 : SWU_ERR_NOT_FOUND;
        EXPECT_EQ(RunCheck(kAppGuid, "2.0.0", true).rc, rc);
        uint64_t handle = 0;
        ASSERT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", handle), rc);
        EXPECT_EQ(log.has("SWU: Skipping " + std::string(c.titleId) + " - no hexadecimal title id"), !c.listed);
        if (c.listed) {
            ASSERT_EQ(WaitWhileRunning(handle), ccd::SWU_DLSTATE_DONE);
            const std::string target = app_.path() + "/pkg.bin";
            // Ending the download makes the module forget it, so the next case, with the same GUID
            // and version, starts a download of its own.
            ASSERT_EQ(SWUpdateEndDownload(handle, target), 0);
            EXPECT_EQ(ReadAll(target), package_);
        }
    }
}

// The export never makes up bytes that did not arrive: a package file shorter than the
// announced size fails the end of the download, leaves no output and is cleaned up.
TEST_F(SwUpdateScriptedTest, APackageShorterThanAnnouncedFailsTheEndAndLeavesNoOutput) {
    prefix_ = "https://" + std::string(kHost) + ":" + std::to_string(server_->port()) + "/pkg";
    uint64_t handle = 0;
    ASSERT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", handle), 0);
    ASSERT_EQ(WaitWhileRunning(handle), ccd::SWU_DLSTATE_DONE);
    const std::string packageFile = updateDir() + "1000f00000001_00000003";
    ASSERT_EQ(std::filesystem::file_size(packageFile), 48u);
    // Cuts the finished file below the 41 bytes of content; losing only some of the seven fill
    // bytes would not touch the package.
    std::filesystem::resize_file(packageFile, 20);
    const std::string target = app_.path() + "/pkg.bin";
    EXPECT_EQ(SWUpdateEndDownload(handle, target), SWU_ERR_BAD_PACKAGE);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_empty(updateDir()));
    // This is the one failed export that drops the record: with the package file gone there is
    // nothing left to try again.
    EXPECT_EQ(SWUpdateEndDownload(handle, target), SWU_ERR_NOT_FOUND);
}

TEST_F(SwUpdateScriptedTest, APackageIsNotFetchedFromAPlainHttpAddress) {
    // The title list still comes over TLS; only the content address in it is plain http. The begin
    // itself refuses it, so no request for content goes out.
    prefix_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/pkg";
    LogCapture log;
    uint64_t handle = 0;
    EXPECT_EQ(SWUpdateBeginDownload(kAppGuid, "2.0.0", handle), SWU_ERR_GENERAL);
    EXPECT_TRUE(log.has("SWU: Refusing content address that is not https"));
    EXPECT_EQ(contentRequests(), 0u);
}

}  // namespace
