#include "base/QXThreadSafeDatabaseManager.h"

#include <cstdio>
#include <sstream>
#include <thread>

#include "base/QXPAppLog.h"
#include "dispatch/NSOperation.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"

namespace {

std::string describe(const NSError& error) {
    return error.domain + " " + std::to_string(error.code) + " " + error.localizedDescription;
}

}  // namespace

QXThreadSafeDatabaseManager::~QXThreadSafeDatabaseManager() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void QXThreadSafeDatabaseManager::initWithDatabaseName(const std::string& name) {
    bool observe = false;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        databaseName_ = name;
        observe = !observingThreadExit_;
        observingThreadExit_ = true;
    }
    if (observe)
        NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
            this, [this](const NSNotification&) { threadExit(); }, NSThreadWillExitNotification, nullptr);
}

std::string QXThreadSafeDatabaseManager::databaseName() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return databaseName_;
}

void QXThreadSafeDatabaseManager::setDatabaseName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    databaseName_ = name;
}

std::string QXThreadSafeDatabaseManager::storeDirectory() const { return std::string(); }

std::shared_ptr<NSManagedObjectModel> QXThreadSafeDatabaseManager::managedObjectModel() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!model_) model_ = NSManagedObjectModel::modelNamed(databaseName_);
    return model_;
}

std::shared_ptr<NSPersistentStoreCoordinator> QXThreadSafeDatabaseManager::persistentStoreCoordinator() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (coordinatorMade_) {
        if (waitingForRoom_) addStoreLocked();
        return coordinator_;
    }
    auto model = managedObjectModel();
    if (!model) {
        QXPAppLog("No data model named %@", databaseName_);
        return nullptr;
    }
    coordinatorMade_ = true;
    coordinator_ = NSPersistentStoreCoordinator::initWithManagedObjectModel(model);
    if (storeDirectory().empty()) {
        // No folder to hold the file: the store stays without a usable store, and every
        // fetch and save fails.
        QXPAppLog("Unresolved error %@, %@", "no folder for the store", databaseName_);
        return coordinator_;
    }
    addStoreLocked();
    return coordinator_;
}

void QXThreadSafeDatabaseManager::addStoreLocked() {
    const std::string path = NSString::stringByAppendingPathComponent(storeDirectory(), databaseName_ + ".sqlite");
    const NSDictionary options{{NSMigratePersistentStoresAutomaticallyOption, true},
                               {NSInferMappingModelAutomaticallyOption, true}};
    NSError error;
    const bool retry = waitingForRoom_;
    if (coordinator_->addPersistentStoreWithType_configuration_URL_options_error(NSSQLiteStoreType, "", path, options,
                                                                                &error)) {
        if (retry) QXPAppLog("Store %@ opened, the volume has room again", path);
        waitingForRoom_ = false;
        return;
    }
    if (error.code == NSFileWriteOutOfSpaceError) {
        // The file is a good store that a full volume kept from being made or migrated:
        // it stays, and the next use of the store tries again.
        if (!retry) QXPAppLog("Cannot open store %@ for now: %@; the file is kept", path, describe(error));
        waitingForRoom_ = true;
        return;
    }
    waitingForRoom_ = false;
    QXPAppLog("Cannot create persisten store:%@. Remove the old sqlite file and try again.", path);
    NSFileManager::defaultManager().removeItemAtPath_error(path, nullptr);
    NSError again;
    if (!coordinator_->addPersistentStoreWithType_configuration_URL_options_error(NSSQLiteStoreType, "", path, {},
                                                                                 &again))
        QXPAppLog("Unresolved error %@, %@", describe(again), path);
}

std::string QXThreadSafeDatabaseManager::threadKey() {
    // Threads the platform made are keyed by their thread object; any other thread (one
    // the platform never tells about its end) by its own id, so two threads never share
    // a context.
    if (auto thread = NSThread::currentThread()) {
        char key[64];
        std::snprintf(key, sizeof key, "threadKey : %p", static_cast<const void*>(thread.get()));
        return key;
    }
    std::ostringstream key;
    key << "threadKey : tid " << std::this_thread::get_id();
    return key.str();
}

std::shared_ptr<NSManagedObjectContext> QXThreadSafeDatabaseManager::managedObjectContext() {
    const bool onMain = NSThread::isMainThread();
    const std::string key = onMain ? std::string() : threadKey();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A store kept unopened for want of room is tried again by each use.
    if (waitingForRoom_) persistentStoreCoordinator();
    std::shared_ptr<NSManagedObjectContext>& slot = onMain ? mainContext_ : threadContexts_[key];
    if (!slot) {
        auto context = NSManagedObjectContext::create();
        if (auto coordinator = persistentStoreCoordinator()) context->setPersistentStoreCoordinator(coordinator);
        context->setMergePolicy(NSMergeByPropertyObjectTrumpMergePolicyType);
        // persistentStoreCoordinator() may have run for the first time just now; the slot
        // reference stays valid (std::map never moves its elements).
        slot = std::move(context);
    }
    return slot;
}

bool QXThreadSafeDatabaseManager::commit(NSError* error) {
    auto context = managedObjectContext();
    const bool onMain = NSThread::isMainThread();
    NSNotificationCenter& center = NSNotificationCenter::defaultCenter();
    // The registration's owner is the context: a store may commit on several threads at
    // once, and each removes only its own.
    if (!onMain)
        center.addObserver_selector_name_object(
            context.get(), [this](const NSNotification& n) { contextDidSave(n); },
            NSManagedObjectContextDidSaveNotification, context.get());
    NSError saveError;
    const bool saved = context->save_error(&saveError);
    if (!saved) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<const void*>(context.get()));
        QXPAppLog("Failed to commit to %@, error = %@", std::string(address), describe(saveError));
        if (error) *error = saveError;
    }
    if (!onMain) center.removeObserver(context.get());
    return saved;
}

void QXThreadSafeDatabaseManager::contextDidSave(const NSNotification& notification) {
    auto merge = [this, notification] {
        std::shared_ptr<NSManagedObjectContext> main;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            main = mainContext_;
        }
        // Without a main context nobody on main has read anything: nothing to merge into.
        if (main && notification.object() != main) main->mergeChangesFromContextDidSaveNotification(notification);
    };
    if (NSThread::isMainThread())
        merge();
    else
        NSObject::performSelectorOnMainThread_waitUntilDone(merge, true);
}

void QXThreadSafeDatabaseManager::threadExit() {
    const std::string key = threadKey();
    std::shared_ptr<NSManagedObjectContext> dropped;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        auto it = threadContexts_.find(key);
        if (it == threadContexts_.end()) return;
        dropped = std::move(it->second);
        threadContexts_.erase(it);
    }
    // The context (and its objects) go here, outside the lock.
}

size_t QXThreadSafeDatabaseManager::threadContextCount() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return threadContexts_.size();
}
