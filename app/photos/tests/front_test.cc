// The older cloud photo front over a real cloud photo library (real SQLite file, scripted
// cloud-manager reads) and a real photo store: the library at once and in batches, by
// month, with online content hidden, and a photo saved into the store.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/QXPSettingViewController.h"
#include "cloud/QXFilePathManager.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "mirror_support.h"
#include "photos/QXPCloudPhotoManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPDatabaseManager.h"

namespace {

// Fills a cloud photo library by one scripted refresh and checks what the front hands out: the
// order, the grouping by month, the batches and the end call. Tests begin with StartWith, which
// scripts the cloud, waits for the refresh to end, and only then builds the store and the front
// over the library. From there they read through the front, either as a returned value or through
// a block that is given a stop flag and a count. The home and temporary folders are set for the
// whole process, so the fixture sets them before a test and clears them after it.
class FrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
    }
    // The front goes first because it was built on the other two. The folders are cleared last,
    // once the fixture has let go of the objects that keep files under them.
    void TearDown() override {
        front_.reset();
        library_.reset();
        store_.reset();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    // The library filled by one refresh with photos of these dates (yyyyMMddHHmmss).
    void StartWith(const std::vector<uint64_t>& dates) {
        std::vector<QXMediaRecordPtr> photos;
        // Ids follow the position in `dates`, p0 for the first, so a test can tell the delivered
        // order from the order it gave.
        for (size_t i = 0; i < dates.size(); ++i)
            photos.push_back(mirrortest::Photo("p" + std::to_string(i), "c1", "Beach", "jpg", dates[i]));
        cloud_.set({mirrortest::Album("c1", "a1")}, photos);
        library_ = QXPCloudPhotoManager2::create(cloud_.links(QXFilePathManager::getCachesDirectory() + "/PhotoData.db"));
        // Made before the refresh is asked for, so that a notice posted at once is not missed.
        mirrortest::Recorder recorder;
        library_->refreshMetadata();
        ASSERT_TRUE(recorder.waitFor(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata));
        // The completion notice can arrive while the refresh still counts as running, so the flag
        // is waited for as well, up to a deadline.
        const auto deadline = std::chrono::steady_clock::now() + mirrortest::kWait;
        while (library_->isRefreshRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_FALSE(library_->isRefreshRunning());
        store_ = QXPDatabaseManager::create();
        front_ = QXPCloudPhotoManager::create(library_, store_, nullptr);
    }
    static std::vector<std::string> Ids(const std::vector<QXPPhotoPtr>& photos) {
        std::vector<std::string> out;
        for (auto& p : photos) out.push_back(p->objectID());
        return out;
    }

    zqe_test::TempDir tmp_{"front"};
    // Declared before library_, which is created from its links, so it is destroyed after the
    // library.
    mirrortest::ScriptedCloud cloud_;
    QXPCloudPhotoManager2Ptr library_;
    std::shared_ptr<QXPDatabaseManager> store_;
    std::shared_ptr<QXPCloudPhotoManager> front_;
};

TEST_F(FrontTest, TheLibraryAtOnceAndByMonth) {
    // p0 31 Dec 2013, p1 1 Jan 2014, p2 1 Dec 2013.
    StartWith({20131231235959ull, 20140101000001ull, 20131201120000ull});
    // False asks for one flat list, true for a map from month to photos.
    auto all = std::get<std::vector<QXPPhotoPtr>>(front_->enumeratePhotoLibrary(false));
    EXPECT_EQ(Ids(all), (std::vector<std::string>{"p2", "p0", "p1"})) << "oldest first";

    auto months = std::get<QXPPhotoMonths>(front_->enumeratePhotoLibrary(true));
    ASSERT_EQ(months.size(), 2u);
    // A key is the year and month of the date: 20131231235959 falls under 201312.
    ASSERT_TRUE(months.count("201312"));
    ASSERT_TRUE(months.count("201401"));
    EXPECT_LT(std::string("201312"), std::string("201401"));
    EXPECT_EQ(Ids(months["201312"]), (std::vector<std::string>{"p2", "p0"})) << "each month in the given order";
    EXPECT_EQ(Ids(months["201401"]), (std::vector<std::string>{"p1"}));
    EXPECT_EQ(QXPCloudPhotoManager::monthKey(QXPPhoto()), "0") << "no date";

    EXPECT_FALSE(front_->enumeratePhotoLibrary_completion(true, nullptr)) << "no block, nothing read";
}

TEST_F(FrontTest, HiddenOnlineContentLeavesOnlyTheEndCall) {
    StartWith({20131231235959ull, 20140101000001ull});
    // Set after the library is filled: the photos are there and are held back on reading.
    QXPSettingViewController::setHideOnlineContentValue(true);
    EXPECT_TRUE(std::get<QXPPhotoMonths>(front_->enumeratePhotoLibrary(true)).empty());
    struct Call {
        bool stop;
        size_t count;
        size_t photos;
    };
    std::vector<Call> calls;
    EXPECT_TRUE(front_->enumeratePhotoLibrary_completion(true, [&](bool* stop, size_t count, const QXPPhotoLibrary& l) {
        // The flag is copied during the call, since the pointer belongs to the reading.
        calls.push_back({*stop, count, std::get<QXPPhotoMonths>(l).size()});
    }));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].stop);
    EXPECT_EQ(calls[0].count, 0u);
    EXPECT_EQ(calls[0].photos, 0u);

    // With status 3 and a local file, p1 is listed in spite of the setting; p0, left as it was,
    // stays hidden.
    library_->setPhotosByObjectIDs_toDownloadStatus_andLocalUrl({"p1"}, 3, "file:///kept/p1.jpg");
    auto kept = std::get<std::vector<QXPPhotoPtr>>(front_->enumeratePhotoLibrary(false));
    EXPECT_EQ(Ids(kept), (std::vector<std::string>{"p1"}));
}

TEST_F(FrontTest, BufferedDeliveryByMonthAndItsStop) {
    // 4,600 photos, one a day-ish over many months.
    std::vector<uint64_t> dates;
    for (int i = 0; i < 4600; ++i) {
        const int month = i / 100;  // 46 months
        // For i = 4599 the month index is 45, which gives 20131008000039. Days stop at 28, so they
        // exist in all months, and the seconds keep the dates within a month distinct.
        dates.push_back((2010ull + month / 12) * 10000000000ull + (month % 12 + 1) * 100000000ull +
                        (i % 28 + 1) * 1000000ull + static_cast<uint64_t>(i % 60));
    }
    StartWith(dates);
    std::vector<size_t> batchSizes, groupCounts;
    bool lastSawStop = false;
    EXPECT_TRUE(front_->enumeratePhotoLibrary_completion(true, [&](bool* stop, size_t count, const QXPPhotoLibrary& l) {
        size_t n = 0;
        for (auto& [key, photos] : std::get<QXPPhotoMonths>(l)) {
            // Six characters rule out the "0" key of a photo without a date.
            EXPECT_EQ(key.size(), 6u) << key;
            n += photos.size();
        }
        batchSizes.push_back(n);
        groupCounts.push_back(count);
        // When reading by month the count is the number of groups, not of photos.
        EXPECT_EQ(count, std::get<QXPPhotoMonths>(l).size());
        lastSawStop = *stop;
    }));
    // 500, then 4000, then the remaining 100 make up the 4600; the empty call closes the reading.
    EXPECT_EQ(batchSizes, (std::vector<size_t>{500, 4000, 100, 0}));
    EXPECT_EQ(groupCounts.front(), 5u) << "the 500 newest span five months";
    EXPECT_TRUE(lastSawStop) << "the end call finds the stop flag set";

    // Stopping in the first batch ends the reading.
    size_t withPhotos = 0;
    front_->enumeratePhotoLibrary_completion(false, [&](bool* stop, size_t, const QXPPhotoLibrary& l) {
        // Empty calls are left out, so an end call after the stop does not disturb the count.
        if (!std::get<std::vector<QXPPhotoPtr>>(l).empty()) ++withPhotos;
        *stop = true;
    });
    EXPECT_EQ(withPhotos, 1u);
}

TEST_F(FrontTest, SetPhotoSavesIntoThePhotoStore) {
    StartWith({20131231235959ull});
    auto photo = std::get<std::vector<QXPPhotoPtr>>(front_->enumeratePhotoLibrary(false)).at(0);
    photo->qxPhoto()->orientation = 6;
    EXPECT_EQ(front_->setPhoto(*photo), 1);
    // A store made anew has to find the saved row, so the check does not rest on the object that
    // was written through.
    store_.reset();
    store_ = QXPDatabaseManager::create();
    auto record = store_->getPhotoByObjectID("p0");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->valueForKey("rotation").intValue(), photo->rotation());
    // A missing column could read as 0, so a rotation of 0 would prove nothing above.
    EXPECT_NE(photo->rotation(), 0);
    EXPECT_EQ(store_->getAlbumPhotos("Beach").size(), 1u);
}

}  // namespace
