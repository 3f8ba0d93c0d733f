// The object-store base against real SQLite files: per-thread contexts, background
// commits merged into the main context, the one delete-and-retry of an unreadable file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/QXPAppLog.h"
#include "base/QXThreadSafeDatabaseManager.h"
#include "dispatch/NSOperation.h"
#include "dispatch/clock.h"
#include "foundation/NSFileManager.h"
#include "test_support.h"

namespace {

// Builds one entity in two shapes that differ only by "tag"; registering first one and then the
// other under the same name is how the tests play an app update.
std::shared_ptr<NSManagedObjectModel> NoteModel(bool withTag) {
    NSEntityDescription note{"Note", {{"name", NSStringAttributeType}, {"count", NSInteger64AttributeType}}};
    if (withTag) note.attributes.push_back({"tag", NSStringAttributeType});
    return std::make_shared<NSManagedObjectModel>(std::vector<NSEntityDescription>{note});
}

// A store whose file lives in a folder of the test's (empty: the base's own answer).
class NoteStore : public QXThreadSafeDatabaseManager {
public:
    explicit NoteStore(std::string folder) : folder_(std::move(folder)) {}
    // Initialisation is a separate step after construction because a virtual call made from a base
    // constructor would not reach this class's storeDirectory.
    static std::shared_ptr<NoteStore> make(const std::string& folder, const std::string& name) {
        auto store = std::make_shared<NoteStore>(folder);
        store->initWithDatabaseName(name);
        return store;
    }

protected:
    std::string storeDirectory() const override {
        return folder_.empty() ? QXThreadSafeDatabaseManager::storeDirectory() : folder_;
    }

private:
    std::string folder_;
};

// Asks for the notes whose "name" is the given text; tests give each note its own name, so one
// match is expected.
NSFetchRequest Named(const std::string& name) {
    NSFetchRequest r = NSFetchRequest::fetchRequestWithEntityName("Note");
    r.predicateKey = "name";
    r.predicateValue = name;
    return r;
}

// Inserts into the context of the calling thread; nothing is saved until that thread commits. A
// failed ASSERT here leaves only this helper, and the caller carries on.
void AddNote(QXThreadSafeDatabaseManager& store, const std::string& name, int count) {
    auto n = store.managedObjectContext()->insertNewObjectForEntityForName("Note");
    ASSERT_TRUE(n);
    n->setValue_forKey(name, "name");
    n->setValue_forKey(count, "count");
}

// Joins every file in the log folder into one text. A folder that cannot be listed gives "", so a
// check that some line is absent passes in that case too.
std::string AllLogLines() {
    std::string all;
    const auto files = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(QXPAppLog_Folder(), nullptr);
    for (const std::string& f : files.value_or(std::vector<std::string>{}))
        all += zqe_test::ReadFile(QXPAppLog_Folder() + "/" + f);
    return all;
}

// Puts the clock under the test's control, so work on other threads is awaited with Clock::settle
// and not with sleeps. Store files and temporary files get separate directories.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::useVirtual();
        NSSandbox_SetTemporaryDirectory(tmp_.path());
        NSManagedObjectModel::registerModel("Notes", NoteModel(true));
    }
    void TearDown() override {
        NSSandbox_SetTemporaryDirectory("");
        Clock::useReal();
    }
    // Runs `body` on a new platform thread and settles until it has ended (its exit
    // notification included).
    static void OnThread(std::function<void()> body) {
        // The bodies passed in capture locals by reference, which works because the helper returns
        // only once the thread has finished.
        auto t = NSThread::create(std::move(body));
        t->start();
        ASSERT_TRUE(Clock::settle());
        ASSERT_TRUE(t->isFinished());
    }

    zqe_test::TempDir dir_{"store"};
    zqe_test::TempDir tmp_{"store_tmp"};
};

TEST_F(StoreTest, OneContextPerThreadDroppedWhenTheThreadExits) {
    auto store = NoteStore::make(dir_.path(), "Notes");
    auto main = store->managedObjectContext();
    EXPECT_EQ(store->managedObjectContext(), main);
    EXPECT_EQ(main->mergePolicy(), NSMergeByPropertyObjectTrumpMergePolicyType);

    std::shared_ptr<NSManagedObjectContext> a1, a2, b;
    size_t heldWhileRunning = 0;
    NSCondition gate;
    bool release = false;
    auto ta = NSThread::create([&] {
        a1 = store->managedObjectContext();
        a2 = store->managedObjectContext();
        // Holds the first thread inside its body while the second one runs, so both contexts are
        // in use when the count is taken.
        gate.lock();
        while (!release) gate.wait();
        gate.unlock();
    });
    ta->start();
    ASSERT_TRUE(Clock::settle()) << "the first thread holds its context and waits";
    OnThread([&] {
        b = store->managedObjectContext();
        // Two is expected here although the main context exists as well: the count covers the
        // contexts of the other threads only.
        heldWhileRunning = store->threadContextCount();
    });
    gate.lock();
    // Changed under the lock, so the waiting thread cannot test the flag, miss the signal and then
    // sleep for good.
    release = true;
    gate.signal();
    gate.unlock();
    ASSERT_TRUE(Clock::settle());
    ASSERT_TRUE(ta->isFinished());

    EXPECT_EQ(a1, a2) << "the same thread keeps its context";
    EXPECT_NE(a1, b);
    EXPECT_NE(a1, main);
    EXPECT_EQ(a1->persistentStoreCoordinator(), main->persistentStoreCoordinator()) << "one coordinator";
    EXPECT_EQ(heldWhileRunning, 2u);
    // The locals a1, a2 and b still own their contexts, so zero shows that the store let go of its
    // references, not that the objects were destroyed.
    EXPECT_EQ(store->threadContextCount(), 0u) << "each exiting thread dropped its context";
}

TEST_F(StoreTest, BackgroundCommitIsVisibleInTheMainContextAfterSettle) {
    auto store = NoteStore::make(dir_.path(), "Notes");
    AddNote(*store, "a", 1);
    ASSERT_TRUE(store->commit());
    // Main keeps this object, with count 1, across the background commit; the later check reads it
    // again without a new fetch.
    auto mainNote = store->managedObjectContext()->executeFetchRequest_error(Named("a"), nullptr);
    ASSERT_EQ(mainNote.size(), 1u);

    bool committed = false;
    OnThread([&] {
        auto found = store->managedObjectContext()->executeFetchRequest_error(Named("a"), nullptr);
        // A failure here leaves only the lambda; "committed" then stays false and the check after
        // the thread reports it.
        ASSERT_EQ(found.size(), 1u);
        found[0]->setValue_forKey(7, "count");
        AddNote(*store, "b", 2);
        committed = store->commit();
    });
    EXPECT_TRUE(committed);
    EXPECT_EQ(mainNote[0]->valueForKey("count").intValue(), 7) << "merged into the object main holds";
    EXPECT_EQ(store->managedObjectContext()->executeFetchRequest_error(Named("b"), nullptr).size(), 1u);

    // And the file has both, for a store opened afresh on it.
    auto again = NoteStore::make(dir_.path(), "Notes");
    // The second store has contexts of its own, so the 7 must come from the file and not from the
    // first store's memory.
    auto fresh = again->managedObjectContext()->executeFetchRequest_error(Named("a"), nullptr);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0]->valueForKey("count").intValue(), 7);
}

// The main context is first asked for after the thread has ended, so the commit has nothing to
// merge into and the record must reach main through the file.
TEST_F(StoreTest, BackgroundCommitWithoutAMainContextSavesToTheFile) {
    auto store = NoteStore::make(dir_.path(), "Notes");
    bool committed = false;
    OnThread([&] {
        AddNote(*store, "early", 3);
        committed = store->commit();
    });
    EXPECT_TRUE(committed);
    auto found = store->managedObjectContext()->executeFetchRequest_error(Named("early"), nullptr);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->valueForKey("count").intValue(), 3);
}

TEST_F(StoreTest, StoreFileOfAnOlderModelIsMigratedAndKeepsItsRecords) {
    NSManagedObjectModel::registerModel("Old", NoteModel(false));
    {
        // The inner scope releases this store before the same file is opened again under the newer
        // model.
        auto old = NoteStore::make(dir_.path(), "Old");
        AddNote(*old, "kept", 5);
        ASSERT_TRUE(old->commit());
    }
    // The same name selects both the model and the file, so the next store meets a file written
    // without "tag".
    NSManagedObjectModel::registerModel("Old", NoteModel(true));
    auto store = NoteStore::make(dir_.path(), "Old");
    auto found = store->managedObjectContext()->executeFetchRequest_error(Named("kept"), nullptr);
    ASSERT_EQ(found.size(), 1u);
    // Setting the added attribute and committing shows that the file itself was migrated, not
    // merely opened for reading.
    found[0]->setValue_forKey(std::string("new"), "tag");
    EXPECT_TRUE(store->commit());
}

TEST_F(StoreTest, UnreadableStoreFileIsDeletedAndTheStoreStartsEmpty) {
    const std::string path = dir_ / "Notes.sqlite";
    // 4096 equal bytes do not begin with the SQLite header, so the file exists but is no database.
    ASSERT_TRUE(zqe_test::WriteFile(path, std::string(4096, '\x5a')));
    auto store = NoteStore::make(dir_.path(), "Notes");
    EXPECT_TRUE(store->managedObjectContext()->executeFetchRequest_error(NSFetchRequest{"Note"}, nullptr).empty());
    AddNote(*store, "fresh", 1);
    EXPECT_TRUE(store->commit());
    // The text has to match the logged line character for character, its spelling included.
    EXPECT_NE(AllLogLines().find("Cannot create persisten store:" + path + ". Remove the old sqlite file and try again."),
              std::string::npos);
    // The retry on a new file succeeded, so the error logged when a store cannot be opened at all
    // must not appear.
    EXPECT_EQ(AllLogLines().find("Unresolved error"), std::string::npos);
}

TEST_F(StoreTest, StoreThatCannotOpenFailsEveryCommitWithItsError) {
    // No folder for the file (the base's own answer): nothing opens.
    auto store = NoteStore::make("", "Notes");
    // The insert still works without an open store, because the model and context exist; only the
    // commit fails.
    AddNote(*store, "lost", 1);
    NSError error;
    EXPECT_FALSE(store->commit(&error));
    EXPECT_TRUE(error.isError());
    EXPECT_FALSE(store->commit()) << "without an out-argument the result still says it";
    EXPECT_NE(AllLogLines().find("Unresolved error"), std::string::npos);
    EXPECT_NE(AllLogLines().find("Failed to commit to "), std::string::npos);

    // Starts as true, so the check below also fails if the thread never reaches its commit.
    bool committed = true;
    OnThread([&] {
        AddNote(*store, "lost too", 2);
        committed = store->commit();
    });
    EXPECT_FALSE(committed);
}

TEST_F(StoreTest, ModelNotRegisteredOpensNothing) {
    auto store = NoteStore::make(dir_.path(), "NoSuchModel");
    EXPECT_FALSE(store->persistentStoreCoordinator());
    // Without a model the context knows no "Note" entity, so the insert gives null; AddNote would
    // stop the test here.
    EXPECT_FALSE(store->managedObjectContext()->insertNewObjectForEntityForName("Note"));
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(dir_ / "NoSuchModel.sqlite"));
}

// An app update's model adds an attribute while the disk is full: the migration cannot be
// written, and the store's file, a good store of the older model, must stay. Its fetches
// and saves fail meanwhile; once there is room the same store opens, migrated, with every
// record. (The file used to be taken for an unreadable one and deleted: all records gone.)
TEST_F(StoreTest, AStoreTheDiskHasNoRoomToMigrateKeepsItsRecordsAndOpensOnceThereIsRoom) {
    std::string why;
    auto disk = zqe_test::SmallDisk::Mount(4u << 20, &why);
    if (!disk) GTEST_SKIP() << why;
    const std::string path = disk->root() + "/Full.sqlite";
    NSManagedObjectModel::registerModel("Full", NoteModel(false));
    {
        auto old = NoteStore::make(disk->root(), "Full");
        // Each count equals the number in the name, so "kept3" must come back with 3 after the
        // migration.
        for (int i = 0; i < 40; ++i) AddNote(*old, "kept" + std::to_string(i), i);
        ASSERT_TRUE(old->commit());
    }
    NSManagedObjectModel::registerModel("Full", NoteModel(true));
    {
        // The disk is filled before the store is made, so its very first attempt to open and
        // migrate runs out of room.
        ASSERT_TRUE(disk->Fill(0));
        auto store = NoteStore::make(disk->root(), "Full");
        // Empty here means that the fetch failed, not that the records are gone; the same fetch
        // finds one once there is room.
        EXPECT_TRUE(store->managedObjectContext()->executeFetchRequest_error(Named("kept3"), nullptr).empty());
        // This insert stays pending in the main context through the failed commit and is saved by
        // the later one.
        AddNote(*store, "while full", 1);
        EXPECT_FALSE(store->commit()) << "a store that did not open took a save";
        // Fatal, because everything after it depends on the older file still being there.
        ASSERT_TRUE(NSFileManager::defaultManager().fileExistsAtPath(path)) << "the store's file was deleted";
        EXPECT_EQ(AllLogLines().find("Remove the old sqlite file"), std::string::npos);

        // Room again: the same store (and its contexts) opens, migrated, with its records.
        disk->Free();
        auto found = store->managedObjectContext()->executeFetchRequest_error(Named("kept3"), nullptr);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]->valueForKey("count").intValue(), 3);
        found[0]->setValue_forKey(std::string("after"), "tag");
        EXPECT_TRUE(store->commit()) << "the change made while full is saved too, with the new one";
    }
    auto again = NoteStore::make(disk->root(), "Full");
    auto context = again->managedObjectContext();
    // The 40 migrated notes plus the one added while the disk was full, read by a new store from
    // the file.
    EXPECT_EQ(context->executeFetchRequest_error(NSFetchRequest{"Note"}, nullptr).size(), 41u);
    auto tagged = context->executeFetchRequest_error(Named("kept3"), nullptr);
    ASSERT_EQ(tagged.size(), 1u);
    EXPECT_EQ(tagged[0]->valueForKey("tag").stringValue(), "after");
}

}  // namespace
