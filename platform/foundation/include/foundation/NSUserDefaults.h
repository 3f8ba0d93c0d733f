// NSUserDefaults: the app's preferences, one JSON file, written through.
//
// Every set and remove rewrites the file at once (a temporary file, flushed, renamed
// over the old one), so a crash right after a call returns loses nothing and never
// leaves a half-written file. synchronize() writes again only when an earlier write
// failed, and says whether the file now holds every change.
//
// Absent values read as nil, NO, 0 or 0.0. Text values read as booleans and numbers as
// the platform reads them ("YES", "true", "1"; leading numbers), and numbers read as
// text by stringForKey.
//
// Key observers are told, on the writing thread after the change, the key's new value
// (nil after a removal).
//
// Thread safety: every function may be called from any thread.
#ifndef ZQE_PLATFORM_FOUNDATION_NSUSERDEFAULTS_H
#define ZQE_PLATFORM_FOUNDATION_NSUSERDEFAULTS_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSError.h"
#include "foundation/NSString.h"
#include "foundation/NSValueBox.h"

class NSUserDefaults {
public:
    // The app's defaults: "Library/Preferences/<app folder name>.json" in the sandbox,
    // opened on first use.
    static NSUserDefaults& standardUserDefaults();
    // Drops the standard defaults object so that the next standardUserDefaults() reads the
    // file again (tests that "restart" the app). Observers are dropped with it.
    static void resetStandardUserDefaults();

    // Defaults kept in the file at `path` (read now; a missing or unreadable file starts
    // empty, an unreadable one is kept aside as "<path>.corrupt").
    explicit NSUserDefaults(std::string path);
    NSUserDefaults(const NSUserDefaults&) = delete;
    NSUserDefaults& operator=(const NSUserDefaults&) = delete;

    NSValueBox objectForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    NSInteger integerForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    float floatForKey(const std::string& key) const { return static_cast<float>(doubleForKey(key)); }
    // Text; a number's text; nil (nullopt) for anything else.
    std::optional<std::string> stringForKey(const std::string& key) const;
    std::optional<std::string> dataForKey(const std::string& key) const;
    std::optional<NSDictionary> dictionaryForKey(const std::string& key) const;
    std::optional<NSArray> arrayForKey(const std::string& key) const;
    NSDictionary dictionaryRepresentation() const;

    // A nil value removes the key.
    void setObject_forKey(const NSValueBox& value, const std::string& key);
    void setBool_forKey(bool value, const std::string& key) { setObject_forKey(value, key); }
    void setInteger_forKey(NSInteger value, const std::string& key) { setObject_forKey(value, key); }
    void setDouble_forKey(double value, const std::string& key) { setObject_forKey(value, key); }
    void setFloat_forKey(float value, const std::string& key) { setObject_forKey(static_cast<double>(value), key); }
    void removeObjectForKey(const std::string& key);
    // Values read when a key was never set (not written to the file).
    void registerDefaults(const NSDictionary& defaults);
    bool synchronize();

    // Observers of one key. `observer` is the owner's identity, for removal.
    using KeyObserver = std::function<void(const std::string& key, const NSValueBox& newValue)>;
    void addObserver_forKeyPath(const void* observer, const std::string& key, KeyObserver callback);
    void removeObserver_forKeyPath(const void* observer, const std::string& key);

    const std::string& path() const { return path_; }

private:
    void change(const std::string& key, const NSValueBox& value);
    bool writeLocked();  // REQUIRES: mutex_ held

    std::string path_;
    mutable std::mutex mutex_;
    NSDictionary values_;
    NSDictionary registered_;
    bool dirty_ = false;
    struct Observer {
        const void* owner;
        std::string key;
        KeyObserver callback;
        std::atomic<bool> removed{false};
    };
    std::vector<std::shared_ptr<Observer>> observers_;
};

// ---------------------------------------------------------------------------------------
// Keyed archives (NSCoding).

// The coder an object writes itself to and reads itself from. Reading a missing key or
// one of another kind gives nil, NO or 0.
class NSCoder {
public:
    void encodeObject_forKey(const NSValueBox& value, const std::string& key);
    void encodeBool_forKey(bool value, const std::string& key) { encodeObject_forKey(value, key); }
    void encodeInt32_forKey(int32_t value, const std::string& key) { encodeObject_forKey(value, key); }
    void encodeInt64_forKey(int64_t value, const std::string& key) { encodeObject_forKey(value, key); }
    void encodeDouble_forKey(double value, const std::string& key) { encodeObject_forKey(value, key); }

    NSValueBox decodeObjectForKey(const std::string& key) const;
    bool decodeBoolForKey(const std::string& key) const;
    int32_t decodeInt32ForKey(const std::string& key) const;
    int64_t decodeInt64ForKey(const std::string& key) const;
    double decodeDoubleForKey(const std::string& key) const;
    bool containsValueForKey(const std::string& key) const;

    NSDictionary values;  // the keys of one object
};

// Objects that archive themselves derive from NSObject and NSCoding.
class NSCoding {
public:
    virtual ~NSCoding() = default;
    // The class name written into the archive (the key of NSKeyedUnarchiver_registerClass).
    virtual std::string classNameForCoder() const = 0;
    virtual void encodeWithCoder(NSCoder& coder) const = 0;
};

class NSKeyedArchiver {
public:
    // The archive of `root`: values, arrays and dictionaries of values, and objects that
    // are NSCoding (others are written as nil).
    static std::string archivedDataWithRootObject(const NSValueBox& root);
};

class NSKeyedUnarchiver {
public:
    using Factory = std::function<std::shared_ptr<NSObject>(const NSCoder& coder)>;
    // Makes objects of `className` when unarchiving (initWithCoder:). Thread-safe.
    static void registerClass(const std::string& className, Factory factory);
    // The root value; nil for bytes that are no archive. Objects of classes not
    // registered read as nil.
    static NSValueBox unarchiveObjectWithData(const std::string& data);
};

#endif
