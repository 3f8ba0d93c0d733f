// The object store, in the roles the platform's Core Data plays for the app: a model of
// entities with typed attributes, a coordinator over one SQLite store file, object
// contexts (one per thread), fetches with one equality filter and one sort key, saves
// that write only changed properties, and the did-save notification whose changes a
// main context merges.
//
// Store file: one table per entity, "Z<ENTITY>" (upper case) with the columns "Z_PK"
// (the object's id), "Z_ENT", "Z_OPT" and "Z<ATTRIBUTE>" per attribute, plus a
// "Z_METADATA" table naming the model. Adding a store whose tables lack attributes (or
// entities) of the model migrates it by adding the columns (tables) when the options ask
// for automatic migration with inferred mapping; without them, or when a column's type
// would change, adding fails with NSPersistentStoreIncompatibleVersionHashError. A file
// that is no readable store fails with NSPersistentStoreOpenError, so the caller can
// delete it and add the store again. A store whose making or migration the volume has no
// room for fails with NSFileWriteOutOfSpaceError and is left as it was: the file is a
// good store, to be added again once there is room.
//
// Concurrency: a context belongs to the thread that uses it (the app keeps one per
// thread); the coordinator serialises its SQLite connection and may be shared by every
// context on every thread. Saving posts NSManagedObjectContextDidSaveNotification on the
// saving thread, before save_error returns.
#ifndef ZQE_PLATFORM_COREDATA_COREDATA_H
#define ZQE_PLATFORM_COREDATA_COREDATA_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "foundation/NSError.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSValueBox.h"

// Error codes (domain NSCocoaErrorDomain), numbered as the platform numbers them.
#define NSValidationErrorMinimum 1024
#define NSPersistentStoreInvalidTypeError 134000
#define NSPersistentStoreIncompatibleSchemaError 134020
#define NSPersistentStoreOpenError 134080
#define NSPersistentStoreSaveError 134030
#define NSPersistentStoreIncompatibleVersionHashError 134100
#define NSCoreDataError 134060

#define NSSQLiteStoreType "SQLite"
#define NSInMemoryStoreType "InMemory"
#define NSMigratePersistentStoresAutomaticallyOption "NSMigratePersistentStoresAutomaticallyOption"
#define NSInferMappingModelAutomaticallyOption "NSInferMappingModelAutomaticallyOption"
#define NSManagedObjectContextDidSaveNotification "NSManagedObjectContextDidSaveNotification"
// userInfo keys of the did-save notification: arrays of {"entity", "objectID", "values"}.
#define NSInsertedObjectsKey "inserted"
#define NSUpdatedObjectsKey "updated"
#define NSDeletedObjectsKey "deleted"

enum NSAttributeType {
    NSInteger16AttributeType = 100,
    NSInteger32AttributeType = 200,
    NSInteger64AttributeType = 300,
    NSDoubleAttributeType = 500,
    NSFloatAttributeType = 600,
    NSStringAttributeType = 700,
    NSBooleanAttributeType = 800,
    NSDateAttributeType = 900,
    NSBinaryDataAttributeType = 1000,
};

struct NSAttributeDescription {
    std::string name;
    NSAttributeType type;
};

struct NSEntityDescription {
    std::string name;
    std::vector<NSAttributeDescription> attributes;
    const NSAttributeDescription* attributeNamed(const std::string& n) const;
};

// A model: entities with attributes. Models are registered by name in code (the
// stand-in of a compiled ".momd" bundle resource), like the layout resources.
class NSManagedObjectModel {
public:
    explicit NSManagedObjectModel(std::vector<NSEntityDescription> entities) : entities_(std::move(entities)) {}
    // Registers `model` under `name` (replacing an earlier one). Thread-safe.
    static void registerModel(const std::string& name, std::shared_ptr<NSManagedObjectModel> model);
    // The model registered as `name` (the resource "<name>.momd"); null when none.
    static std::shared_ptr<NSManagedObjectModel> modelNamed(const std::string& name);

    const std::vector<NSEntityDescription>& entities() const { return entities_; }
    const NSEntityDescription* entityNamed(const std::string& name) const;

private:
    std::vector<NSEntityDescription> entities_;
};

struct sqlite3;
class NSManagedObjectContext;

class NSPersistentStoreCoordinator : public NSObject {
public:
    explicit NSPersistentStoreCoordinator(std::shared_ptr<NSManagedObjectModel> model);
    static std::shared_ptr<NSPersistentStoreCoordinator> initWithManagedObjectModel(
        std::shared_ptr<NSManagedObjectModel> model) {
        return std::make_shared<NSPersistentStoreCoordinator>(std::move(model));
    }
    ~NSPersistentStoreCoordinator() override;

    // Opens the SQLite store at `path` (made when missing). `options` may hold the two
    // migration options as true. One store per coordinator: a second add fails
    // (NSPersistentStoreInvalidTypeError), as does another type. On failure nothing is
    // open and *error (when given) says why.
    bool addPersistentStoreWithType_configuration_URL_options_error(const std::string& type,
                                                                    const std::string& configuration,
                                                                    const std::string& path,
                                                                    const NSDictionary& options, NSError* error);
    // Closes the store; the file stays. False when none is open.
    bool removePersistentStore_error(NSError* error);
    // The path of the open store; empty when none.
    std::string persistentStorePath() const;
    bool hasStore() const;

    const std::shared_ptr<NSManagedObjectModel>& managedObjectModel() const { return model_; }

    // NSLocking: the caller's own serialisation of store work (re-entrant).
    void lock() { userLock_.lock(); }
    void unlock() { userLock_.unlock(); }

    // Internal, used by contexts: the connection under its mutex.
    std::mutex& connectionMutex() { return mutex_; }
    sqlite3* connection() const { return db_; }

private:
    std::shared_ptr<NSManagedObjectModel> model_;
    mutable std::mutex mutex_;
    std::recursive_mutex userLock_;
    sqlite3* db_ = nullptr;
    std::string path_;
};

// One object of an entity. Values are NSValueBox (nil when empty). An object belongs to
// one context.
class NSManagedObject : public NSObject {
public:
    const std::string& entityName() const { return entity_->name; }
    const NSEntityDescription& entity() const { return *entity_; }
    // The object's id in the store; 0 until its insert was saved.
    int64_t objectID() const { return id_; }
    NSValueBox valueForKey(const std::string& key) const;
    // Sets an attribute (unknown keys are ignored, as the platform raises for them).
    void setValue_forKey(const NSValueBox& value, const std::string& key);
    bool isInserted() const { return inserted_; }
    bool isDeleted() const { return deleted_; }
    bool isUpdated() const { return !changed_.empty() && !inserted_; }
    bool hasChanges() const { return inserted_ || deleted_ || !changed_.empty(); }
    std::shared_ptr<NSManagedObjectContext> managedObjectContext() const { return context_.lock(); }

    NSManagedObject(const NSEntityDescription* entity, std::weak_ptr<NSManagedObjectContext> context)
        : entity_(entity), context_(std::move(context)) {}

private:
    friend class NSManagedObjectContext;
    const NSEntityDescription* entity_;
    std::weak_ptr<NSManagedObjectContext> context_;
    int64_t id_ = 0;
    NSDictionary values_;
    std::set<std::string> changed_;  // keys set since the last save
    bool inserted_ = false, deleted_ = false;
};

struct NSSortDescriptor {
    std::string key;
    bool ascending = true;
};

// A fetch: every object of an entity, or those whose attribute `predicateKey` equals
// `predicateValue` (the format "key == %@"), sorted by at most one key.
struct NSFetchRequest {
    NSFetchRequest() = default;
    NSFetchRequest(std::string entity) : entityName(std::move(entity)) {}
    std::string entityName;
    std::optional<std::string> predicateKey;
    NSValueBox predicateValue;
    std::optional<NSSortDescriptor> sortDescriptor;
    size_t fetchLimit = 0;  // 0: no limit
    static NSFetchRequest fetchRequestWithEntityName(const std::string& name) { return NSFetchRequest(name); }
};

enum NSMergePolicyType {
    NSErrorMergePolicyType = 0,
    NSMergeByPropertyStoreTrumpMergePolicyType = 1,
    NSMergeByPropertyObjectTrumpMergePolicyType = 2,
    NSOverwriteMergePolicyType = 3,
    NSRollbackMergePolicyType = 4,
};

class NSManagedObjectContext : public NSObject {
public:
    static std::shared_ptr<NSManagedObjectContext> create() { return std::make_shared<NSManagedObjectContext>(); }

    void setPersistentStoreCoordinator(std::shared_ptr<NSPersistentStoreCoordinator> coordinator);
    const std::shared_ptr<NSPersistentStoreCoordinator>& persistentStoreCoordinator() const { return coordinator_; }
    // Saves write changed properties only, so each changed property of the object being
    // saved replaces the stored one (the in-memory object wins, property by property)
    // whichever policy is set; the policy is kept for callers that read it.
    void setMergePolicy(NSMergePolicyType policy) { policy_ = policy; }
    NSMergePolicyType mergePolicy() const { return policy_; }

    // A new object of `entityName`, inserted in this context; null for an unknown entity.
    std::shared_ptr<NSManagedObject> insertNewObjectForEntityForName(const std::string& entityName);
    // Marks the object deleted (removed from the store at the next save).
    void deleteObject(const std::shared_ptr<NSManagedObject>& object);
    // The objects matching `request`, the unsaved changes of this context included. On
    // failure (no store, unknown entity or key, SQLite error) an empty list and *error.
    std::vector<std::shared_ptr<NSManagedObject>> executeFetchRequest_error(const NSFetchRequest& request,
                                                                           NSError* error);
    // Writes inserts, changed properties and deletes in one transaction, then posts the
    // did-save notification (object: this context). On failure nothing is written, the
    // changes stay in the context, and *error says why.
    bool save_error(NSError* error);
    bool hasChanges() const;
    // Applies the changes of another context's did-save notification to the objects of
    // this context: each stored property replaces the object's value unless this context
    // changed that property itself; deleted objects are dropped.
    void mergeChangesFromContextDidSaveNotification(const NSNotification& notification);
    // Forgets every object and unsaved change.
    void reset();

    void lock() { userLock_.lock(); }
    void unlock() { userLock_.unlock(); }

private:
    friend class NSManagedObject;
    std::shared_ptr<NSManagedObject> registered(const NSEntityDescription* entity, int64_t id);

    std::shared_ptr<NSPersistentStoreCoordinator> coordinator_;
    NSMergePolicyType policy_ = NSErrorMergePolicyType;
    // Objects by (entity, id) once saved; unsaved inserts separately.
    std::map<std::pair<std::string, int64_t>, std::weak_ptr<NSManagedObject>> objects_;
    std::vector<std::shared_ptr<NSManagedObject>> inserted_;
    std::vector<std::shared_ptr<NSManagedObject>> changed_;  // updated or deleted, held until saved
    std::recursive_mutex userLock_;
};

#endif
