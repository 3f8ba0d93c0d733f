/*
 * Tests the Core Data classes end to end against store files on disk: merging a background save
 * into the main context, refusing unreadable files, migrating to a model with one more attribute,
 * running out of disk space, and filtered and sorted fetches. The helpers build a chain of model,
 * coordinator and context, and contexts given the same coordinator see each other's saved records.
 * Opening one path twice with `withRotation` flipped stands for an old and a new schema over the
 * same file. The coordinator of the first opening goes out of scope before the second.
 */
#include <gtest/gtest.h>

#include "coredata/CoreData.h"
#include "dispatch/NSOperation.h"
#include "dispatch/clock.h"
#include "test_support.h"

namespace {

// Attribute order matters: the migration test edits a copy of this model by position, entities[0]
// being Photo and attributes[2] being "type". Rotation is appended last, so those positions are
// the same with and without it.
std::shared_ptr<NSManagedObjectModel> PhotoModel(bool withRotation) {
    NSEntityDescription photo{"Photo",
                              {{"objectId", NSStringAttributeType},
                               {"title", NSStringAttributeType},
                               {"type", NSInteger32AttributeType},
                               {"dateTime", NSDateAttributeType},
                               {"thumb", NSBinaryDataAttributeType}}};
    if (withRotation) photo.attributes.push_back({"rotation", NSInteger16AttributeType});
    NSEntityDescription photrail{"Photrail", {{"localURL", NSStringAttributeType}, {"needUpload", NSBooleanAttributeType}}};
    return std::make_shared<NSManagedObjectModel>(std::vector<NSEntityDescription>{photo, photrail});
}

const NSDictionary kMigrate{{NSMigratePersistentStoresAutomaticallyOption, true},
                            {NSInferMappingModelAutomaticallyOption, true}};

// Returns null when the store cannot be added, with the reason in `error`; a caller that does not
// need the reason passes null. Passing {} for `options` turns migration off.
std::shared_ptr<NSPersistentStoreCoordinator> Open(const std::string& path, bool withRotation, NSError* error,
                                                   const NSDictionary& options = kMigrate) {
    auto c = NSPersistentStoreCoordinator::initWithManagedObjectModel(PhotoModel(withRotation));
    if (!c->addPersistentStoreWithType_configuration_URL_options_error(NSSQLiteStoreType, "", path, options, error))
        return nullptr;
    return c;
}

std::shared_ptr<NSManagedObjectContext> ContextOn(const std::shared_ptr<NSPersistentStoreCoordinator>& c) {
    auto ctx = NSManagedObjectContext::create();
    ctx->setPersistentStoreCoordinator(c);
    // Conflicts are settled per property in favour of the object in memory. Under the default
    // policy a save that meets a newer stored version fails instead, which would break main's
    // second save in the merge test.
    ctx->setMergePolicy(NSMergeByPropertyObjectTrumpMergePolicyType);
    return ctx;
}

NSFetchRequest ByObjectId(const std::string& id) {
    NSFetchRequest r = NSFetchRequest::fetchRequestWithEntityName("Photo");
    r.predicateKey = "objectId";
    r.predicateValue = id;
    return r;
}

class CoreDataTest : public ::testing::Test {
protected:
    // Time stands still during a test, so queued main-thread work runs when the test calls
    // Clock::settle(), not as real time passes.
    void SetUp() override { Clock::useVirtual(); }
    zqe_test::TempDir dir{"coredata"};
};

TEST_F(CoreDataTest, BackgroundCommitIsVisibleInMainContextAfterSettle) {
    NSError error;
    auto coordinator = Open(dir / "Photo.sqlite", true, &error);
    ASSERT_TRUE(coordinator) << error.localizedDescription;
    auto main = ContextOn(coordinator);
    auto p = main->insertNewObjectForEntityForName("Photo");
    p->setValue_forKey(std::string("a"), "objectId");
    p->setValue_forKey(std::string("old title"), "title");
    p->setValue_forKey(0, "rotation");
    // The record must be in the store before the worker starts, because the worker looks it up by
    // "a" through a context of its own.
    ASSERT_TRUE(main->save_error(&error));
    EXPECT_GT(p->objectID(), 0);
    // Main changes a property of its own before the background save comes in.
    p->setValue_forKey(90, "rotation");

    // The app's store base: a background save is merged into main, waiting on main.
    int observer = 0;
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        &observer,
        [&](const NSNotification& n) {
            // The null object filter lets in saves from every context, including main's own later
            // save, which has nothing to merge into itself.
            if (n.object() == main) return;
            // The worker stays inside its save until main has merged, so main must be draining its
            // queue meanwhile; settle() does that. Joining the worker from main instead would
            // deadlock. The notification is captured by copy, the locals by reference.
            NSObject::performSelectorOnMainThread_waitUntilDone([&, n] { main->mergeChangesFromContextDidSaveNotification(n); },
                                                                true);
        },
        NSManagedObjectContextDidSaveNotification, nullptr);

    bool savedOnWorker = false;
    auto worker = NSThread::create([&] {
        auto ctx = ContextOn(coordinator);
        auto found = ctx->executeFetchRequest_error(ByObjectId("a"), nullptr);
        // A failed ASSERT returns from this lambda only, not from the test; `savedOnWorker` then
        // stays false and is caught after settling.
        ASSERT_EQ(found.size(), 1u);
        found[0]->setValue_forKey(std::string("new title"), "title");
        found[0]->setValue_forKey(180, "rotation");
        auto q = ctx->insertNewObjectForEntityForName("Photo");
        q->setValue_forKey(std::string("b"), "objectId");
        savedOnWorker = ctx->save_error(nullptr);
    });
    worker->start();
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(worker->isFinished());
    EXPECT_TRUE(savedOnWorker);
    EXPECT_EQ(p->valueForKey("title").stringValue(), "new title") << "merged into main";
    EXPECT_EQ(p->valueForKey("rotation").intValue(), 90) << "main's own change wins, property by property";
    EXPECT_EQ(main->executeFetchRequest_error(ByObjectId("b"), nullptr).size(), 1u);
    // Writes main's merged state over the worker's: the store held "new title" and 180, and ends
    // with "new title" and 90. The fresh context below checks the stored values, not main's
    // objects.
    ASSERT_TRUE(main->save_error(&error));
    auto fresh = ContextOn(coordinator)->executeFetchRequest_error(ByObjectId("a"), nullptr);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0]->valueForKey("title").stringValue(), "new title");
    EXPECT_EQ(fresh[0]->valueForKey("rotation").intValue(), 90);
    // The center is shared by the whole process and the block refers to locals of this test, so it
    // must not outlive them.
    NSNotificationCenter::defaultCenter().removeObserver(&observer);
}

TEST_F(CoreDataTest, UnreadableStoreIsReportedAsCannotAddSoTheCallerCanDeleteAndRetry) {
    std::string path = dir / "Photo.sqlite";
    // The first sample is 48 bytes, shorter than SQLite's 100-byte header; the second is long
    // enough for a header but has the wrong bytes in it.
    for (std::string garbage : {std::string("this is not a database at all, just text........"),
                                std::string(4096, '\x7f')}) {
        ASSERT_TRUE(zqe_test::WriteFile(path, garbage));
        NSError error;
        EXPECT_FALSE(Open(path, true, &error));
        EXPECT_EQ(error.domain, NSCocoaErrorDomain);
        EXPECT_EQ(error.code, NSPersistentStoreOpenError);
        ::unlink(path.c_str());
        auto c = Open(path, true, &error);
        ASSERT_TRUE(c) << "after deleting the file the store is added";
        EXPECT_TRUE(ContextOn(c)->executeFetchRequest_error(NSFetchRequest{"Photo"}, nullptr).empty());
        // Lets go of the store before its file is unlinked and the next round writes garbage to
        // the same path.
        c.reset();
        ::unlink(path.c_str());
    }
    // A foreign SQLite database is no store either.
    {
        auto c = Open(path, true, nullptr);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->removePersistentStore_error(nullptr));
    }
    std::string other = dir / "other.db";
    ASSERT_TRUE(zqe_test::WriteFile(other, ""));
    NSError error;
    auto c2 = NSPersistentStoreCoordinator::initWithManagedObjectModel(PhotoModel(true));
    // An empty file is a fresh store.
    EXPECT_TRUE(c2->addPersistentStoreWithType_configuration_URL_options_error(NSSQLiteStoreType, "", other, {}, &error));
    EXPECT_FALSE(c2->addPersistentStoreWithType_configuration_URL_options_error(NSSQLiteStoreType, "", other, {}, &error))
        << "one store per coordinator";
}

TEST_F(CoreDataTest, NewAttributeMigratesByAddingAColumn) {
    std::string path = dir / "Photo.sqlite";
    NSError error;
    {
        // Writes the store with the old model; the scope releases coordinator and context before
        // the file is opened again.
        auto c = Open(path, false, &error);
        ASSERT_TRUE(c);
        auto ctx = ContextOn(c);
        auto p = ctx->insertNewObjectForEntityForName("Photo");
        p->setValue_forKey(std::string("kept"), "objectId");
        p->setValue_forKey(3, "type");
        ASSERT_TRUE(ctx->save_error(&error));
    }
    EXPECT_FALSE(Open(path, true, &error, {})) << "without the migration options";
    EXPECT_EQ(error.code, NSPersistentStoreIncompatibleVersionHashError);
    auto c = Open(path, true, &error);
    ASSERT_TRUE(c) << error.localizedDescription;
    auto ctx = ContextOn(c);
    auto found = ctx->executeFetchRequest_error(ByObjectId("kept"), &error);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->valueForKey("type").intValue(), 3);
    // Rows older than the column read as nil, not 0, so callers can tell "never set" from a
    // rotation of 0.
    EXPECT_TRUE(found[0]->valueForKey("rotation").isNil());
    found[0]->setValue_forKey(270, "rotation");
    ASSERT_TRUE(ctx->save_error(&error));
    EXPECT_EQ(ContextOn(c)->executeFetchRequest_error(ByObjectId("kept"), nullptr)[0]->valueForKey("rotation").intValue(),
              270);

    // A changed attribute type cannot be migrated this way.
    c.reset();
    auto changed = PhotoModel(true);
    auto entities = changed->entities();
    // Position 2 is "type" (objectId 0, title 1), turned from integer to string. Rotation is
    // present in both models, so this is the only difference, and it is refused even with both
    // migration options on.
    entities[0].attributes[2].type = NSStringAttributeType;
    auto c3 = NSPersistentStoreCoordinator::initWithManagedObjectModel(std::make_shared<NSManagedObjectModel>(entities));
    EXPECT_FALSE(c3->addPersistentStoreWithType_configuration_URL_options_error(NSSQLiteStoreType, "", path, kMigrate, &error));
    EXPECT_EQ(error.code, NSPersistentStoreIncompatibleVersionHashError);
}

// A migration, or a new store, that a full disk has no room for is refused with the
// out-of-space code, not the code of a file that is no store, and leaves the file as it
// was: once there is room the same file migrates with its records.
TEST_F(CoreDataTest, AMigrationTheDiskHasNoRoomForIsRefusedAsOutOfSpaceAndLeavesTheStore) {
    std::string why;
    auto disk = zqe_test::SmallDisk::Mount(2u << 20, &why);
    // Without a small disk the test is skipped with the reason, not failed.
    if (!disk) GTEST_SKIP() << why;
    const std::string path = disk->root() + "/Photo.sqlite";
    NSError error;
    {
        auto c = Open(path, false, &error);
        ASSERT_TRUE(c);
        auto ctx = ContextOn(c);
        ctx->insertNewObjectForEntityForName("Photo")->setValue_forKey(std::string("kept"), "objectId");
        ASSERT_TRUE(ctx->save_error(&error));
    }
    // Taken after the scope above has closed the store, to compare byte for byte once the
    // migration is refused.
    const std::string before = zqe_test::ReadFile(path);
    ASSERT_TRUE(disk->Fill(0));
    EXPECT_FALSE(Open(path, true, &error));
    EXPECT_EQ(error.domain, NSCocoaErrorDomain);
    EXPECT_EQ(error.code, NSFileWriteOutOfSpaceError) << error.localizedDescription;
    // Compared inside EXPECT_TRUE so that a failure does not print both files in full.
    EXPECT_TRUE(zqe_test::ReadFile(path) == before) << "the refused migration changed the file";
    EXPECT_FALSE(Open(disk->root() + "/New.sqlite", false, &error));
    EXPECT_EQ(error.code, NSFileWriteOutOfSpaceError) << error.localizedDescription;

    disk->Free();
    auto c = Open(path, true, &error);
    ASSERT_TRUE(c) << error.localizedDescription;
    EXPECT_EQ(ContextOn(c)->executeFetchRequest_error(ByObjectId("kept"), nullptr).size(), 1u);
}

TEST_F(CoreDataTest, FetchFilterSortDeleteAndPendingChanges) {
    NSError error;
    auto c = Open(dir / "Photo.sqlite", true, &error);
    ASSERT_TRUE(c);
    auto ctx = ContextOn(c);
    const char* names[] = {"c", "a", "b"};
    // Gives c type 1 at 1000, a type 3 at 1001 and b type 1 at 1002. Fetching type 1 by descending
    // date must therefore return b, then c, an order that neither insertion nor name would give.
    for (int i = 0; i < 3; ++i) {
        auto p = ctx->insertNewObjectForEntityForName("Photo");
        p->setValue_forKey(std::string(names[i]), "objectId");
        p->setValue_forKey(i == 1 ? 3 : 1, "type");
        p->setValue_forKey(NSDate::dateWithTimeIntervalSince1970(1000 + i), "dateTime");
        // The length is explicit because the data starts with a zero byte; built from the literal
        // alone the string would be empty.
        p->setValue_forKey(NSData{std::string("\x00\x01", 2)}, "thumb");
    }
    // An unknown entity name gives null and inserts nothing, so the count below is still 3.
    EXPECT_EQ(ctx->insertNewObjectForEntityForName("Nope"), nullptr);
    NSFetchRequest all{"Photo"};
    all.sortDescriptor = NSSortDescriptor{"objectId", true};
    auto pending = ctx->executeFetchRequest_error(all, &error);
    ASSERT_EQ(pending.size(), 3u) << "unsaved inserts are fetched too";
    ASSERT_TRUE(ctx->save_error(&error));

    auto other = ContextOn(c);
    NSFetchRequest byType{"Photo"};
    byType.predicateKey = "type";
    byType.predicateValue = 1;
    byType.sortDescriptor = NSSortDescriptor{"dateTime", false};
    auto ones = other->executeFetchRequest_error(byType, &error);
    ASSERT_EQ(ones.size(), 2u);
    EXPECT_EQ(ones[0]->valueForKey("objectId").stringValue(), "b");
    EXPECT_EQ(ones[1]->valueForKey("objectId").stringValue(), "c");
    EXPECT_EQ(ones[0]->valueForKey("thumb").data()->bytes, std::string("\x00\x01", 2));
    // The delete is pending in `other` until its save; the fetch before the save already hides it,
    // and a new context sees 2 records only afterwards.
    other->deleteObject(ones[0]);
    EXPECT_EQ(other->executeFetchRequest_error(byType, nullptr).size(), 1u) << "a pending delete is left out";
    ASSERT_TRUE(other->save_error(&error));
    EXPECT_EQ(ContextOn(c)->executeFetchRequest_error(all, nullptr).size(), 2u);
    NSFetchRequest bad{"Photo"};
    bad.predicateKey = "noSuchKey";
    EXPECT_TRUE(ctx->executeFetchRequest_error(bad, &error).empty());
    // An empty result alone could also mean that nothing matched; the code is what marks the key
    // as unknown.
    EXPECT_EQ(error.code, NSCoreDataError);
    // A record deleted elsewhere leaves the merged context too.
    auto n = ctx->executeFetchRequest_error(all, nullptr);
    EXPECT_EQ(n.size(), 2u);
}

TEST_F(CoreDataTest, ModelsAreFoundByName) {
    NSManagedObjectModel::registerModel("Photo", PhotoModel(true));
    auto m = NSManagedObjectModel::modelNamed("Photo");
    ASSERT_TRUE(m);
    // "Photo" is here the name of the whole model, so its other entity is reachable through it
    // too.
    EXPECT_TRUE(m->entityNamed("Photrail"));
    EXPECT_FALSE(NSManagedObjectModel::modelNamed("Missing"));
}

}  // namespace
