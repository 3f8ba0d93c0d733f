// QXDDatabaseManager: the object store of cloud document records (QXDocument), the store
// "QXDocument" of the object-store base in the app's caches folder, with one entity
// "QXDocumentEntity" of 27 attributes named as the record's fields. The store has no key
// of its own: entries are found by entryName, and two stored objects may share one.
//
// Addresses are stored as their text, without a "serviceTicket" or "sessionHandle" query
// parameter: the old interface's document addresses carry the signed-in session, which
// must not outlive it on disk (whoever reads such an address adds the session of the
// moment). No operation logs an address.
//
// Queries name their sort attribute by column number (getColumnName: 0..26; any other
// number sorts by fileRemoteUrl). The "isCore" forms give the stored objects themselves
// (NSManagedObject, of the calling thread's context); the others new records. A failed
// fetch gives an empty result.
//
// Thread safety: every operation works in the calling thread's context of the base; a
// background commit is merged into the main context on the main thread before it returns
// (see QXThreadSafeDatabaseManager). Stored objects stay on the thread that fetched them.
#ifndef ZQE_APP_CLOUD_QXDDATABASEMANAGER_H
#define ZQE_APP_CLOUD_QXDDATABASEMANAGER_H

#include <memory>
#include <string>
#include <vector>

#include "base/QXThreadSafeDatabaseManager.h"
#include "cloud/QXDocument.h"
#include "coredata/CoreData.h"

#define QXDocumentDatabaseName "QXDocument"
#define QXDocumentEntityName "QXDocumentEntity"

class QXDDatabaseManager : public QXThreadSafeDatabaseManager {
public:
    // The shared store, made on first call (the model registered, then
    // initWithDatabaseName("QXDocument")).
    static std::shared_ptr<QXDDatabaseManager> defaultManager();
    // A store object of its own (what defaultManager makes once); tests make one per test.
    static std::shared_ptr<QXDDatabaseManager> create();
    // The data model of the store (registered as "QXDocument" by create()).
    static std::shared_ptr<NSManagedObjectModel> documentModel();

    // Insert one new object per record and commit once; false when the commit failed.
    // Never looks for an object of the same entryName.
    bool addDocument(const QXDocument& doc);
    bool addDocuments(const std::vector<QXDocumentPtr>& docs);
    // Gives every object of the record's entryName the record's revision fields
    // (numOfRevisions, deviceId, objectId, revision, size, modifyTime, both addresses,
    // updateDevice, deviceName, fileName, version when the record has one, isConflict)
    // and commits. False when nothing matched (nothing is added) or the fetch failed;
    // true otherwise, even when the commit failed (it is logged).
    bool updateDocument(const QXDocument& doc);
    // Deletes the first object whose entryName is `entryName` and commits: the commit's
    // result; true when none matched.
    bool removeQXDocumentWithEntryName(const std::string& entryName);
    // Deletes every object and commits: the commit's result; true when the fetch failed.
    bool removeAllObjects();

    // Every record, by entryName ascending.
    std::vector<QXDocumentPtr> getQXDocuments();
    // Every object, sorted by `column`, ascending when `ascending`; stored objects when
    // `isCore`, records otherwise.
    std::vector<std::shared_ptr<NSObject>> getQXDocumentsSortByColumn_asending_isCore(int column, bool ascending,
                                                                                    bool isCore);
    // The records matching `filter`, a predicate without arguments of the form
    // "<attribute> == <value>" ("=" also; the value a number, or a text in single or
    // double quotes); an empty filter matches all. Any other filter gives nothing.
    std::vector<QXDocumentPtr> getQXDocuments_sortByColumn_asending(const std::string& filter, int column,
                                                                     bool ascending);
    // The objects of kind `type` (fileType; 4 means every kind), sorted by `column`:
    // DESCENDING when `descending` is true (the flag reads the other way round from the
    // other queries), stored objects when `isCore`.
    std::vector<std::shared_ptr<NSObject>> getDocumentsWithType_sortByColumn_asending_isCore(int type, int column,
                                                                                           bool descending,
                                                                                           bool isCore);

    static void copyQXDocument_toCore(const QXDocument& doc, NSManagedObject& core);
    static void copyCore_toQXDocument(const NSManagedObject& core, QXDocument& doc);
    static std::vector<QXDocumentPtr> copyCoreArrayToDocArray(const std::vector<std::shared_ptr<NSManagedObject>>& cores);
    static std::string getColumnName(int column);
    // `address` without its "serviceTicket" and "sessionHandle" query parameters.
    static std::string addressWithoutSession(const std::string& address);

protected:
    std::string storeDirectory() const override;

private:
    std::vector<std::shared_ptr<NSManagedObject>> fetch(const NSFetchRequest& request, NSError* error = nullptr);
};

#endif
