// The download-queue screen offscreen over a real download engine and a real cloud photo
// mirror (SQLite in a sandbox), the files served by fake::HttpsServer on 127.0.0.1 in
// plain HTTP as the daemon's loopback service would: the row texts of a download that
// really stalls half way, pause and failure, and the thumbnail a row asks for once.
#include <gtest/gtest.h>

#include "download_queue_fixture.h"

namespace {

using download_queue_test::DownloadQueueTest;
using download_queue_test::kHalf;
using queue_test::SettleUntil;
using queue_test::Text;

TEST(DownloadQueueSizes, SizeTextInKilobytesOrMegabytes) {
    struct Case {
        int64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 KB"},          {500, "0 KB"},           {1536, "1 KB"},          {1048575, "1023 KB"},
        {1048576, "1.00 MB"}, {1500000, "1.43 MB"},    {2000000, "1.91 MB"},    {1000000, "976 KB"},
        {int64_t{5} << 30, "5120.00 MB"},  // beyond 32 bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(QXPDownloadQueueViewController::SizeformatFromByte(c.bytes), c.text) << c.bytes;
}

// One table over one real download stalled half way (p0) and one that has not started
// (p1): the texts running, paused and after a failure.
TEST_F(DownloadQueueTest, RowTextsFollowARealDownloadStalledHalfWay) {
    {
        std::lock_guard lock(gateMutex_);
        stallAfter_["p0"] = kHalf;
        neverAnswer_.insert("p1");
    }
    auto p0 = Photo("p0"), p1 = Photo("p1");
    ASSERT_TRUE(p0 && p1);
    library_->downloadPhotos_setHighPriority({p0, p1}, false);
    ShowScreen(2);
    const int r0 = screen_->downloadingPhotos()[0]->objectID() == "p0" ? 0 : 1, r1 = 1 - r0;
    const std::string running = "976 KB / 1.91 MB";
    ASSERT_TRUE(SettleUntil(h_, [&] { return SizeText(r0) == running; })) << SizeText(r0);

    struct Case {
        const char* name;
        std::function<void()> step;
        std::string p0Text, p1Text;
    };
    const Case cases[] = {
        {"running", [] {}, running, Text("STRING_WAITING")},
        {"paused", [&] { screen_->handlePauseAll(nullptr); }, Text("STRING_PAUSED") + " " + running,
         Text("STRING_PAUSED")},
        {"resumed", [&] { screen_->handlePauseAll(nullptr); }, running, Text("STRING_WAITING")},
        // The engine reports a failure as a completion with an error: the row stays. The
        // engine fails p0 itself, its next request dropped after a pause and resume, so
        // the failure comes after all it told of the transfer (a failure told beside the
        // engine could come before the resumed transfer's last progress, which the row
        // then shows instead).
        {"failed",
         [&] {
             {
                 std::lock_guard lock(gateMutex_);
                 dropConnection_.insert("p0");
             }
             screen_->handlePauseAll(nullptr);
             EXPECT_TRUE(SettleUntil(h_, [&] { return SizeText(r0) == Text("STRING_PAUSED") + " " + running; }))
                 << SizeText(r0);
             screen_->handlePauseAll(nullptr);
         },
         Text("STRING_FAIL") + " " + running, Text("STRING_WAITING")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.step();
        EXPECT_TRUE(SettleUntil(h_, [&] { return SizeText(r0) == c.p0Text && SizeText(r1) == c.p1Text; }))
            << SizeText(r0) << " | " << SizeText(r1);
        auto gauge = Row(r0) ? Row(r0)->progressView.lock() : nullptr;
        ASSERT_TRUE(gauge);
        EXPECT_FLOAT_EQ(gauge->progress(), 0.5f);
    }
    EXPECT_EQ(screen_->downloadingPhotos().size(), 2u) << "a failed download keeps its row";
    EXPECT_TRUE(downloads_->isSuspended(-4) == false);
}

// A row's texts (name, album, size), and the empty queue's text once its one row is
// cancelled, stand out on the screen's dark background: in each label's frame the
// brightest pixel (the text) is far brighter than the darkest (the background between
// the letters).
TEST_F(DownloadQueueTest, TextsStandOutOnTheScreensBackground) {
    ASSERT_NO_FATAL_FAILURE(ShowOneRowThatNeverAnswers());
    ASSERT_TRUE(SettleUntil(h_, [&] { return SizeText(0) == Text("STRING_WAITING"); })) << SizeText(0);
    h_.advance(1);
    auto expectStandsOut = [&](const std::weak_ptr<UILabel>& weak) {
        auto label = weak.lock();
        ASSERT_TRUE(label);
        ASSERT_FALSE(label->text().empty());
        const Snapshot shot = h_.snapshot();
        const CGRect f = h_.interfaceFrameOf(label);
        int brightest = 0, darkest = 255;
        for (int y = static_cast<int>(f.origin.y); y < static_cast<int>(CGRectGetMaxY(f)); ++y)
            for (int x = static_cast<int>(f.origin.x); x < static_cast<int>(CGRectGetMaxX(f)); ++x) {
                const uint32_t px = shot.pixel(x, y);
                const int grey = ((px >> 16 & 0xff) + (px >> 8 & 0xff) + (px & 0xff)) / 3;
                brightest = std::max(brightest, grey);
                darkest = std::min(darkest, grey);
            }
        EXPECT_GT(brightest - darkest, 110) << label->text() << ": text " << brightest << ", background " << darkest;
    };
    auto row = Row(0);
    ASSERT_TRUE(row);
    for (const auto& label : {row->nameLabel, row->infoLabel, row->sizeLabel}) expectStandsOut(label);

    h_.tap(row->cancelButton.lock());
    ASSERT_TRUE(SettleUntil(h_, [&] {
        auto empty = screen_->noitemView.lock();
        return empty && !empty->isHidden() && empty->window();
    }));
    h_.advance(1);
    expectStandsOut(screen_->noitemLabel);
}

// The notices of "p0,x" (download id "p0,x,c1") move and end that row, never p0's.
TEST_F(DownloadQueueTest, NoticesOfAnIdHoldingACommaReachThatRowOnly) {
    ASSERT_NO_FATAL_FAILURE(ShowRowsThatNeverAnswer({"p0", "p0,x"}));
    auto p0x = Photo("p0,x");
    const auto Listed = [&](const std::string& id) -> QXPPhotoPtr {
        for (const auto& p : screen_->downloadingPhotos())
            if (p->objectID() == id) return p;
        return nullptr;
    };
    ASSERT_TRUE(Listed("p0") && Listed("p0,x"));
    const std::string queued = QXPPhotoHandler::setDownloadObjectId(*p0x);
    ASSERT_EQ(queued, "p0,x,c1");
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
        QDNotificationOnProgressUpdate, nullptr, NSDictionary{{"objectId", queued}, {"progress", "7"}});
    ASSERT_TRUE(SettleUntil(h_, [&] { return Listed("p0,x")->downloadProgress() == 7; }));
    EXPECT_EQ(Listed("p0")->downloadProgress(), 0);
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QDNotificationOnComplete, nullptr,
                                                                               NSDictionary{{"objectId", queued}});
    ASSERT_TRUE(SettleUntil(h_, [&] { return !Listed("p0,x"); }));
    EXPECT_TRUE(Listed("p0")) << "the completion of p0,x took p0's row";
    EXPECT_EQ(screen_->downloadingPhotos().size(), 1u);
}

// A download that failed while the screen showed it, and one that failed while another
// screen covered it: back on screen, each row still says it failed, with its sizes.
TEST_F(DownloadQueueTest, RowsOfFailedDownloadsSaySoWhenTheScreenComesBack) {
    {
        std::lock_guard lock(gateMutex_);
        stallAfter_["p0"] = kHalf;
        stallAfter_["p1"] = kHalf;
    }
    auto p0 = Photo("p0"), p1 = Photo("p1");
    ASSERT_TRUE(p0 && p1);
    library_->downloadPhotos_setHighPriority({p0, p1}, false);
    ShowScreen(2);
    const std::string running = "976 KB / 1.91 MB", failed = Text("STRING_FAIL") + " " + running;
    const auto text = [&](const char* id) { return RowOf(id) < 0 ? std::string("(not listed)") : SizeText(RowOf(id)); };
    // The engine fails a download itself: its request after a pause and resume is dropped.
    const auto failAfterPauseAndResume = [&](const char* id) {
        {
            std::lock_guard lock(gateMutex_);
            dropConnection_.insert(id);
        }
        downloads_->setSuspended_byPriority(true, QDDownloadPriorityLow);
        downloads_->setSuspended_byPriority(false, QDDownloadPriorityLow);
    };
    ASSERT_TRUE(SettleUntil(h_, [&] { return text("p0") == running; })) << text("p0");
    failAfterPauseAndResume("p0");
    ASSERT_TRUE(SettleUntil(h_, [&] { return text("p0") == failed && text("p1") == running; }))
        << text("p0") << " | " << text("p1");

    ASSERT_NO_FATAL_FAILURE(Cover());
    failAfterPauseAndResume("p1");
    ASSERT_TRUE(SettleUntil(h_, [&] {
        return downloads_->getStatusByObjectId("p1,c1", QDDownloadPriorityLow) == QDDownloadStatusFailed;
    }));
    ComeBack();
    ASSERT_TRUE(SettleUntil(h_, [&] {
        return screen_->listLoadCount() == 2 && text("p0") == failed && text("p1") == failed;
    })) << screen_->listLoadCount() << " reads: " << text("p0") << " | " << text("p1");
    Turns();
    EXPECT_EQ(text("p0"), failed);
    EXPECT_EQ(text("p1"), failed);
    EXPECT_EQ(screen_->listLoadCount(), 2);
}

// The row of a photo is cancelled as the screen comes back, before the list read again
// lands, and the cancel reaches the engine only after that read: whichever comes first on
// the main queue, the row stays away.
TEST_F(DownloadQueueTest, ARowCancelledAsTheScreenComesBackStaysAway) {
    ASSERT_NO_FATAL_FAILURE(ShowRowsThatNeverAnswer({"p0", "p1"}));
    ASSERT_NO_FATAL_FAILURE(Cover());
    const QXPPhotoPtr shownP1 = screen_->downloadingPhotos()[static_cast<size_t>(RowOf("p1"))];
    const int callsBefore = EngineCallsOffMain();
    ComeBack();
    // The read of the list has asked for the engine; the cancel's turn to ask is held.
    ASSERT_TRUE(zqe_test::Eventually([&] { return EngineCallsOffMain() > callsBefore; }, queue_test::kWait));
    HoldNextEngineCall();
    // (The button's action, as the finger lifts: the screen coming back is not laid out
    // before the main queue turns.)
    auto row = Row(RowOf("p0"));
    ASSERT_TRUE(row);
    ASSERT_EQ(row->tag(), RowOf("p0"));
    row->cancelButtonClicked(nullptr);
    ASSERT_TRUE(zqe_test::Eventually([&] { return EngineCallHeld(); }, queue_test::kWait))
        << "the cancel never asked for the engine";
    // The list read again has landed: its rows are new records.
    ASSERT_TRUE(SettleUntil(h_, [&] {
        const int r = RowOf("p1");
        return r >= 0 && screen_->downloadingPhotos()[static_cast<size_t>(r)] != shownP1;
    }));
    EXPECT_EQ(RowOf("p0"), -1) << "the cancelled row came back with the list read again";
    ReleaseEngineCall();
    ASSERT_TRUE(SettleUntil(h_, [&] { return !downloads_->getQXDownloadItemByObjectID("p0,c1"); }));
    Turns();
    EXPECT_EQ(RowOf("p0"), -1);
    EXPECT_EQ(screen_->downloadingPhotos().size(), 1u);
    EXPECT_EQ(SizeText(0), Text("STRING_WAITING"));
}

// A completion, and a failure, of a listed photo heard after the list began to be read
// again and before it lands (the read's snapshot still holds the download): the completed
// row leaves and stays away, the failed one stays and says it failed.
TEST_F(DownloadQueueTest, ACompletionHeardWhileTheListIsReadAgainIsApplied) {
    ASSERT_NO_FATAL_FAILURE(ShowRowsThatNeverAnswer({"p0", "p1"}));
    struct Case {
        const char* id;
        bool failed;
    };
    const Case cases[] = {{"p0", false}, {"p1", true}};
    const std::string fail = Text("STRING_FAIL");
    const auto saysFailed = [&](const char* id) { return RowOf(id) >= 0 && SizeText(RowOf(id)).rfind(fail, 0) == 0; };
    const auto applied = [&](const Case& c) { return c.failed ? saysFailed(c.id) : RowOf(c.id) == -1; };
    int reads = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_NO_FATAL_FAILURE(Cover());
        // The read of the list waits before it looks at the engine.
        HoldNextEngineCall();
        ComeBack();
        ASSERT_TRUE(zqe_test::Eventually([&] { return EngineCallHeld(); }, queue_test::kWait));
        const NSDictionary info = c.failed ? NSDictionary{{"objectId", std::string(c.id) + ",c1"}, {"error", "timed out"}}
                                           : NSDictionary{{"objectId", std::string(c.id) + ",c1"}};
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QDNotificationOnComplete, nullptr,
                                                                                   info);
        ASSERT_TRUE(SettleUntil(h_, [&] { return applied(c); }));
        // Landed: none of the records shown now is one shown before.
        const auto shownBefore = screen_->downloadingPhotos();
        ReleaseEngineCall();
        ASSERT_TRUE(SettleUntil(h_, [&] {
            for (const auto& p : screen_->downloadingPhotos())
                if (std::find(shownBefore.begin(), shownBefore.end(), p) != shownBefore.end()) return false;
            return screen_->listLoadCount() == reads + 1;
        })) << "the list read again did not land";
        ++reads;
        Turns();
        EXPECT_TRUE(applied(c)) << screen_->downloadingPhotos().size() << " rows";
        // The engine forgets the completed download, as after a real completion.
        if (!c.failed) library_->cancelDownloadForPhotos({Photo(c.id)});
    }
}

// Every progress notification reloads the table; a row whose thumbnail is missing asks
// the photo manager once and again only after that request answered.
TEST_F(DownloadQueueTest, AMissingThumbnailIsAskedForOnceUntilItsRequestAnswers) {
    ASSERT_NO_FATAL_FAILURE(ShowOneRowThatNeverAnswers());
    ASSERT_TRUE(SettleUntil(h_, [&] { return ThumbnailRequestsAtServer() == 1; }));
    for (int progress = 1; progress <= 5; ++progress) {
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
            QDNotificationOnProgressUpdate, nullptr,
            NSDictionary{{"objectId", "p0,c1"}, {"progress", std::to_string(progress)}});
        ASSERT_TRUE(SettleUntil(h_, [&] { return screen_->downloadingPhotos()[0]->downloadProgress() == progress; }));
    }
    EXPECT_EQ(screen_->thumbnailRequestCount(), 1) << "reloads while the request runs ask no more";

    ReleaseThumbnails();  // the thumbnail is not found: the request failed
    ASSERT_TRUE(SettleUntil(h_, [&] {
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
            QDNotificationOnProgressUpdate, nullptr, NSDictionary{{"objectId", "p0,c1"}, {"progress", "6"}});
        return screen_->thumbnailRequestCount() == 2;
    })) << "after the failure the next reload asks again";
}

}  // namespace
