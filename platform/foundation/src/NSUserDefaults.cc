/*
 * Keeps user settings in memory, backed by a JSON file that is rewritten on each change, and
 * archives object graphs as JSON. Reads look first at the set values, then at the registered
 * defaults, which stay in memory only. Setting and removing both go through change, which updates,
 * saves and picks the observers under the mutex and then calls them without it. The archiver turns
 * an object into its class name and keys; the unarchiver needs a factory registered under that
 * name beforehand. Both lean on NSValueBox's tagged JSON for plain values.
 */
#include "foundation/NSUserDefaults.h"

#include <cstdio>
#include <map>

#include "foundation/NSFileManager.h"

using nlohmann::ordered_json;

namespace {
// The mutex and the store's holder are allocated once and never deleted, so they can still be used
// while other static objects are destroyed at exit.
std::mutex& StandardMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::unique_ptr<NSUserDefaults>& Standard() {
    static auto* d = new std::unique_ptr<NSUserDefaults>;
    return *d;
}
}  // namespace

NSUserDefaults& NSUserDefaults::standardUserDefaults() {
    std::lock_guard lock(StandardMutex());
    // Checked and created under one lock, so two threads asking first at the same time get the
    // same store.
    if (!Standard()) {
        std::string prefs = NSSearchPathForDirectoriesInDomains(NSLibraryDirectory, NSUserDomainMask, true)[0] +
                            "/Preferences";
        NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(prefs, true, nullptr);
        Standard() = std::make_unique<NSUserDefaults>(prefs + "/" + NSSandbox_AppFolderName() + ".json");
    }
    return *Standard();
}

void NSUserDefaults::resetStandardUserDefaults() {
    std::lock_guard lock(StandardMutex());
    // Kept alive: a caller may still hold the reference it got earlier.
    static auto* retired = new std::vector<std::unique_ptr<NSUserDefaults>>;
    // Moving out leaves the holder empty, so the next standardUserDefaults call builds a new
    // store, which reads the file again and has no registered defaults or observers.
    if (Standard()) retired->push_back(std::move(Standard()));
}

// A file that cannot be read just means an empty store. One that can be read but is not JSON, or
// whose top value is not a dictionary, is renamed, so the next save does not write over it.
NSUserDefaults::NSUserDefaults(std::string path) : path_(std::move(path)) {
    auto bytes = NSData_dataWithContentsOfFile(path_);
    if (!bytes) return;
    // The final false turns parse exceptions off; bad text yields a discarded value instead,
    // tested on the next line.
    ordered_json j = ordered_json::parse(*bytes, nullptr, false);
    NSValueBox v = j.is_discarded() ? NSValueBox() : NSValueBox::fromTaggedJSON(j);
    if (auto d = v.dictionary()) {
        values_ = *d;
    } else {
        // Unreadable: keep it for a person to look at, start empty.
        std::rename(path_.c_str(), (path_ + ".corrupt").c_str());
    }
}

// Returns a copy made while the lock is held, because the reference points into a dictionary that
// another thread may change. Nil means that the key was neither set nor registered.
NSValueBox NSUserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const NSValueBox& v = values_.objectForKey(key);
    return v.isNil() ? registered_.objectForKey(key) : v;
}

bool NSUserDefaults::boolForKey(const std::string& key) const { return objectForKey(key).boolValue(); }
NSInteger NSUserDefaults::integerForKey(const std::string& key) const { return objectForKey(key).longLongValue(); }
double NSUserDefaults::doubleForKey(const std::string& key) const { return objectForKey(key).doubleValue(); }

// Numbers are given as text, so a stored 5 reads as "5" and a stored true as "1". Other kinds give
// no value.
std::optional<std::string> NSUserDefaults::stringForKey(const std::string& key) const {
    NSValueBox v = objectForKey(key);
    if (v.isString() || v.isNumber()) return v.stringValue();
    return std::nullopt;
}

std::optional<std::string> NSUserDefaults::dataForKey(const std::string& key) const {
    NSValueBox v = objectForKey(key);
    if (auto d = v.data()) return d->bytes;
    return std::nullopt;
}

std::optional<NSDictionary> NSUserDefaults::dictionaryForKey(const std::string& key) const {
    NSValueBox v = objectForKey(key);
    if (auto d = v.dictionary()) return *d;
    return std::nullopt;
}

std::optional<NSArray> NSUserDefaults::arrayForKey(const std::string& key) const {
    NSValueBox v = objectForKey(key);
    if (auto a = v.array()) return *a;
    return std::nullopt;
}

NSDictionary NSUserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    // Starts from the defaults and lays the set values on top, the same precedence as
    // objectForKey.
    NSDictionary all = registered_;
    for (auto& [k, v] : values_) all.setObject_forKey(v, k);
    return all;
}

void NSUserDefaults::setObject_forKey(const NSValueBox& value, const std::string& key) { change(key, value); }
// An empty box is nil, and setting nil in a dictionary removes the key. Reads then fall back to
// the registered default, if there is one.
void NSUserDefaults::removeObjectForKey(const std::string& key) { change(key, {}); }

// Adds to what was registered earlier and replaces keys that occur again. Nothing is written to
// disk and no observer is called, so this has to run again in each process.
void NSUserDefaults::registerDefaults(const NSDictionary& defaults) {
    std::lock_guard lock(mutex_);
    for (auto& [k, v] : defaults) registered_.setObject_forKey(v, k);
}

// The caller must hold mutex_. Writes the whole dictionary, and a failed write leaves dirty_ set,
// so that synchronize or the next change tries again.
bool NSUserDefaults::writeLocked() {
    std::string bytes = NSValueBox(values_).toTaggedJSON().dump();
    dirty_ = !NSData_writeToFile_atomically(bytes, path_, true);
    return !dirty_;
}

// Observers are told of each change, even when the new value equals the old one or the save
// failed.
void NSUserDefaults::change(const std::string& key, const NSValueBox& value) {
    std::vector<std::shared_ptr<Observer>> told;
    NSValueBox now;
    {
        std::lock_guard lock(mutex_);
        // Objects have no file form: refused, as the platform refuses non-property-list values.
        if (value.kind() == NSValueBox::Kind::object) return;
        values_.setObject_forKey(value, key);
        writeLocked();
        now = values_.objectForKey(key);
        // Observers get the value a reader would now see, so removing a key reports its registered
        // default.
        if (now.isNil()) now = registered_.objectForKey(key);
        for (auto& o : observers_)
            if (o->key == key) told.push_back(o);
    }
    // The lock is released by now, so a callback may itself read or set defaults without blocking
    // on this mutex. The shared pointers keep an observer alive even if it is taken off the list
    // meanwhile, and the removed mark is tested before each call, so one callback can cancel a
    // later one.
    for (auto& o : told)
        if (!o->removed) o->callback(key, now);
}

bool NSUserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    // Changes are saved as they happen, so there is work here only after a failed write.
    return dirty_ ? writeLocked() : true;
}

// Adding the same observer and key twice makes it run twice per change; removeObserver_forKeyPath
// takes off all matches at once. The observer pointer is only compared, never followed.
void NSUserDefaults::addObserver_forKeyPath(const void* observer, const std::string& key, KeyObserver callback) {
    if (!callback) return;
    std::lock_guard lock(mutex_);
    auto o = std::make_shared<Observer>();
    o->owner = observer;
    o->key = key;
    o->callback = std::move(callback);
    observers_.push_back(std::move(o));
}

void NSUserDefaults::removeObserver_forKeyPath(const void* observer, const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = observers_.begin(); it != observers_.end();) {
        if ((*it)->owner == observer && (*it)->key == key) {
            (*it)->removed = true;
            it = observers_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Keyed archives: JSON with a format mark; objects as {"$t":"obj","class":..,"keys":{..}}.

namespace {
constexpr char kArchiver[] = "ZQEKeyedArchiver";
constexpr int kArchiveVersion = 1;

// Maps the class name found in an archive to the function that rebuilds such an object. The mutex
// guards the map, since registering and decoding may run on different threads.
struct Registry {
    std::mutex mutex;
    std::map<std::string, NSKeyedUnarchiver::Factory> factories;
};
Registry& Reg() {
    static auto* r = new Registry;
    return *r;
}

// Turns a value into JSON, asking each object for its keys through encodeWithCoder and encoding
// those in turn. Objects that do not support NSCoding become nil.
ordered_json Encode(const NSValueBox& v, int depth) {
    // Bounds the recursion: objects that refer to each other in a ring would otherwise never end.
    // What lies deeper is stored as nil.
    if (depth > 64) return ordered_json{{"$t", "nil"}};
    switch (v.kind()) {
        case NSValueBox::Kind::object: {
            auto coding = std::dynamic_pointer_cast<NSCoding>(v.object());
            if (!coding) return ordered_json{{"$t", "nil"}};
            NSCoder coder;
            coding->encodeWithCoder(coder);
            ordered_json keys = ordered_json::object();
            for (auto& [k, x] : coder.values) keys[k] = Encode(x, depth + 1);
            return ordered_json{{"$t", "obj"}, {"class", coding->classNameForCoder()}, {"keys", keys}};
        }
        case NSValueBox::Kind::array: {
            ordered_json a = ordered_json::array();
            for (auto& e : *v.array()) a.push_back(Encode(e, depth + 1));
            return a;
        }
        case NSValueBox::Kind::dictionary: {
            ordered_json o = ordered_json::object();
            for (auto& [k, x] : *v.dictionary()) o[k] = Encode(x, depth + 1);
            // Dictionaries are always wrapped here, so one that has its own "$t" key with the
            // value "obj" cannot be mistaken for an archived object when read.
            return ordered_json{{"$t", "dict"}, {"v", o}};
        }
        default: return v.toTaggedJSON();
    }
}

// The reverse of Encode. Malformed parts, unknown classes and values nested too deep come back as
// nil: in an array they keep their place, while in a dictionary the key drops out.
NSValueBox Decode(const ordered_json& j, int depth) {
    if (depth > 64) return {};
    if (j.is_array()) {
        NSArray a;
        for (auto& e : j) a.push_back(Decode(e, depth + 1));
        return a;
    }
    if (j.is_object()) {
        auto t = j.find("$t");
        if (t != j.end() && *t == "obj") {
            auto cls = j.find("class");
            auto keys = j.find("keys");
            if (cls == j.end() || !cls->is_string() || keys == j.end() || !keys->is_object()) return {};
            NSKeyedUnarchiver::Factory factory;
            {
                std::lock_guard lock(Reg().mutex);
                auto f = Reg().factories.find(cls->get<std::string>());
                if (f == Reg().factories.end()) return {};
                // The factory is copied and the lock released before going on. Decoding the keys
                // may meet further objects and lock the same mutex, which is not recursive and
                // would deadlock.
                factory = f->second;
            }
            NSCoder coder;
            // Keys are decoded before the factory runs, so nested objects are complete when their
            // owner is built.
            for (auto it = keys->begin(); it != keys->end(); ++it)
                coder.values.setObject_forKey(Decode(it.value(), depth + 1), it.key());
            return factory(coder);
        }
        if (t != j.end() && *t == "dict") {
            auto v = j.find("v");
            if (v == j.end() || !v->is_object()) return {};
            NSDictionary d;
            for (auto it = v->begin(); it != v->end(); ++it) d.setObject_forKey(Decode(it.value(), depth + 1), it.key());
            return d;
        }
        // Handled here rather than by fromTaggedJSON, which knows no "obj" tag and would turn
        // objects inside the dictionary into nil.
        if (t == j.end() || !t->is_string()) {  // an untagged dictionary: same depth bound
            NSDictionary d;
            for (auto it = j.begin(); it != j.end(); ++it) d.setObject_forKey(Decode(it.value(), depth + 1), it.key());
            return d;
        }
    }
    // What remains are plain JSON values and tagged leaves such as data or dates.
    return NSValueBox::fromTaggedJSON(j);
}
}  // namespace

void NSCoder::encodeObject_forKey(const NSValueBox& value, const std::string& key) { values.setObject_forKey(value, key); }
NSValueBox NSCoder::decodeObjectForKey(const std::string& key) const { return values.objectForKey(key); }
// The typed readers accept numbers only. A string such as "1" gives false or 0, as does a missing
// key, so use containsValueForKey to tell absence from a stored zero.
bool NSCoder::decodeBoolForKey(const std::string& key) const {
    const NSValueBox& v = values.objectForKey(key);
    return v.isNumber() && v.boolValue();
}
int32_t NSCoder::decodeInt32ForKey(const std::string& key) const {
    const NSValueBox& v = values.objectForKey(key);
    return v.isNumber() ? static_cast<int32_t>(v.longLongValue()) : 0;
}
int64_t NSCoder::decodeInt64ForKey(const std::string& key) const {
    const NSValueBox& v = values.objectForKey(key);
    return v.isNumber() ? v.longLongValue() : 0;
}
double NSCoder::decodeDoubleForKey(const std::string& key) const {
    const NSValueBox& v = values.objectForKey(key);
    return v.isNumber() ? v.doubleValue() : 0;
}
bool NSCoder::containsValueForKey(const std::string& key) const { return values.contains(key); }

std::string NSKeyedArchiver::archivedDataWithRootObject(const NSValueBox& root) {
    ordered_json j{{"$archiver", kArchiver}, {"$version", kArchiveVersion}, {"root", Encode(root, 0)}};
    return j.dump();
}

// Registering a name again replaces its factory. The name must equal what classNameForCoder
// returned when the archive was written.
void NSKeyedUnarchiver::registerClass(const std::string& className, Factory factory) {
    std::lock_guard lock(Reg().mutex);
    Reg().factories[className] = std::move(factory);
}

NSValueBox NSKeyedUnarchiver::unarchiveObjectWithData(const std::string& data) {
    ordered_json j = ordered_json::parse(data, nullptr, false);
    // Text that is not JSON, lacks the format mark or has no root gives nil rather than an
    // exception.
    if (j.is_discarded() || !j.is_object()) return {};
    auto a = j.find("$archiver");
    auto root = j.find("root");
    if (a == j.end() || *a != kArchiver || root == j.end()) return {};
    return Decode(*root, 0);
}
