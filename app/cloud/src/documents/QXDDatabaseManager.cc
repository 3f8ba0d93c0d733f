/*
 * Keeps cloud documents as records in a local database and turns them back into QXDocument
 * objects. Writing copies a document's fields into managed objects of the shared context and then
 * commits; reading builds a fetch request with a sort column and at most one "key equals value"
 * condition, and copies the results out unless the caller asks for the managed objects. The model
 * is registered before the first store is opened, under the name the store uses. Attribute names
 * tie the model, the column table and both copy methods together, so a new field has to be added
 * to each. Addresses lose their session pairs on the way in.
 */
#include "cloud/QXDDatabaseManager.h"

#include <cctype>
#include <mutex>

#include "base/QXPAppLog.h"
#include "cloud/QXFilePathManager.h"

namespace {

// The sort columns, in column order.
const char* const kColumns[] = {
    "thumbRemoteUrl", "fileRemoteUrl", "size",          "recordLocation",  "recordId",    "modifyTime",
    "modifyDisplayTime", "mimeType",   "entryType",     "entryName",       "datasetName", "datasetId",
    "createTime",     "createDisplayTime", "deleteTime", "deleteDisplayTime", "objectId", "fileName",
    "fileType",       "deviceId",      "deviceName",    "compId",          "numOfRevisions", "revision",
    "updateDevice",   "isConflict",    "version",
};
// Taken from the table, so a column added at its end is accepted at once. Callers pass positions
// in the table, so inserting or reordering names changes what their numbers sort by.
constexpr int kColumnCount = sizeof kColumns / sizeof kColumns[0];
// The position of "entryName" in kColumns, counted from 0; it has to move with the table.
constexpr int kEntryNameColumn = 9;
// The type value that stands for "no condition on fileType" in
// getDocumentsWithType_sortByColumn_asending_isCore.
constexpr int kAllKinds = 4;

// An absent text is stored as nil, not as an empty text, so the two stay distinct when the record
// is read back.
NSValueBox text(const std::optional<std::string>& v) { return v ? NSValueBox(*v) : NSValueBox(); }
std::optional<std::string> text(const NSValueBox& v) {
    // A value of another kind counts as absent; it isn't printed into a text.
    return v.isString() ? std::optional<std::string>(v.stringValue()) : std::nullopt;
}
// Both places that write addresses into records go through here, which keeps the session's ticket
// and handle out of the database.
NSValueBox address(const std::optional<NSURL>& url) {
    return url ? NSValueBox(QXDDatabaseManager::addressWithoutSession(url->absoluteString())) : NSValueBox();
}

// The starting point of the sorted reads; callers add a condition to the request if they need one.
NSFetchRequest sortedBy(int column, bool ascending) {
    NSFetchRequest request = NSFetchRequest::fetchRequestWithEntityName(QXDocumentEntityName);
    request.sortDescriptor = NSSortDescriptor{QXDDatabaseManager::getColumnName(column), ascending};
    return request;
}

std::vector<std::shared_ptr<NSObject>> asObjects(const std::vector<std::shared_ptr<NSManagedObject>>& cores,
                                                 bool isCore) {
    std::vector<std::shared_ptr<NSObject>> out;
    // The managed objects are the store's own records: a value set on one goes to the database
    // with the next commit, as updateDocument does it. The documents of the other branch are
    // copies, and changing them leaves the records alone.
    if (isCore) {
        out.assign(cores.begin(), cores.end());
    } else {
        for (auto& doc : QXDDatabaseManager::copyCoreArrayToDocArray(cores)) out.push_back(std::move(doc));
    }
    return out;
}

// "<attribute> == <literal>" (or "="): the attribute and its value; false for any other
// text, an unknown attribute included.
bool parseFilter(const std::string& filter, const NSEntityDescription& entity, std::string* key, NSValueBox* value) {
    // Reads from left to right with `i` as the only position. "fileType == 2" gives the key
    // "fileType" and the integer 2, "size = 1.5" a real number, and entryName == 'a b' the text
    // between the quotes. `key` may already be set when the result is false, so it counts only on
    // true.
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < filter.size() && std::isspace(static_cast<unsigned char>(filter[i]))) ++i;
    };
    skipSpace();
    const size_t keyStart = i;
    while (i < filter.size() && (std::isalnum(static_cast<unsigned char>(filter[i])) || filter[i] == '_')) ++i;
    *key = filter.substr(keyStart, i - keyStart);
    // The name has to be an attribute of the entity before it can become a predicate key; an empty
    // name fails here as well.
    const NSAttributeDescription* attribute = entity.attributeNamed(*key);
    if (!attribute) return false;
    skipSpace();
    if (i >= filter.size() || filter[i] != '=') return false;
    ++i;
    if (i < filter.size() && filter[i] == '=') ++i;
    skipSpace();
    if (i >= filter.size()) return false;
    std::string literal;
    if (filter[i] == '\'' || filter[i] == '"') {
        const char quote = filter[i++];
        while (i < filter.size() && filter[i] != quote) {
            // A backslash makes the next character part of the text, so 'it\'s' is read as it's
            // and doesn't end at the inner quote.
            if (filter[i] == '\\' && i + 1 < filter.size()) ++i;
            literal += filter[i++];
        }
        // The text ran out before the closing quote.
        if (i >= filter.size()) return false;
        ++i;
        *value = literal;
    } else {
        const size_t start = i;
        if (filter[i] == '-' || filter[i] == '+') ++i;
        bool real = false;
        while (i < filter.size() && (std::isdigit(static_cast<unsigned char>(filter[i])) || filter[i] == '.')) {
            // One decimal point makes the literal a real number; without one it is read as a whole
            // number, which keeps large ids exact.
            real = real || filter[i] == '.';
            ++i;
        }
        literal = filter.substr(start, i - start);
        // A sign without digits, or a bare word such as true, leaves nothing to convert.
        if (literal.empty() || literal == "-" || literal == "+") return false;
        try {
            *value = real ? NSValueBox(std::stod(literal)) : NSValueBox(static_cast<long long>(std::stoll(literal)));
        } catch (const std::exception&) {
            // The conversions throw for a number out of range, such as a whole number of 30
            // digits, and for a lone "."; both count as a filter that isn't understood.
            return false;
        }
    }
    skipSpace();
    // The literal has to be the last thing in the text. A second condition, as in "size == 1 and
    // version == 2", makes the whole filter fail and isn't silently dropped.
    return i == filter.size();
}

}  // namespace

// Describes the single entity of the database. Its attributes are the same 27 names as in
// kColumns, so each sort column exists in the store.
std::shared_ptr<NSManagedObjectModel> QXDDatabaseManager::documentModel() {
    std::vector<NSAttributeDescription> attributes;
    for (const char* name : {"createDisplayTime", "datasetId", "datasetName", "deleteDisplayTime", "deviceName",
                             "entryName", "entryType", "fileName", "mimeType", "modifyDisplayTime", "objectId",
                             "recordId", "recordLocation", "fileRemoteUrl", "thumbRemoteUrl"})
        attributes.push_back({name, NSStringAttributeType});
    // Times may be real numbers; the counts and ids are whole.
    for (const char* name : {"createTime", "deleteTime", "modifyTime"}) attributes.push_back({name, NSDoubleAttributeType});
    for (const char* name : {"size", "fileType", "compId", "numOfRevisions", "revision", "updateDevice", "version",
                             "deviceId"})
        attributes.push_back({name, NSInteger64AttributeType});
    attributes.push_back({"isConflict", NSBooleanAttributeType});
    return std::make_shared<NSManagedObjectModel>(
        std::vector<NSEntityDescription>{NSEntityDescription{QXDocumentEntityName, std::move(attributes)}});
}

std::shared_ptr<QXDDatabaseManager> QXDDatabaseManager::create() {
    static std::once_flag registered;
    // Models are registered by name for the whole process, so this runs once however many stores
    // are created, and before initWithDatabaseName is given the same name.
    std::call_once(registered, [] { NSManagedObjectModel::registerModel(QXDocumentDatabaseName, documentModel()); });
    auto store = std::make_shared<QXDDatabaseManager>();
    store->initWithDatabaseName(QXDocumentDatabaseName);
    return store;
}

std::shared_ptr<QXDDatabaseManager> QXDDatabaseManager::defaultManager() {
    // Built on the first call; the language guarantees a single initialization even when several
    // threads arrive together. create() gives a separate store each time.
    static const std::shared_ptr<QXDDatabaseManager> shared = create();
    return shared;
}

std::string QXDDatabaseManager::storeDirectory() const { return QXFilePathManager::getCachesDirectory(); }

std::string QXDDatabaseManager::getColumnName(int column) {
    // A number outside the table sorts by "fileRemoteUrl" and isn't an error: -1 and 27 both end
    // there.
    return column >= 0 && column < kColumnCount ? kColumns[column] : kColumns[1];
}

// Removes the two session pairs and leaves the rest in order, the fragment included:
// "a?serviceTicket=t&path=b#c" becomes "a?path=b#c". An address without a query comes back
// unchanged.
std::string QXDDatabaseManager::addressWithoutSession(const std::string& address) {
    const size_t q = address.find('?');
    if (q == std::string::npos) return address;
    // The fragment is looked for after the "?" and is cut off before the pairs are split, or it
    // would be taken as part of the last value and lost with it if that pair is dropped.
    const size_t hash = address.find('#', q);
    const std::string query = address.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
    std::string kept;
    size_t at = 0;
    while (at <= query.size()) {
        size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(at, amp - at);
        // Without "=", the whole pair is the name, so a bare "serviceTicket" is dropped too. Names
        // are compared whole: "serviceTicket2=x" stays.
        const std::string name = pair.substr(0, pair.find('='));
        if (name != "serviceTicket" && name != "sessionHandle" && !pair.empty()) {
            if (!kept.empty()) kept += '&';
            kept += pair;
        }
        at = amp + 1;
    }
    std::string out = address.substr(0, q);
    // The "?" comes back only with a pair behind it, so "a?sessionHandle=h" ends as "a".
    if (!kept.empty()) out += "?" + kept;
    if (hash != std::string::npos) out += address.substr(hash);
    return out;
}

// Writes every attribute, absent ones as nil, so nothing of an earlier content stays in the
// record. Numbers go in as the boxes the document holds.
void QXDDatabaseManager::copyQXDocument_toCore(const QXDocument& d, NSManagedObject& c) {
    c.setValue_forKey(text(d.createDisplayTime), "createDisplayTime");
    c.setValue_forKey(d.createTime, "createTime");
    c.setValue_forKey(text(d.datasetId), "datasetId");
    c.setValue_forKey(text(d.datasetName), "datasetName");
    c.setValue_forKey(text(d.deleteDisplayTime), "deleteDisplayTime");
    c.setValue_forKey(d.deleteTime, "deleteTime");
    c.setValue_forKey(text(d.entryName), "entryName");
    c.setValue_forKey(text(d.entryType), "entryType");
    c.setValue_forKey(text(d.mimeType), "mimeType");
    c.setValue_forKey(text(d.modifyDisplayTime), "modifyDisplayTime");
    c.setValue_forKey(d.modifyTime, "modifyTime");
    c.setValue_forKey(text(d.recordId), "recordId");
    c.setValue_forKey(text(d.recordLocation), "recordLocation");
    c.setValue_forKey(d.size, "size");
    c.setValue_forKey(address(d.fileRemoteUrl), "fileRemoteUrl");
    c.setValue_forKey(address(d.thumbRemoteUrl), "thumbRemoteUrl");
    c.setValue_forKey(NSValueBox(static_cast<unsigned long long>(d.deviceId)), "deviceId");
    c.setValue_forKey(text(d.deviceName), "deviceName");
    c.setValue_forKey(text(d.objectId), "objectId");
    c.setValue_forKey(text(d.fileName), "fileName");
    c.setValue_forKey(d.fileType, "fileType");
    c.setValue_forKey(d.compId, "compId");
    c.setValue_forKey(d.numOfRevisions, "numOfRevisions");
    c.setValue_forKey(d.revision, "revision");
    c.setValue_forKey(d.updateDevice, "updateDevice");
    c.setValue_forKey(NSValueBox(d.isConflict), "isConflict");
    c.setValue_forKey(d.version, "version");
}

// The counterpart of copyQXDocument_toCore: a field added to one has to be added to the other
// under the same key, or it is lost on the way through the database.
void QXDDatabaseManager::copyCore_toQXDocument(const NSManagedObject& c, QXDocument& d) {
    d.createDisplayTime = text(c.valueForKey("createDisplayTime"));
    d.createTime = c.valueForKey("createTime");
    d.datasetId = text(c.valueForKey("datasetId"));
    d.datasetName = text(c.valueForKey("datasetName"));
    d.deleteDisplayTime = text(c.valueForKey("deleteDisplayTime"));
    d.deleteTime = c.valueForKey("deleteTime");
    d.entryName = text(c.valueForKey("entryName"));
    d.entryType = text(c.valueForKey("entryType"));
    d.mimeType = text(c.valueForKey("mimeType"));
    d.modifyDisplayTime = text(c.valueForKey("modifyDisplayTime"));
    d.modifyTime = c.valueForKey("modifyTime");
    d.recordId = text(c.valueForKey("recordId"));
    d.recordLocation = text(c.valueForKey("recordLocation"));
    d.size = c.valueForKey("size");
    d.fileRemoteUrl = NSURL::URLWithString(c.valueForKey("fileRemoteUrl").stringValue());
    // A record without a preview address leaves the document's field as it was, which for the new
    // documents of copyCoreArrayToDocArray means unset.
    if (const std::optional<std::string> thumb = text(c.valueForKey("thumbRemoteUrl")))
        d.thumbRemoteUrl = NSURL::URLWithString(*thumb);
    // Device ids are unsigned 64-bit numbers, so they are read through the unsigned accessor here
    // and for updateDevice below.
    d.deviceId = c.valueForKey("deviceId").unsignedLongLongValue();
    d.deviceName = text(c.valueForKey("deviceName"));
    d.objectId = text(c.valueForKey("objectId"));
    d.fileName = text(c.valueForKey("fileName"));
    d.fileType = c.valueForKey("fileType");
    d.compId = c.valueForKey("compId");
    d.numOfRevisions = c.valueForKey("numOfRevisions");
    d.revision = c.valueForKey("revision");
    const NSValueBox updateDevice = c.valueForKey("updateDevice");
    // nil is handled apart, so a document without an updating device doesn't come back with a
    // device number.
    d.updateDevice = updateDevice.isNil() ? NSValueBox() : NSValueBox(static_cast<unsigned long long>(updateDevice.unsignedLongLongValue()));
    d.isConflict = c.valueForKey("isConflict").boolValue();
    d.version = c.valueForKey("version");
}

// Gives one new document per record, in the same order, which keeps the sorting of the fetch. The
// entries are dereferenced without a check and must not be null.
std::vector<QXDocumentPtr> QXDDatabaseManager::copyCoreArrayToDocArray(
    const std::vector<std::shared_ptr<NSManagedObject>>& cores) {
    std::vector<QXDocumentPtr> docs;
    docs.reserve(cores.size());
    for (const auto& core : cores) {
        auto doc = std::make_shared<QXDocument>();
        copyCore_toQXDocument(*core, *doc);
        docs.push_back(std::move(doc));
    }
    return docs;
}

std::vector<std::shared_ptr<NSManagedObject>> QXDDatabaseManager::fetch(const NSFetchRequest& request, NSError* error) {
    return managedObjectContext()->executeFetchRequest_error(request, error);
}

// Inserts a record without looking for one of the same entryName. A caller that wants to renew an
// existing record tries updateDocument first, whose false result says that there was none to
// renew.
bool QXDDatabaseManager::addDocument(const QXDocument& doc) {
    auto core = managedObjectContext()->insertNewObjectForEntityForName(QXDocumentEntityName);
    if (!core) return false;
    copyQXDocument_toCore(doc, *core);
    NSError error;
    if (!commit(&error)) {
        QXPAppLog("addDocument: commit failed: %@", error.localizedDescription);
        return false;
    }
    return true;
}

// Inserts the whole batch and commits once at the end, so a long listing costs one write. The
// pointers must not be null.
bool QXDDatabaseManager::addDocuments(const std::vector<QXDocumentPtr>& docs) {
    QXPAppLog("addDocuments: %lu records", static_cast<unsigned long>(docs.size()));
    auto context = managedObjectContext();
    for (const auto& doc : docs) {
        auto core = context->insertNewObjectForEntityForName(QXDocumentEntityName);
        if (!core) return false;
        copyQXDocument_toCore(*doc, *core);
    }
    NSError error;
    if (!commit(&error)) {
        QXPAppLog("addDocuments: commit failed: %@", error.localizedDescription);
        return false;
    }
    return true;
}

// Renews every record with the document's entryName. Only the fields set in the loop change;
// compId, the dataset, the creation and deletion times and the record's own id and location keep
// their stored values.
bool QXDDatabaseManager::updateDocument(const QXDocument& doc) {
    QXPAppLog("updateDocument: %@", doc.entryName.value_or("(null)"));
    NSFetchRequest request = NSFetchRequest::fetchRequestWithEntityName(QXDocumentEntityName);
    request.predicateKey = "entryName";
    request.predicateValue = text(doc.entryName);
    NSError error;
    const auto cores = fetch(request, &error);
    // Nothing is written when the fetch fails or finds no record of that name.
    if (error || cores.empty()) return false;
    for (const auto& c : cores) {
        c->setValue_forKey(doc.numOfRevisions, "numOfRevisions");
        c->setValue_forKey(NSValueBox(static_cast<unsigned long long>(doc.deviceId)), "deviceId");
        c->setValue_forKey(text(doc.objectId), "objectId");
        c->setValue_forKey(doc.revision, "revision");
        c->setValue_forKey(doc.size, "size");
        c->setValue_forKey(doc.modifyTime, "modifyTime");
        c->setValue_forKey(address(doc.thumbRemoteUrl), "thumbRemoteUrl");
        c->setValue_forKey(address(doc.fileRemoteUrl), "fileRemoteUrl");
        c->setValue_forKey(doc.updateDevice, "updateDevice");
        c->setValue_forKey(text(doc.deviceName), "deviceName");
        c->setValue_forKey(text(doc.fileName), "fileName");
        // The version is the one field kept when the document has none; the others are
        // overwritten, even with nil.
        if (!doc.version.isNil()) c->setValue_forKey(doc.version, "version");
        c->setValue_forKey(NSValueBox(doc.isConflict), "isConflict");
    }
    NSError commitError;
    if (!commit(&commitError)) QXPAppLog("updateDocument: commit failed: %@", commitError.localizedDescription);
    return true;
}

// Removes at most one record, the first whose name matches, and gives the result of the commit. A
// name without a record counts as done and gives true.
bool QXDDatabaseManager::removeQXDocumentWithEntryName(const std::string& entryName) {
    NSFetchRequest request = NSFetchRequest::fetchRequestWithEntityName(QXDocumentEntityName);
    request.predicateKey = "entryName";
    request.predicateValue = entryName;
    for (const auto& core : fetch(request)) {
        // The name is compared once more, exactly, before anything is deleted; a fetched record
        // with a different text is passed over.
        if (core->valueForKey("entryName").stringValue() != entryName) continue;
        managedObjectContext()->deleteObject(core);
        return commit();
    }
    return true;
}

bool QXDDatabaseManager::removeAllObjects() {
    NSError error;
    const auto cores = fetch(sortedBy(kEntryNameColumn, true), &error);
    if (error) return true;
    auto context = managedObjectContext();
    // The deletions are only marked in the context here; the single commit below writes them
    // together.
    for (const auto& core : cores) context->deleteObject(core);
    NSError commitError;
    const bool ok = commit(&commitError);
    QXPAppLog("removeAllObjects: %@", ok ? std::string("(null)") : commitError.localizedDescription);
    return ok;
}

// The plain listing: all records by entryName, ascending, as copies.
std::vector<QXDocumentPtr> QXDDatabaseManager::getQXDocuments() {
    return copyCoreArrayToDocArray(fetch(sortedBy(kEntryNameColumn, true)));
}

std::vector<std::shared_ptr<NSObject>> QXDDatabaseManager::getQXDocumentsSortByColumn_asending_isCore(int column,
                                                                                                    bool ascending,
                                                                                                    bool isCore) {
    return asObjects(fetch(sortedBy(column, ascending)), isCore);
}

// `filter` holds one condition in the form parseFilter reads, such as "fileType == 2"; an empty
// one, or one of only spaces and tabs, selects every record.
std::vector<QXDocumentPtr> QXDDatabaseManager::getQXDocuments_sortByColumn_asending(const std::string& filter,
                                                                                     int column, bool ascending) {
    NSFetchRequest request = sortedBy(column, ascending);
    const bool all = filter.find_first_not_of(" \t") == std::string::npos;
    if (!all) {
        auto model = managedObjectModel();
        // The attributes are looked up in the loaded model, which also tells parseFilter which
        // names it may accept.
        const NSEntityDescription* entity = model ? model->entityNamed(QXDocumentEntityName) : nullptr;
        std::string key;
        NSValueBox value;
        if (!entity || !parseFilter(filter, *entity, &key, &value)) {
            QXPAppLog("getQXDocuments: filter not understood: %@", filter);
            // A filter that can't be read gives no documents. Falling back to all records would
            // show the caller documents it meant to leave out.
            return {};
        }
        request.predicateKey = key;
        request.predicateValue = value;
    }
    return copyCoreArrayToDocArray(fetch(request));
}

std::vector<std::shared_ptr<NSObject>> QXDDatabaseManager::getDocumentsWithType_sortByColumn_asending_isCore(
    int type, int column, bool descending, bool isCore) {
    // This method takes `descending`, the reverse of the flag in the two sorted reads above, so it
    // is turned round for the request.
    NSFetchRequest request = sortedBy(column, !descending);
    // With type 4 no condition is set and records of all types are found, those without a fileType
    // too; with type 1 only those whose fileType is 1.
    if (type != kAllKinds) {
        request.predicateKey = "fileType";
        request.predicateValue = type;
    }
    const auto cores = fetch(request);
    QXPAppLog("type: %i, found: %lu", type, static_cast<unsigned long>(cores.size()));
    return asObjects(cores, isCore);
}
