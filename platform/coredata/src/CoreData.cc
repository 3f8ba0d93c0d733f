/*
 * Maps the entities of an object model to SQLite tables and objects to rows. The coordinator opens
 * the file, compares its tables with the model, creates or extends them in one transaction, and
 * then owns the single connection. A context fetches rows into objects, tracks edits, inserts and
 * deletes in memory, and writes them together on save. Contexts on one coordinator share that
 * connection and take its connection mutex around their SQL. After a commit the context posts what
 * it wrote, and another context can merge that into the objects it holds. A coordinator needs a
 * model before a store can be added, and a context needs a coordinator with a store before it can
 * fetch or save.
 */
#include "coredata/CoreData.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace {

// Written into Z_METADATA once, when a fresh store is created.
constexpr int kSchemaVersion = 1;

// Allocated on first use and kept for the life of the process, so a lookup during program exit
// still finds a live mutex.
std::mutex& ModelsMutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Callers hold ModelsMutex for as long as they use the returned map.
std::map<std::string, std::shared_ptr<NSManagedObjectModel>>& Models() {
    static auto* m = new std::map<std::string, std::shared_ptr<NSManagedObjectModel>>;
    return *m;
}

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// holding a non-ASCII byte can have.
std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Names come from the model in code, but are quoted all the same.
std::string Quote(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
        // early.
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}
// An entity Person lives in table "ZPERSON". Upper-casing means that names within one model must
// differ by more than case.
std::string Table(const NSEntityDescription& e) { return Quote("Z" + Upper(e.name)); }
std::string Column(const NSAttributeDescription& a) { return Quote("Z" + Upper(a.name)); }

// These strings serve twice: they declare new columns, and they are compared with the declared
// types of an existing file. Changing one makes stores that already use it count as incompatible.
// They must stay upper case, because the types read from the file are upper-cased first.
const char* SqlType(NSAttributeType t) {
    switch (t) {
        case NSInteger16AttributeType:
        case NSInteger32AttributeType:
        case NSInteger64AttributeType:
        case NSBooleanAttributeType: return "INTEGER";
        case NSDoubleAttributeType:
        case NSFloatAttributeType: return "FLOAT";
        case NSDateAttributeType: return "TIMESTAMP";
        case NSStringAttributeType: return "VARCHAR";
        case NSBinaryDataAttributeType: return "BLOB";
    }
    return "BLOB";
}

NSError CocoaError(long code, std::string text) {
    return NSError::errorWithDomain_code(NSCocoaErrorDomain, code, std::move(text));
}
// Callers may pass a null error pointer when they don't want the details.
void Set(NSError* out, NSError e) {
    if (out) *out = std::move(e);
}

// Owns one prepared statement and finalizes it on every way out of the scope. Check ok() before
// stepping. After a failed prepare the pointer is null, which sqlite3_finalize accepts.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    bool ok() const { return rc_ == SQLITE_OK; }
    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_;
};

// Parameter indexes start at 1. The attribute's type, not the kind of value in the box, decides
// how the value is stored, so a column keeps one representation. A date or data attribute whose
// box holds something else is written as NULL.
void Bind(sqlite3_stmt* s, int index, const NSAttributeDescription& a, const NSValueBox& v) {
    if (v.isNil() || v.isNull()) {
        sqlite3_bind_null(s, index);
        return;
    }
    switch (a.type) {
        case NSInteger16AttributeType:
        case NSInteger32AttributeType:
        case NSInteger64AttributeType:
        case NSBooleanAttributeType: sqlite3_bind_int64(s, index, v.longLongValue()); break;
        case NSDoubleAttributeType:
        case NSFloatAttributeType: sqlite3_bind_double(s, index, v.doubleValue()); break;
        case NSDateAttributeType:
            if (auto d = v.date()) {
                // Dates are stored as seconds since the reference date, which ReadColumn turns
                // back the same way.
                sqlite3_bind_double(s, index, d->timeIntervalSinceReferenceDate());
            } else {
                sqlite3_bind_null(s, index);
            }
            break;
        case NSStringAttributeType: {
            std::string text = v.stringValue();
            // SQLITE_TRANSIENT makes SQLite take its own copy. The local string is gone at the end
            // of this case, before the statement is stepped.
            sqlite3_bind_text(s, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            break;
        }
        case NSBinaryDataAttributeType:
            if (auto d = v.data()) {
                sqlite3_bind_blob(s, index, d->bytes.data(), static_cast<int>(d->bytes.size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(s, index);
            }
            break;
    }
}

// The reverse of Bind, but columns count from 0 here while parameters count from 1. SQL NULL comes
// back as a nil box whatever the type.
NSValueBox ReadColumn(sqlite3_stmt* s, int col, const NSAttributeDescription& a) {
    if (sqlite3_column_type(s, col) == SQLITE_NULL) return {};
    switch (a.type) {
        case NSInteger16AttributeType:
        case NSInteger32AttributeType:
        case NSInteger64AttributeType: return static_cast<int64_t>(sqlite3_column_int64(s, col));
        case NSBooleanAttributeType: return sqlite3_column_int64(s, col) != 0;
        case NSDoubleAttributeType:
        case NSFloatAttributeType: return sqlite3_column_double(s, col);
        case NSDateAttributeType: return NSDate::dateWithTimeIntervalSinceReferenceDate(sqlite3_column_double(s, col));
        case NSStringAttributeType: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
            // The text is requested before its size, so that the byte count refers to the UTF-8
            // form. Passing the length explicitly keeps any zero bytes inside the text.
            return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
        }
        case NSBinaryDataAttributeType: {
            // SQLite returns a null pointer for a zero-length blob, so empty data becomes an empty
            // string of size 0 and not nil.
            auto p = static_cast<const char*>(sqlite3_column_blob(s, col));
            return NSData{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)))};
        }
    }
    return {};
}

// A value in the attribute's own kind (what a fetch would read back).
NSValueBox Normalize(const NSAttributeDescription& a, const NSValueBox& v) {
    if (v.isNil() || v.isNull()) return {};
    switch (a.type) {
        case NSInteger16AttributeType:
        case NSInteger32AttributeType:
        case NSInteger64AttributeType: return v.longLongValue();
        case NSBooleanAttributeType: return v.boolValue();
        case NSDoubleAttributeType:
        case NSFloatAttributeType: return v.doubleValue();
        case NSDateAttributeType: return v.date() ? v : NSValueBox();
        // Numbers are accepted as text and turned into their string form. Other kinds, such as a
        // date, become nil.
        case NSStringAttributeType: return v.isString() || v.isNumber() ? NSValueBox(v.stringValue()) : NSValueBox();
        case NSBinaryDataAttributeType: return v.data() ? v : NSValueBox();
    }
    return {};
}

// Store order: nil first, then numbers by value, text by bytes, dates by time.
int CompareValues(const NSValueBox& a, const NSValueBox& b) {
    // Two nils are equal; otherwise the nil side sorts first, so nil against 5 gives -1 and 5
    // against nil gives 1.
    if (a.isNil() || b.isNil()) return a.isNil() == b.isNil() ? 0 : a.isNil() ? -1 : 1;
    if (a.isNumber() && b.isNumber()) {
        double x = a.doubleValue(), y = b.doubleValue();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.date() && b.date()) return *a.date() < *b.date() ? -1 : *b.date() < *a.date() ? 1 : 0;
    if (auto s = a.string(), t = b.string(); s && t) return s->compare(*t) < 0 ? -1 : s->compare(*t) > 0 ? 1 : 0;
    if (auto s = a.data(), t = b.data(); s && t) return s->bytes < t->bytes ? -1 : t->bytes < s->bytes ? 1 : 0;
    // Values of two different kinds have no order and count as equal. Values of one attribute
    // normally share a kind, since they went through Normalize or ReadColumn.
    return 0;
}

// Runs SQL that takes no parameters. The message is copied into the error before it is freed, and
// the connection's own message stands in when SQLite allocated none.
bool Exec(sqlite3* db, const std::string& sql, NSError* error, long code) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return true;
    Set(error, CocoaError(code, msg ? msg : sqlite3_errmsg(db)));
    sqlite3_free(msg);
    return false;
}

}  // namespace

// The pointer leads into the entity's own attribute list, so it is good only while that list is
// unchanged. Null means there is no such attribute.
const NSAttributeDescription* NSEntityDescription::attributeNamed(const std::string& n) const {
    for (auto& a : attributes)
        if (a.name == n) return &a;
    return nullptr;
}

void NSManagedObjectModel::registerModel(const std::string& name, std::shared_ptr<NSManagedObjectModel> model) {
    std::lock_guard lock(ModelsMutex());
    // Registering a name again replaces the model. Holders of the earlier one keep it alive
    // through their shared pointer.
    Models()[name] = std::move(model);
}

std::shared_ptr<NSManagedObjectModel> NSManagedObjectModel::modelNamed(const std::string& name) {
    std::lock_guard lock(ModelsMutex());
    auto it = Models().find(name);
    return it == Models().end() ? nullptr : it->second;
}

// Objects keep this pointer and save_error derives an entity number from its position, so the
// entity list must not be altered while a model is in use.
const NSEntityDescription* NSManagedObjectModel::entityNamed(const std::string& name) const {
    for (auto& e : entities_)
        if (e.name == name) return &e;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Coordinator

NSPersistentStoreCoordinator::NSPersistentStoreCoordinator(std::shared_ptr<NSManagedObjectModel> model)
    : model_(std::move(model)) {}

NSPersistentStoreCoordinator::~NSPersistentStoreCoordinator() {
    if (db_) sqlite3_close_v2(db_);
}

// Adds the only store this coordinator can hold at a time. db_ and path_ are set as the last step,
// so a failure at any point leaves the coordinator without a store and the call can be repeated.
// The configuration argument is ignored.
bool NSPersistentStoreCoordinator::addPersistentStoreWithType_configuration_URL_options_error(
    const std::string& type, const std::string&, const std::string& path, const NSDictionary& options,
    NSError* error) {
    std::lock_guard lock(mutex_);
    if (db_ || type != NSSQLiteStoreType || !model_) {
        Set(error, CocoaError(NSPersistentStoreInvalidTypeError, "a store of this type cannot be added here"));
        return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails. It supplies the message
        // and must still be closed.
        Set(error, CocoaError(NSPersistentStoreOpenError, db ? sqlite3_errmsg(db) : "cannot open the store file"));
        sqlite3_close_v2(db);
        return false;
    }
    // Some callers still have a live Statement when this closes the connection. sqlite3_close_v2
    // allows that and frees the connection once the statement is finalized, where plain
    // sqlite3_close would refuse. The error text has already been copied by then.
    auto fail = [&](NSError e) {
        Set(error, std::move(e));
        sqlite3_close_v2(db);
        return false;
    };
    // Wait up to 5000 milliseconds for a lock held by another connection before giving up with a
    // busy error.
    sqlite3_busy_timeout(db, 5000);
    // Reading the schema tells a store from a file that is none.
    std::map<std::string, std::map<std::string, std::string>> tables;  // table -> column -> type
    {
        Statement s(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
        if (!s.ok()) return fail(CocoaError(NSPersistentStoreOpenError, sqlite3_errmsg(db)));
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
            tables[reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0))];
        if (rc != SQLITE_DONE) return fail(CocoaError(NSPersistentStoreOpenError, sqlite3_errmsg(db)));
    }
    for (auto& [table, columns] : tables) {
        Statement s(db, "PRAGMA table_info(" + Quote(table) + ")");
        if (!s.ok()) return fail(CocoaError(NSPersistentStoreOpenError, sqlite3_errmsg(db)));
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            auto name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
            auto type = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 2));
            columns[name ? name : ""] = Upper(type ? type : "");
        }
    }
    // A new or empty file has no tables and gets the whole schema. A file with tables but no
    // Z_METADATA belongs to something else and is left unchanged.
    bool fresh = tables.empty();
    if (!fresh && !tables.count("Z_METADATA"))
        return fail(CocoaError(NSPersistentStoreOpenError, "the file holds no object store"));

    // What the model needs beyond the file.
    std::vector<std::string> changes;
    bool incompatible = false;
    for (size_t i = 0; i < model_->entities().size(); ++i) {
        const auto& e = model_->entities()[i];
        // The schema lists names without quotes, so the lookup uses the bare name and only the SQL
        // uses the quoted one.
        std::string table = "Z" + Upper(e.name);
        auto t = tables.find(table);
        if (t == tables.end()) {
            // An INTEGER PRIMARY KEY column is SQLite's rowid, which is why save_error can take
            // the new Z_PK from sqlite3_last_insert_rowid.
            std::string sql = "CREATE TABLE " + Table(e) + " (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER";
            for (auto& a : e.attributes) sql += ", " + Column(a) + " " + SqlType(a.type);
            changes.push_back(sql + ")");
            continue;
        }
        // If the model has name and age but the table only has ZNAME, one ALTER TABLE adds ZAGE.
        // Existing rows then hold NULL there and read back as nil. Columns the model doesn't know
        // are left alone.
        for (auto& a : e.attributes) {
            auto c = t->second.find("Z" + Upper(a.name));
            if (c == t->second.end()) {
                changes.push_back("ALTER TABLE " + Table(e) + " ADD COLUMN " + Column(a) + " " + SqlType(a.type));
            } else if (c->second != SqlType(a.type)) {
                // A changed type is never converted, even when migration is allowed.
                incompatible = true;
            }
        }
    }
    if (incompatible)
        return fail(CocoaError(NSPersistentStoreIncompatibleVersionHashError,
                               "the store's attribute types differ from the model's"));
    // Both options must be set before an existing store is altered. A fresh one needs neither.
    bool migrate = options[NSMigratePersistentStoresAutomaticallyOption].boolValue() &&
                   options[NSInferMappingModelAutomaticallyOption].boolValue();
    if (!fresh && !changes.empty() && !migrate)
        return fail(CocoaError(NSPersistentStoreIncompatibleVersionHashError,
                               "the model is not the one used to create the store"));
    if (fresh) {
        changes.insert(changes.begin(), "CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_MODEL VARCHAR)");
        changes.push_back("INSERT INTO Z_METADATA (Z_VERSION, Z_MODEL) VALUES (" + std::to_string(kSchemaVersion) +
                          ", 'model')");
    }
    if (!changes.empty()) {
        // A full volume refuses the change, not the file: told apart, so that the caller
        // keeps a store it could not migrate just now.
        auto refused = [&](NSError e) {
            // The error code has to be read before ROLLBACK, which overwrites it with its own
            // result.
            if (sqlite3_errcode(db) == SQLITE_FULL) e.code = NSFileWriteOutOfSpaceError;
            Exec(db, "ROLLBACK", nullptr, 0);
            return fail(std::move(e));
        };
        NSError e;
        // IMMEDIATE takes the write lock now, so a competing writer shows up here and not halfway
        // through the changes. Either the whole list is applied or none of it.
        if (!Exec(db, "BEGIN IMMEDIATE", &e, NSPersistentStoreOpenError)) return refused(e);
        for (auto& sql : changes) {
            if (!Exec(db, sql, &e, NSPersistentStoreOpenError)) return refused(e);
        }
        if (!Exec(db, "COMMIT", &e, NSPersistentStoreOpenError)) return refused(e);
    }
    db_ = db;
    path_ = path;
    return true;
}

bool NSPersistentStoreCoordinator::removePersistentStore_error(NSError* error) {
    std::lock_guard lock(mutex_);
    if (!db_) {
        Set(error, CocoaError(NSPersistentStoreInvalidTypeError, "no store is open"));
        return false;
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
    path_.clear();
    return true;
}

std::string NSPersistentStoreCoordinator::persistentStorePath() const {
    std::lock_guard lock(mutex_);
    return path_;
}

bool NSPersistentStoreCoordinator::hasStore() const {
    std::lock_guard lock(mutex_);
    return db_ != nullptr;
}

// ---------------------------------------------------------------------------------------
// Objects

NSValueBox NSManagedObject::valueForKey(const std::string& key) const { return values_.objectForKey(key); }

// Keys the entity lacks are ignored without an error. The value is normalized first, so it reads
// the same before a save as after a later fetch.
void NSManagedObject::setValue_forKey(const NSValueBox& value, const std::string& key) {
    const NSAttributeDescription* a = entity_->attributeNamed(key);
    if (!a) return;
    values_.setObject_forKey(Normalize(*a, value), key);
    // Only the first change of a key gets past this test. An inserted object is skipped because
    // save writes it whole from the inserted list. The recorded keys also shield their values from
    // being overwritten by a fetch or merge.
    if (changed_.insert(key).second && !inserted_) {
        if (auto c = context_.lock()) {
            auto self = std::static_pointer_cast<NSManagedObject>(shared_from_this());
            // A second edited key must not list the object twice. The context's list holds a
            // strong pointer, so an edited object survives until the save even if the caller lets
            // go of it.
            if (std::find(c->changed_.begin(), c->changed_.end(), self) == c->changed_.end())
                c->changed_.push_back(self);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Contexts

void NSManagedObjectContext::setPersistentStoreCoordinator(std::shared_ptr<NSPersistentStoreCoordinator> c) {
    coordinator_ = std::move(c);
}

std::shared_ptr<NSManagedObject> NSManagedObjectContext::insertNewObjectForEntityForName(const std::string& name) {
    if (!coordinator_) return nullptr;
    const NSEntityDescription* e = coordinator_->managedObjectModel()->entityNamed(name);
    if (!e) return nullptr;
    // The new object has no row id and is not in objects_ until a save succeeds.
    auto o = std::make_shared<NSManagedObject>(e, std::static_pointer_cast<NSManagedObjectContext>(shared_from_this()));
    o->inserted_ = true;
    inserted_.push_back(o);
    return o;
}

void NSManagedObjectContext::deleteObject(const std::shared_ptr<NSManagedObject>& o) {
    if (!o || o->deleted_) return;
    if (o->inserted_) {
        // Never saved: it simply goes.
        inserted_.erase(std::remove(inserted_.begin(), inserted_.end(), o), inserted_.end());
        o->inserted_ = false;
        o->deleted_ = true;
        return;
    }
    o->deleted_ = true;
    // The changed list also carries pending deletes; save_error tells them apart by the deleted
    // flag.
    if (std::find(changed_.begin(), changed_.end(), o) == changed_.end()) changed_.push_back(o);
}

// Gives one object per row within a context, so separate fetches share edits. The map holds weak
// pointers: an expired entry is replaced by a new object. The entity name is part of the key
// because Z_PK is unique only within its table.
std::shared_ptr<NSManagedObject> NSManagedObjectContext::registered(const NSEntityDescription* e, int64_t id) {
    auto it = objects_.find({e->name, id});
    if (it != objects_.end()) {
        if (auto o = it->second.lock()) return o;
    }
    auto o = std::make_shared<NSManagedObject>(e, std::static_pointer_cast<NSManagedObjectContext>(shared_from_this()));
    o->id_ = id;
    objects_[{e->name, id}] = o;
    return o;
}

// Rows are selected by their stored values, then combined with the context's unsaved state.
// Filtering again, sorting and limiting follow in memory, because edits and new objects exist only
// there.
std::vector<std::shared_ptr<NSManagedObject>> NSManagedObjectContext::executeFetchRequest_error(
    const NSFetchRequest& request, NSError* error) {
    std::vector<std::shared_ptr<NSManagedObject>> out;
    if (!coordinator_ || !coordinator_->hasStore()) {
        Set(error, CocoaError(NSCoreDataError, "no store"));
        return out;
    }
    const NSEntityDescription* e = coordinator_->managedObjectModel()->entityNamed(request.entityName);
    const NSAttributeDescription* key =
        e && request.predicateKey ? e->attributeNamed(*request.predicateKey) : nullptr;
    const NSAttributeDescription* sortKey =
        e && request.sortDescriptor ? e->attributeNamed(request.sortDescriptor->key) : nullptr;
    if (!e || (request.predicateKey && !key) || (request.sortDescriptor && !sortKey)) {
        Set(error, CocoaError(NSCoreDataError, "unknown entity or key in the fetch"));
        return out;
    }
    NSValueBox wanted = key ? Normalize(*key, request.predicateValue) : NSValueBox();
    {
        std::lock_guard lock(coordinator_->connectionMutex());
        sqlite3* db = coordinator_->connection();
        std::string sql = "SELECT Z_PK";
        for (auto& a : e->attributes) sql += ", " + Column(a);
        sql += " FROM " + Table(*e);
        // In SQL nothing equals NULL, so a search for nil needs IS NULL and then has no parameter
        // to bind.
        if (key) sql += " WHERE " + Column(*key) + (wanted.isNil() ? " IS NULL" : " = ?");
        Statement s(db, sql);
        if (!s.ok()) {
            Set(error, CocoaError(NSCoreDataError, sqlite3_errmsg(db)));
            return out;
        }
        if (key && !wanted.isNil()) Bind(s.get(), 1, *key, wanted);
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            auto o = registered(e, sqlite3_column_int64(s.get(), 0));
            // Column 0 is Z_PK, so attribute i is read from column i + 1. The SELECT above lists
            // the attributes in this same order.
            for (size_t i = 0; i < e->attributes.size(); ++i) {
                const auto& a = e->attributes[i];
                // Properties this context changed keep their in-memory value.
                if (!o->changed_.count(a.name))
                    o->values_.setObject_forKey(ReadColumn(s.get(), static_cast<int>(i + 1), a), a.name);
            }
            // An object deleted here but not yet saved still has its row, so it is held back from
            // the result.
            if (!o->deleted_) out.push_back(o);
        }
        if (rc != SQLITE_DONE) {
            Set(error, CocoaError(NSCoreDataError, sqlite3_errmsg(db)));
            // A read that breaks off returns nothing rather than a partial list.
            return {};
        }
    }
    for (auto& o : inserted_)
        if (o->entity_ == e) out.push_back(o);
    // The in-memory value may differ from the stored one that matched. A row stored with 30 and
    // edited to 40 is dropped here from a fetch for 30. New objects get their first check against
    // the predicate here too.
    if (key) {
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](auto& o) { return CompareValues(o->values_.objectForKey(key->name), wanted) != 0 ||
                                                       o->values_.objectForKey(key->name).isNil() != wanted.isNil(); }),
                  out.end());
    }
    if (sortKey) {
        bool asc = request.sortDescriptor->ascending;
        // Stable sorting keeps ties in their earlier order, with stored rows ahead of unsaved
        // ones. Descending order tests c > 0 instead of negating the ascending result, since equal
        // items must compare false both ways.
        std::stable_sort(out.begin(), out.end(), [&](auto& x, auto& y) {
            int c = CompareValues(x->values_.objectForKey(sortKey->name), y->values_.objectForKey(sortKey->name));
            return asc ? c < 0 : c > 0;
        });
    }
    // A limit of 0 means no limit. It must come after the sort, or it would cut off the wrong
    // objects.
    if (request.fetchLimit && out.size() > request.fetchLimit) out.resize(request.fetchLimit);
    return out;
}

bool NSManagedObjectContext::hasChanges() const {
    if (!inserted_.empty()) return true;
    for (auto& o : changed_)
        if (o->hasChanges()) return true;
    return false;
}

// Writes all pending work in one transaction. Objects and lists are changed only after COMMIT, so
// a failed save keeps everything pending and can be tried again.
bool NSManagedObjectContext::save_error(NSError* error) {
    if (!hasChanges()) return true;
    if (!coordinator_ || !coordinator_->hasStore()) {
        Set(error, CocoaError(NSPersistentStoreSaveError, "no store"));
        return false;
    }
    std::vector<int64_t> newIds;
    NSArray inserted, updated, deleted;
    {
        std::lock_guard lock(coordinator_->connectionMutex());
        sqlite3* db = coordinator_->connection();
        auto entityIndex = [&](const NSEntityDescription* e) {
            auto& all = coordinator_->managedObjectModel()->entities();
            // The entity's place in the model, counted from 1: the second entity gives 1 + 1 = 2.
            // The pointer must lead into this same list for the subtraction to hold.
            return static_cast<int64_t>(e - all.data()) + 1;
        };
        auto failed = [&](const char* what) {
            // The message is built before ROLLBACK replaces it.
            Set(error, CocoaError(NSPersistentStoreSaveError, std::string(what) + ": " + sqlite3_errmsg(db)));
            Exec(db, "ROLLBACK", nullptr, 0);
            return false;
        };
        if (!Exec(db, "BEGIN IMMEDIATE", error, NSPersistentStoreSaveError)) return false;
        for (auto& o : inserted_) {
            const auto& e = *o->entity_;
            std::string sql = "INSERT INTO " + Table(e) + " (Z_ENT, Z_OPT";
            // Z_OPT starts as the literal 1. With two attributes the values read (?, 1, ?, ?):
            // parameter 1 is Z_ENT and attribute i binds at i + 2, so at 2 and 3.
            std::string marks = "?, 1";
            for (auto& a : e.attributes) {
                sql += ", " + Column(a);
                marks += ", ?";
            }
            Statement s(db, sql + ") VALUES (" + marks + ")");
            if (!s.ok()) return failed("insert");
            sqlite3_bind_int64(s.get(), 1, entityIndex(o->entity_));
            for (size_t i = 0; i < e.attributes.size(); ++i)
                Bind(s.get(), static_cast<int>(i + 2), e.attributes[i], o->values_.objectForKey(e.attributes[i].name));
            if (sqlite3_step(s.get()) != SQLITE_DONE) return failed("insert");
            // Ids are collected in the order of inserted_ and matched by position after the
            // commit. The connection mutex keeps another context's insert from coming in between.
            newIds.push_back(sqlite3_last_insert_rowid(db));
        }
        for (auto& o : changed_) {
            const auto& e = *o->entity_;
            // A delete overrides edits made to the same object.
            if (o->deleted_) {
                Statement s(db, "DELETE FROM " + Table(e) + " WHERE Z_PK = ?");
                if (!s.ok()) return failed("delete");
                sqlite3_bind_int64(s.get(), 1, o->id_);
                if (sqlite3_step(s.get()) != SQLITE_DONE) return failed("delete");
                continue;
            }
            if (o->changed_.empty()) continue;
            // Z_OPT goes up by one with each update, so a row inserted and then updated twice
            // holds 3.
            std::string sql = "UPDATE " + Table(e) + " SET Z_OPT = Z_OPT + 1";
            std::vector<const NSAttributeDescription*> cols;
            for (auto& k : o->changed_) {
                auto a = e.attributeNamed(k);
                sql += ", " + Column(*a) + " = ?";
                cols.push_back(a);
            }
            Statement s(db, sql + " WHERE Z_PK = ?");
            if (!s.ok()) return failed("update");
            int i = 1;
            for (auto a : cols) Bind(s.get(), i++, *a, o->values_.objectForKey(a->name));
            // After the loop i points at the WHERE parameter. With two changed keys the values
            // take 1 and 2, and Z_PK takes 3.
            sqlite3_bind_int64(s.get(), i, o->id_);
            if (sqlite3_step(s.get()) != SQLITE_DONE) return failed("update");
        }
        if (!Exec(db, "COMMIT", error, NSPersistentStoreSaveError)) {
            // A COMMIT that fails, for example because the file is busy, can leave the transaction
            // open, and the next BEGIN on this connection would then fail.
            Exec(db, "ROLLBACK", nullptr, 0);
            return false;
        }
    }
    // Written: the objects take their new state, and the changes are told.
    for (size_t i = 0; i < inserted_.size(); ++i) {
        auto& o = inserted_[i];
        o->id_ = newIds[i];
        o->inserted_ = false;
        o->changed_.clear();
        // From here on a fetch of this row finds the same object instead of creating a second one.
        objects_[{o->entity_->name, o->id_}] = o;
        inserted.push_back(NSDictionary{{"entity", o->entity_->name}, {"objectID", o->id_}, {"values", o->values_}});
    }
    for (auto& o : changed_) {
        if (o->deleted_) {
            // Callers may still hold the object; it stays marked as deleted but no longer stands
            // for a row.
            objects_.erase({o->entity_->name, o->id_});
            deleted.push_back(NSDictionary{{"entity", o->entity_->name}, {"objectID", o->id_}});
            continue;
        }
        if (o->changed_.empty()) continue;
        NSDictionary values;
        for (auto& k : o->changed_) values.setObject_forKey(o->values_.objectForKey(k), k);
        // setObject_forKey drops nil values: changed-to-empty keys are listed apart.
        NSArray cleared;
        for (auto& k : o->changed_)
            if (o->values_.objectForKey(k).isNil()) cleared.push_back(k);
        updated.push_back(NSDictionary{
            {"entity", o->entity_->name}, {"objectID", o->id_}, {"values", values}, {"cleared", cleared}});
        o->changed_.clear();
    }
    // The lists are emptied and the connection lock is released before posting, so an observer
    // finds this context with no pending work and can use the store.
    inserted_.clear();
    changed_.clear();
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
        NSManagedObjectContextDidSaveNotification, shared_from_this(),
        NSDictionary{{NSInsertedObjectsKey, inserted}, {NSUpdatedObjectsKey, updated}, {NSDeletedObjectsKey, deleted}});
    return true;
}

// Brings another context's save into the objects alive in this one; its own notification is
// ignored. Entities are matched by name and objects by id. New objects are not added here, as a
// later fetch will find their rows.
void NSManagedObjectContext::mergeChangesFromContextDidSaveNotification(const NSNotification& n) {
    if (n.object().get() == this || !coordinator_) return;
    const auto& model = *coordinator_->managedObjectModel();
    auto find = [&](const NSValueBox& entry) -> std::shared_ptr<NSManagedObject> {
        const NSEntityDescription* e = model.entityNamed(entry["entity"].stringValue());
        if (!e) return nullptr;
        auto it = objects_.find({e->name, entry["objectID"].longLongValue()});
        return it == objects_.end() ? nullptr : it->second.lock();
    };
    if (auto updated = n.userInfo()[NSUpdatedObjectsKey].array()) {
        for (auto& entry : *updated) {
            auto o = find(entry);
            if (!o) continue;
            if (auto values = entry["values"].dictionary()) {
                for (auto& [k, v] : *values)
                    if (!o->changed_.count(k)) o->values_.setObject_forKey(v, k);
            }
            if (auto cleared = entry["cleared"].array()) {
                for (auto& k : *cleared)
                    if (!o->changed_.count(k.stringValue())) o->values_.removeObjectForKey(k.stringValue());
            }
        }
    }
    if (auto deleted = n.userInfo()[NSDeletedObjectsKey].array()) {
        for (auto& entry : *deleted) {
            if (auto o = find(entry)) {
                // Unlike an update, a delete overrides local edits. The object leaves the changed
                // list, so the next save doesn't try to write a row that is gone.
                o->deleted_ = true;
                objects_.erase({o->entity_->name, o->id_});
                changed_.erase(std::remove(changed_.begin(), changed_.end(), o), changed_.end());
            }
        }
    }
}

// Drops unsaved work without touching the file. Objects that callers still hold are no longer
// registered, so a later fetch creates new ones for the same rows.
void NSManagedObjectContext::reset() {
    objects_.clear();
    inserted_.clear();
    changed_.clear();
}
