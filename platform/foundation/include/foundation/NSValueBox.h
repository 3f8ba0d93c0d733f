// NSValueBox: the one value type standing in for NSDictionary, NSArray, NSNumber, NSNull,
// NSString, NSData, NSDate and object references in userInfo, defaults, archives and JSON.
//
// A box holds exactly one of: nil (no value), NSNull, a bool, a signed or unsigned 64-bit
// integer, a double, a UTF-8 string, bytes, a date, an array, a dictionary with ordered
// keys, or a strong reference to an object. Boxes are values: copying one copies its
// contents (an object reference is shared). Reading a box as the wrong kind gives the
// platform's answer for a missing value (nil, 0, NO, empty), never an exception.
//
// Thread safety: a box is a plain value; one box may be read from several threads, but
// writes need external synchronisation.
#ifndef ZQE_PLATFORM_FOUNDATION_NSVALUEBOX_H
#define ZQE_PLATFORM_FOUNDATION_NSVALUEBOX_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dispatch/NSObject.h"
#include "foundation/NSDate.h"

class NSValueBox;
using NSArray = std::vector<NSValueBox>;

// A dictionary whose keys keep the order they were first set in (as the JSON bridges
// and userInfo printers need).
class NSDictionary {
public:
    NSDictionary() = default;
    NSDictionary(std::initializer_list<std::pair<std::string, NSValueBox>> entries);

    // The value of `key`; a nil box when absent.
    const NSValueBox& objectForKey(const std::string& key) const;
    const NSValueBox& operator[](const std::string& key) const { return objectForKey(key); }
    // Sets `key` (a nil value removes it, as setting nil is refused by the platform).
    void setObject_forKey(NSValueBox value, const std::string& key);
    void removeObjectForKey(const std::string& key);
    bool contains(const std::string& key) const;
    std::vector<std::string> allKeys() const;
    size_t count() const;
    using Entries = std::vector<std::pair<std::string, NSValueBox>>;
    Entries::const_iterator begin() const;
    Entries::const_iterator end() const;
    bool operator==(const NSDictionary& o) const;

private:
    Entries entries_;
};

// Bytes (NSData).
struct NSData {
    std::string bytes;
    bool operator==(const NSData&) const = default;
};

struct NSNull {
    bool operator==(const NSNull&) const = default;
};

class NSValueBox {
public:
    enum class Kind { nil, null, boolean, integer, unsignedInteger, real, string, data, date, array, dictionary, object };

    NSValueBox() = default;
    NSValueBox(std::nullptr_t) {}
    NSValueBox(NSNull) : v_(NSNull{}) {}
    NSValueBox(bool b) : v_(b) {}
    NSValueBox(int i) : v_(static_cast<int64_t>(i)) {}
    NSValueBox(long i) : v_(static_cast<int64_t>(i)) {}
    NSValueBox(long long i) : v_(static_cast<int64_t>(i)) {}
    NSValueBox(unsigned u) : v_(static_cast<int64_t>(u)) {}
    NSValueBox(unsigned long u) : v_(static_cast<uint64_t>(u)) {}
    NSValueBox(unsigned long long u) : v_(static_cast<uint64_t>(u)) {}
    NSValueBox(double d) : v_(d) {}
    NSValueBox(const char* s) : v_(std::string(s ? s : "")) {}
    NSValueBox(std::string s) : v_(std::move(s)) {}
    NSValueBox(NSData d) : v_(std::move(d)) {}
    NSValueBox(NSDate d) : v_(d) {}
    NSValueBox(NSArray a) : v_(std::move(a)) {}
    NSValueBox(NSDictionary d) : v_(std::move(d)) {}
    NSValueBox(std::shared_ptr<NSObject> o) : v_(std::move(o)) {
        if (!std::get<std::shared_ptr<NSObject>>(v_)) v_ = std::monostate{};
    }
    template <typename T, typename = std::enable_if_t<std::is_base_of_v<NSObject, T>>>
    NSValueBox(std::shared_ptr<T> o) : NSValueBox(std::static_pointer_cast<NSObject>(std::move(o))) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNil() const { return kind() == Kind::nil; }
    bool isNull() const { return kind() == Kind::null; }
    bool isNumber() const;  // boolean, integer, unsigned or real
    bool isString() const { return kind() == Kind::string; }

    // NSNumber and NSString readings. Numbers convert between each other as NSNumber
    // does; strings are read as the platform reads text ("YES"/"true"/non-zero leading
    // number for bool, leading decimal number for the others); anything else gives 0/NO.
    // intValue saturates a number or text beyond the 32-bit range (never wraps it).
    bool boolValue() const;
    int intValue() const;
    // The 32-bit integer the box holds exactly (an integer, an integral real, or a text
    // that is a decimal integer and nothing else), or none: beyond the range, a fraction,
    // no number at all. For outside values where a wrong reading must not pass.
    std::optional<int> exactIntValue() const;
    int64_t longLongValue() const;
    uint64_t unsignedLongLongValue() const;
    double doubleValue() const;
    // A string's text; a number's description ("1", "2.5"); empty for the rest. The
    // platform's stringForKey: answers the same.
    std::string stringValue() const;

    // Typed access: null when the box holds another kind.
    const std::string* string() const { return std::get_if<std::string>(&v_); }
    const NSData* data() const { return std::get_if<NSData>(&v_); }
    const NSDate* date() const { return std::get_if<NSDate>(&v_); }
    const NSArray* array() const { return std::get_if<NSArray>(&v_); }
    const NSDictionary* dictionary() const { return std::get_if<NSDictionary>(&v_); }
    NSArray* array() { return std::get_if<NSArray>(&v_); }
    NSDictionary* dictionary() { return std::get_if<NSDictionary>(&v_); }
    std::shared_ptr<NSObject> object() const;
    template <typename T>
    std::shared_ptr<T> objectAs() const {
        return std::dynamic_pointer_cast<T>(object());
    }

    // Dictionary and array shortcuts (nil when not a dictionary/array or absent).
    const NSValueBox& operator[](const std::string& key) const;
    const NSValueBox& operator[](size_t index) const;
    size_t count() const;  // elements of an array or dictionary, else 0

    bool operator==(const NSValueBox& o) const;
    bool operator!=(const NSValueBox& o) const { return !(*this == o); }

    // The platform's description text (for %@ and logs): strings as they are, numbers
    // in their shortest form, arrays and dictionaries in the property-list style.
    std::string description() const;

    // JSON bridge. Objects and arrays map to dictionaries and arrays, null to NSNull,
    // integers stay exact 64-bit numbers. Dates, bytes and object references have no
    // JSON form: toJSON writes dates as seconds since 1970, bytes as base64 text and
    // objects as null. Values nested deeper than 256 levels read as nil (the bridges take
    // text from peers and files and must not follow it down the stack).
    static NSValueBox fromJSON(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJSON() const;
    // Parses JSON text; nil box (and *ok false) when it is not JSON or nests deeper than
    // the bound above.
    static NSValueBox JSONObjectWithData(const std::string& text, bool* ok = nullptr);
    std::string JSONData() const { return toJSON().dump(); }

    // A lossless JSON form that keeps every kind (bytes, dates and unsigned numbers are
    // tagged), for the defaults file and keyed archives. Objects are not kept (null).
    nlohmann::ordered_json toTaggedJSON() const;
    static NSValueBox fromTaggedJSON(const nlohmann::ordered_json& json);

private:
    std::variant<std::monostate, NSNull, bool, int64_t, uint64_t, double, std::string, NSData, NSDate, NSArray,
                 NSDictionary, std::shared_ptr<NSObject>>
        v_;
};

inline size_t NSDictionary::count() const { return entries_.size(); }
inline NSDictionary::Entries::const_iterator NSDictionary::begin() const { return entries_.begin(); }
inline NSDictionary::Entries::const_iterator NSDictionary::end() const { return entries_.end(); }

// Base64 without line breaks, for the bridges above.
std::string Base64Encode(const std::string& bytes);
// Decodes base64 (whitespace ignored); false for other characters or a bad length.
bool Base64Decode(const std::string& text, std::string* bytes);

#endif
