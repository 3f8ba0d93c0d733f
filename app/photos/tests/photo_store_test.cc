// The photo store against real SQLite files in a test sandbox: records kept across a
// restart, whole 64-bit sizes, save and commit results handed back (SQLite triggers make
// the store's own statements fail), the unreadable file replaced, background commits
// merged into the main context, and the list lock under threads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/QXPAppLog.h"
#include "cloud/QXFilePathManager.h"
#include "coredata/CoreData.h"
#include "dispatch/NSOperation.h"
#include "dispatch/clock.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "photos/QXPDatabaseManager.h"
#include "test_support.h"

namespace {

// A photo without a library asset: its type follows its format (a photo format: cloud
// photo, 3; anything else: cloud video, 4).
QXPPhotoPtr Photo(const std::string& objectId, const std::string& format, double when = 0,
                  const std::string& album = "") {
    // No asset is attached, so what the tests look for later is what is set here. The date counts
    // seconds from 1970: the default 0 is a real date, 1 January 1970, and not an absent one.
    auto p = std::make_shared<QXPPhoto>();
    p->setObjectID(objectId);
    p->setFileFormat(format);
    p->setTitle("title " + objectId);
    p->setAlbumName(album);
    p->setDateTime(NSDate::dateWithTimeIntervalSince1970(when));
    return p;
}

// Joins every file of the log folder, so a test need not know which one took its line. A folder
// that cannot be listed counts as empty: the result is then "" and a search in it finds nothing.
std::string AllLogLines() {
    std::string all;
    const auto files = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(QXPAppLog_Folder(), nullptr);
    for (const std::string& f : files.value_or(std::vector<std::string>{}))
        all += zqe_test::ReadFile(QXPAppLog_Folder() + "/" + f);
    return all;
}

// A raw connection of the test's own to the store file.
bool RunSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // The statement runs only on an opened connection. SQLite makes a missing file when it opens
    // one, so a successful open alone does not show that the store had made its file.
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Gives the first column of the first row as a number, so it serves for a COUNT(*) as well as for
// one stored value. A failed open, a bad statement or an empty result gives -1, which no count can
// be confused with.
int64_t CountRows(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int64_t n = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        n = sqlite3_column_int64(stmt, 0);
    // The statement goes before the connection, because sqlite3_close refuses to close while a
    // statement is still open. Both calls accept the null pointers left by an early failure.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

// Gives each test a home and a temporary directory of its own and the virtual clock. The store is
// not made here: each test makes it, since one of them has to put a broken file in its place
// first.
class PhotoStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::useVirtual();
        // The directories are moved before any store exists, because StorePath() is derived from
        // the caches directory and has to name the file the store opens.
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
    }
    void TearDown() override {
        // The store goes first, while the directories and the clock it was made under are still in
        // place.
        store_.reset();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
        Clock::useReal();
    }
    std::string StorePath() const { return QXFilePathManager::getCachesDirectory() + "/Photo.sqlite"; }
    // A restart: the store object dropped and made again over the same file.
    void Restart() {
        // The old store is released in a step of its own. With the assignment alone the new store
        // would be made while the old one still existed, and that would be no restart.
        store_.reset();
        store_ = QXPDatabaseManager::create();
    }
    // Runs every body on a platform thread of its own and settles until all ended.
    static void OnThreads(std::vector<std::function<void()>> bodies) {
        std::vector<std::shared_ptr<NSThread>> threads;
        for (auto& body : bodies) threads.push_back(NSThread::create(std::move(body)));
        // Starts only after every thread object exists, so the bodies overlap as far as possible.
        for (auto& t : threads) t->start();
        // A fatal failure here leaves only this helper. The calling test goes on, so its own
        // checks must still tell whether the work was done.
        ASSERT_TRUE(Clock::settle(std::chrono::milliseconds(60000)));
        for (auto& t : threads) ASSERT_TRUE(t->isFinished());
    }

    zqe_test::TempDir tmp_{"photo_store"};
    std::shared_ptr<QXPDatabaseManager> store_;
};

TEST_F(PhotoStoreTest, RotationsAndRecordsSurviveARestart) {
    store_ = QXPDatabaseManager::create();
    auto a = Photo("asset-a", "JPG", 100);
    auto b = Photo("asset-b", "JPG", 200);
    auto never = Photo("asset-never", "JPG");
    // This first call finds no record and inserts one; the next finds it and only changes it. The
    // restart must then show 3, the last value, and not a second record.
    EXPECT_TRUE(store_->updatePhotoRotation_rotation(*a, 1));
    EXPECT_TRUE(store_->updatePhotoRotation_rotation(*a, 3)) << "the second rotation changes the record";
    EXPECT_TRUE(store_->updatePhoto(*b));
    EXPECT_TRUE(store_->updatePhoto(*b)) << "the second update changes the record";
    // Reading the rotation of an unknown photo gives 0 and must not make a record for it; the
    // count of two after the restart would otherwise be three.
    EXPECT_EQ(store_->getPhotoRotation(*never), 0);

    Restart();
    EXPECT_EQ(store_->getPhotoRotation(*a), 3);
    EXPECT_EQ(store_->getPhotoRotation(*never), 0);
    EXPECT_EQ(store_->photos().size(), 2u) << "one record per photo";
    // Asked of the file over a separate connection, so the store's own list cannot answer in its
    // place.
    EXPECT_EQ(CountRows(StorePath(), "SELECT COUNT(*) FROM ZPHOTO"), 2);
    ASSERT_TRUE(store_->getPhotoByObjectID("asset-b"));
    EXPECT_EQ(store_->getPhotoByObjectID("asset-b")->valueForKey("title").stringValue(), "title asset-b");
}

TEST_F(PhotoStoreTest, FieldsComeBackWhole) {
    store_ = QXPDatabaseManager::create();
    auto video = Photo("cloud-v", "MP4", 1386000000, "Trip");
    // 3000000000 lies above 2147483647, the largest signed 32-bit value, and below the unsigned
    // limit 4294967295. A size kept in a signed 32-bit column or variable would come back
    // negative.
    video->setFileSize(3000000000ULL);  // beyond 32 bits
    video->setRemoteURL(NSURL::URLWithString("http://127.0.0.1:1/media/v.mp4"));
    video->setLocalURL(std::nullopt);
    video->setDimensions("1920x1080");
    video->setDurationSec(61);
    video->setDownloadStatus(QXPDownloadStatusDownloaded);
    video->setAlbumItemCount(7);
    ASSERT_TRUE(store_->addPhoto(*video));

    Restart();
    // After the restart the photo is rebuilt from its record, so each check below covers a field's
    // way into the file and back. The type was not set by the test: it comes from the MP4 format.
    auto back = store_->getAlbumPhotos("Trip");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->fileSize(), 3000000000ULL);
    EXPECT_EQ(back[0]->objectID(), "cloud-v");
    EXPECT_EQ(back[0]->type(), QXPPhotoTypeCloudVideo);
    ASSERT_TRUE(back[0]->remoteURL());
    EXPECT_EQ(back[0]->remoteURL()->absoluteString(), "http://127.0.0.1:1/media/v.mp4");
    EXPECT_FALSE(back[0]->localURL()) << "an absent address stays absent";
    EXPECT_EQ(back[0]->fileFormat(), "MP4");
    EXPECT_EQ(back[0]->dimensions(), "1920x1080");
    EXPECT_EQ(back[0]->durationSec(), 61);
    EXPECT_EQ(back[0]->downloadStatus(), QXPDownloadStatusDownloaded);
    EXPECT_EQ(back[0]->albumItemCount(), 7);
    ASSERT_TRUE(back[0]->dateTime());
    EXPECT_EQ(back[0]->dateTime()->timeIntervalSince1970(), 1386000000);
}

TEST_F(PhotoStoreTest, QueriesByTypeAlbumAndAddress) {
    store_ = QXPDatabaseManager::create();
    // The format MP4 makes this a cloud video although its address ends in .jpg, so the query for
    // cloud photos below must leave it out.
    auto local = Photo("l", "MP4", 300, "B");
    local->setLocalURL(NSURL::URLWithString("file:///tmp/l.jpg"));
    ASSERT_TRUE(store_->addPhotos({Photo("c1", "JPG", 100, "B"), local,
                                   Photo("c2", "JPG", 200, "A")}));
    auto ids = [](const std::vector<QXPPhotoPtr>& photos) {
        std::vector<std::string> out;
        for (auto& p : photos) out.push_back(p->objectID());
        return out;
    };
    // Type 0 selects every type. The dates 300, 200 and 100 give l, c2, c1, which differs from the
    // order of insertion c1, l, c2.
    EXPECT_EQ(ids(store_->getPhotosByType(0)), (std::vector<std::string>{"l", "c2", "c1"})) << "newest first";
    EXPECT_EQ(ids(store_->getPhotosByType(QXPPhotoTypeCloudPhoto)), (std::vector<std::string>{"c2", "c1"}));
    EXPECT_EQ(ids(store_->getAlbumPhotos("B")), (std::vector<std::string>{"c1", "l"})) << "by object id";
    ASSERT_TRUE(store_->getPhotoByURL("file:///tmp/l.jpg"));
    EXPECT_EQ(store_->getPhotoByURL("file:///tmp/l.jpg")->valueForKey("objectId").stringValue(), "l");
    EXPECT_FALSE(store_->getPhotoByURL("file:///tmp/none.jpg"));
    // Sort key 3 is the title. The titles are "title c1", "title c2" and "title l", so descending
    // order starts with l.
    auto byTitle = store_->getPhotosByType_sortBy_ascending(0, 3, false);
    ASSERT_EQ(byTitle.size(), 3u);
    EXPECT_EQ(byTitle[0]->valueForKey("objectId").stringValue(), "l") << "title descending";

    // The photo passed in is a new object with the same id but another date and no album: removal
    // goes by the object id.
    EXPECT_FALSE(store_->removePhoto(*Photo("c1", "JPG")).has_value());
    EXPECT_EQ(store_->getPhotoByObjectID("c1"), nullptr);
    // Inserted through the context and committed by hand, so that removeAllObjects has a record of
    // the second entity to clear besides the photos.
    auto upload = store_->managedObjectContext()->insertNewObjectForEntityForName(QXPPhotrailEntityName);
    ASSERT_TRUE(upload);
    upload->setValue_forKey("assets-library://1", "localURL");
    ASSERT_TRUE(store_->commit());
    EXPECT_EQ(store_->getAllPhotrails().size(), 1u);
    store_->removeAllObjects();
    EXPECT_TRUE(store_->getAllPhotrails().empty());
    EXPECT_TRUE(store_->getAlbumPhotos("B").empty());
    EXPECT_EQ(store_->getPhotoRotation(*local), 0);
    // Shows that the removal reached the file and not just the list in memory.
    Restart();
    EXPECT_TRUE(store_->photos().empty());
}

// A statement of the store refused by SQLite: the operation hands the failure back and the
// list does not take a record the file lacks.
TEST_F(PhotoStoreTest, SaveAndCommitResultsAreReturned) {
    // Whether the photo has a record decides which statement the store sends: an INSERT without
    // one, an UPDATE with one. The trigger has to refuse that same statement, so the two fields
    // change together, once for each of the two update methods.
    struct Case {
        const char* name;
        const char* trigger;  // made in the store file before the call
        bool existing;        // the photo has a record before the call
        bool rotationForm;    // updatePhotoRotation_rotation, else updatePhoto
    };
    const Case cases[] = {
        {"insert refused, rotation", "BEFORE INSERT ON ZPHOTO", false, true},
        {"insert refused, update", "BEFORE INSERT ON ZPHOTO", false, false},
        {"commit refused, rotation", "BEFORE UPDATE ON ZPHOTO", true, true},
        {"commit refused, update", "BEFORE UPDATE ON ZPHOTO", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_ = QXPDatabaseManager::create();
        // The cases share one file. The record p left by the case before would turn an insert case
        // into an update, which the insert trigger does not refuse.
        store_->removeAllObjects();
        auto photo = Photo("p", "JPG");
        // Saved before the trigger exists. The rotation 1 differs from the 2 tried later, so the
        // value found after reopening tells whether the refused change got through.
        if (c.existing) {
            ASSERT_TRUE(store_->addPhoto_rotation(*photo, 1));
        }
        // RAISE(ABORT) makes SQLite undo the statement and report an error to whoever sent it,
        // here the store on its own connection.
        ASSERT_TRUE(RunSql(StorePath(), std::string("CREATE TRIGGER refuse ") + c.trigger +
                                            " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        const bool result =
            c.rotationForm ? store_->updatePhotoRotation_rotation(*photo, 2) : store_->updatePhoto(*photo);
        EXPECT_FALSE(result);
        EXPECT_EQ(store_->getPhotoByObjectID("p") != nullptr, c.existing);
        // A trigger is part of the file and outlives the connection. Left in place it would refuse
        // the retry below, and the next case could not create one of the same name.
        ASSERT_TRUE(RunSql(StorePath(), "DROP TRIGGER refuse"));
        // Opened anew so that the rotation is read from the file: 1 where a record existed, 0
        // where the insert was refused. The same call then succeeds, so the trigger alone had
        // caused the failure.
        store_.reset();
        store_ = QXPDatabaseManager::create();
        EXPECT_EQ(store_->getPhotoRotation(*photo), c.existing ? 1 : 0) << "the file kept what it had";
        EXPECT_TRUE(c.rotationForm ? store_->updatePhotoRotation_rotation(*photo, 2) : store_->updatePhoto(*photo));
        store_.reset();
    }
}

TEST_F(PhotoStoreTest, AnUnreadableFileIsDeletedAndMadeAgain) {
    // 4096 bytes of x lack the header of a SQLite file, so the file exists but cannot be opened as
    // a database.
    ASSERT_TRUE(zqe_test::WriteFile(StorePath(), std::string(4096, 'x')));
    {
        // What the store meets: the file is no readable store.
        auto coordinator = NSPersistentStoreCoordinator::initWithManagedObjectModel(QXPDatabaseManager::photoModel());
        NSError error;
        // Migration and an inferred mapping are both allowed and the open still fails: the cause
        // is the content of the file, not an older model. The block ends before the store is made,
        // so this coordinator does not outlive the check.
        const NSDictionary options{{NSMigratePersistentStoresAutomaticallyOption, true},
                                   {NSInferMappingModelAutomaticallyOption, true}};
        ASSERT_FALSE(coordinator->addPersistentStoreWithType_configuration_URL_options_error(NSSQLiteStoreType, "",
                                                                                            StorePath(), options, &error));
        ASSERT_EQ(error.code, NSPersistentStoreOpenError);
    }
    store_ = QXPDatabaseManager::create();
    // The text is compared byte for byte, spelling included, so the logged message and this line
    // have to change together.
    EXPECT_NE(AllLogLines().find("Cannot create persisten store:" + StorePath() +
                                 ". Remove the old sqlite file and try again."),
              std::string::npos);
    EXPECT_TRUE(store_->photos().empty());
    ASSERT_TRUE(store_->updatePhotoRotation_rotation(*Photo("p", "JPG"), 2));
    Restart();
    EXPECT_EQ(store_->getPhotoRotation(*Photo("p", "JPG")), 2);
    // A SQLite file starts with "SQLite format 3" and a zero byte; the 15 characters compared
    // leave out that zero.
    EXPECT_EQ(zqe_test::ReadFile(StorePath()).substr(0, 15), "SQLite format 3");
}

TEST_F(PhotoStoreTest, ABackgroundCommitIsVisibleInTheMainContextAfterSettle) {
    store_ = QXPDatabaseManager::create();
    auto photo = Photo("p", "JPG");
    ASSERT_TRUE(store_->addPhoto_rotation(*photo, 1));
    NSFetchRequest request = NSFetchRequest::fetchRequestWithEntityName(QXPPhotoEntityName);
    // Fetched before the background change and kept. The later check reads this same object
    // without a new fetch, so it passes only if the commit was merged into it.
    auto onMain = store_->managedObjectContext()->executeFetchRequest_error(request, nullptr);
    ASSERT_EQ(onMain.size(), 1u);

    bool updated = false;
    // The flag is written on the other thread and read only after OnThreads has seen that thread
    // finish.
    OnThreads({[&] { updated = store_->updatePhotoRotation_rotation(*photo, 3); }});
    EXPECT_TRUE(updated);
    EXPECT_EQ(onMain[0]->valueForKey("rotation").intValue(), 3) << "merged into the main context's object";
    EXPECT_EQ(store_->getPhotoRotation(*photo), 3);
    // Reads the rotation of the single row, so the 3 is a value and not a number of rows.
    EXPECT_EQ(CountRows(StorePath(), "SELECT ZROTATION FROM ZPHOTO"), 3);
}

// Threads rotating the same new photos at once: the lookup, the insert and its save are
// one step under the list lock, so each photo gets one record.
TEST_F(PhotoStoreTest, ConcurrentFirstRotationsMakeOneRecordEach) {
    store_ = QXPDatabaseManager::create();
    constexpr int kPhotos = 12;
    constexpr int kThreads = 4;
    std::vector<QXPPhotoPtr> photos;
    for (int i = 0; i < kPhotos; ++i) photos.push_back(Photo("p" + std::to_string(i), "JPG"));
    // Each thread adds only to its own element, so the counters need no lock; they are read once
    // all threads have ended.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::function<void()>> bodies;
    for (int t = 0; t < kThreads; ++t)
        bodies.push_back([&, t] {
            // Every thread writes the same rotation 2, so the read that follows must give 2
            // whichever thread wrote last. That makes 4 threads x 3 rounds x 12 photos = 144
            // updates for 12 records.
            for (int round = 0; round < 3; ++round)
                for (auto& p : photos)
                    if (!store_->updatePhotoRotation_rotation(*p, 2) || store_->getPhotoRotation(*p) != 2)
                        ++failures[t];
        });
    OnThreads(std::move(bodies));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(store_->photos().size(), static_cast<size_t>(kPhotos));
    // If two threads could both find no record and both insert, the file would hold more than 12
    // rows, even if the list showed each photo once.
    EXPECT_EQ(CountRows(StorePath(), "SELECT COUNT(*) FROM ZPHOTO"), kPhotos);
    EXPECT_EQ(CountRows(StorePath(), "SELECT COUNT(*) FROM ZPHOTO WHERE ZROTATION = 2"), kPhotos);
}

}  // namespace
