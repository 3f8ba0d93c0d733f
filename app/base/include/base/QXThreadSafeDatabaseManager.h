// QXThreadSafeDatabaseManager: the base of the app's object stores. A store is one named
// data model (registered in code as NSManagedObjectModel::registerModel(name, model)) and
// one SQLite store file "<name>.sqlite" in the store's folder, reached through one object
// context per thread: the main thread's context, and one per other thread, dropped when
// that thread exits. Every context has the merge policy by property with the in-memory
// object winning.
//
// A commit made on another thread is merged into the main context on the main thread, and
// the commit waits for that merge: the screens, which read on the main thread, see the
// change when commit() returns. So a background commit blocks until the main thread runs
// its queue (tests keep main draining with Clock::settle()); never commit in the
// background while main waits for that thread.
//
// Opening (on the first context): the store is added with automatic migration; a file
// that cannot be opened is logged, deleted, and added once more without options (its
// records are lost). When that fails too, "Unresolved error" is logged and every later
// fetch and save of the store fails (an empty result, commit() false). A store that the
// volume has no room to make or migrate (NSFileWriteOutOfSpaceError) keeps its file: its
// fetches and saves fail meanwhile, and each later use of the store tries to open it again.
//
// The folder: storeDirectory(), which a store overrides (the app's stores use the app's
// caches folder, QXFilePathManager::getCachesDirectory()). The base's own answer is empty:
// a store that never overrides it cannot open (the download store uses the base for its
// name only and never opens it).
//
// Thread safety: every method may be called from any thread; the coordinator is made once
// under the store's lock, and the per-thread table is read and changed under it. Each
// context is used only by the thread that asked for it.
#ifndef ZQE_APP_BASE_QXTHREADSAFEDATABASEMANAGER_H
#define ZQE_APP_BASE_QXTHREADSAFEDATABASEMANAGER_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "coredata/CoreData.h"
#include "dispatch/NSObject.h"
#include "foundation/NSError.h"
#include "foundation/NSNotificationCenter.h"

class QXThreadSafeDatabaseManager : public NSObject {
public:
    QXThreadSafeDatabaseManager() = default;
    // Stops observing thread exits and background saves (a store of the app lives for the
    // process; tests make and drop stores).
    ~QXThreadSafeDatabaseManager() override;

    // Sets databaseName and starts observing NSThreadWillExitNotification (any thread), so
    // that an exiting thread's context is dropped. A store calls it once, from its own
    // initialisation.
    void initWithDatabaseName(const std::string& name);

    std::string databaseName() const;
    void setDatabaseName(const std::string& name);

    // The model registered under databaseName; null when none is (then nothing opens).
    std::shared_ptr<NSManagedObjectModel> managedObjectModel();
    // The coordinator over the model and "<storeDirectory>/<databaseName>.sqlite", made
    // and opened on first need (see the top of this file); null without a model.
    std::shared_ptr<NSPersistentStoreCoordinator> persistentStoreCoordinator();
    // The calling thread's context, made on first use on that thread (never null).
    std::shared_ptr<NSManagedObjectContext> managedObjectContext();
    // Saves the calling thread's context. On failure logs "Failed to commit to %@, error =
    // %@", fills *error when given and returns false; the context keeps its changes. On
    // another thread than main, the saved changes are merged into the main context (when
    // one exists) on the main thread before this returns.
    bool commit(NSError* error = nullptr);
    // The merge of a background context's did-save notification into the main context.
    void contextDidSave(const NSNotification& notification);
    // Drops the calling thread's context (run on an exiting thread).
    void threadExit();

    // The number of per-thread contexts held (the main context not counted).
    size_t threadContextCount() const;

protected:
    // The folder of the store file; see the top of this file.
    virtual std::string storeDirectory() const;

private:
    static std::string threadKey();
    // Adds the store file to coordinator_ as the top of this file says. REQUIRES: lock_.
    void addStoreLocked();

    mutable std::recursive_mutex lock_;
    std::string databaseName_;                                              // guarded by lock_
    std::shared_ptr<NSManagedObjectModel> model_;                          // guarded by lock_
    std::shared_ptr<NSPersistentStoreCoordinator> coordinator_;            // guarded by lock_
    bool coordinatorMade_ = false;                                          // guarded by lock_
    bool waitingForRoom_ = false;  // the file kept unopened for want of room; guarded by lock_
    std::shared_ptr<NSManagedObjectContext> mainContext_;                   // guarded by lock_
    std::map<std::string, std::shared_ptr<NSManagedObjectContext>> threadContexts_;  // guarded by lock_
    bool observingThreadExit_ = false;                                      // guarded by lock_
};

#endif
