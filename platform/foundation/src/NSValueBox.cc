/*
 * Implements a box that holds one value of a closed set of kinds, the dictionary and date types
 * that go with it, and Base64. Accessors convert between kinds and fall back to zero, empty or nil
 * instead of failing, so callers can read outside data without testing each step. Two JSON forms
 * exist: the plain one loses the difference between some kinds, and the tagged one keeps it for
 * storage. Recursive readers carry a depth and stop at a fixed limit. Lookups return references,
 * with one shared nil value standing in for what is absent.
 */
#include "foundation/NSValueBox.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dispatch/clock.h"

using nlohmann::ordered_json;

namespace {
// Functions that return a reference need something that outlives the call when there is no entry;
// they all hand out this one.
const NSValueBox kNil;

// Leading whitespace, then an optional sign and digits, as the platform's intValue reads.
int64_t LeadingInteger(const std::string& s) {
    const char* p = s.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(p, &end, 10);
    if (errno == ERANGE) return v;  // saturated, as the platform does
    return end == p ? 0 : v;
}

// Reads as much of the text as forms a number, so "3.5kg" gives 3.5. Text without a number and
// "nan" both give 0.
double LeadingDouble(const std::string& s) {
    const char* p = s.c_str();
    char* end = nullptr;
    double v = std::strtod(p, &end);
    return end == p || std::isnan(v) ? 0.0 : v;
}

// Gives the shortest text that keeps the value: 0.1 prints as "0.1", not as the 17 digits of its
// stored form.
std::string NumberText(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // Whole numbers take this way because "%g" would choose an exponent: 100000 would come out as
    // "1e+05". Below 1e15 a double holds integers exactly, so no digit is made up.
    if (d == std::floor(d) && std::fabs(d) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", d);
        return buf;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    // The shortest text that reads back as the same double.
    for (int prec = 1; prec <= 17; ++prec) {
        char shorter[40];
        std::snprintf(shorter, sizeof shorter, "%.*g", prec, d);
        if (std::strtod(shorter, nullptr) == d) return shorter;
    }
    return buf;
}

// Decides whether description puts quotes round a string. Bytes from 0x80 up belong to characters
// outside ASCII and do not call for quotes by themselves.
bool NeedsQuotes(const std::string& s) {
    if (s.empty()) return true;
    for (unsigned char c : s) {
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '/' || c >= 0x80)) return true;
    }
    return false;
}

// The position of a character is its 6-bit value; decoding finds it by searching this same table.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

// Takes three bytes as 24 bits and writes them as four 6-bit characters, padding the last group
// with "=". "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
std::string Base64Encode(const std::string& in) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 = 2 groups, so 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += kB64[n >> 18];
        out += kB64[(n >> 12) & 63];
        out += kB64[(n >> 6) & 63];
        out += kB64[n & 63];
    }
    // One byte left over gives two characters and "==": "M" is 77, whose top six bits are 19 and
    // whose low two bits, moved up by four, are 16, so "TQ==".
    if (i + 1 == in.size()) {
        uint32_t n = uint8_t(in[i]) << 16;
        out += kB64[n >> 18];
        out += kB64[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += kB64[n >> 18];
        out += kB64[(n >> 12) & 63];
        out += kB64[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Skips white space and rejects any other foreign character, data after padding, or a wrong total
// length. The output is written only on success, so on false the caller's string keeps its
// content.
bool Base64Decode(const std::string& text, std::string* bytes) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0, chars = 0;
    for (unsigned char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            ++pad;
            ++chars;
            continue;
        }
        if (pad) return false;
        const char* p = std::strchr(kB64, c);
        // The test for zero is needed because strchr would find the table's terminating NUL and
        // give it the value 64.
        if (!p || c == 0) return false;
        acc = (acc << 6) | uint32_t(p - kB64);
        bits += 6;
        ++chars;
        // Collects six bits per character and gives out a byte once eight are there. For "TQ==",
        // 19 and 16 make 1232 with 12 bits; shifting off the spare 4 gives 77, "M". Bits shifted
        // out at the top of acc were already written, so its overflow does no harm.
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    // Padding counts towards the length, so text whose "=" signs were left off is refused.
    if (chars % 4 != 0 || pad > 2) return false;
    *bytes = std::move(out);
    return true;
}

// ---------------------------------------------------------------------------------------

NSDictionary::NSDictionary(std::initializer_list<std::pair<std::string, NSValueBox>> entries) {
    // Goes through the setter, so a repeated key keeps its last value and nil entries are left
    // out.
    for (auto& [k, v] : entries) setObject_forKey(v, k);
}

// Searches the entries one by one, so the cost grows with the size. The reference points into this
// dictionary; copy the value before setting or removing keys.
const NSValueBox& NSDictionary::objectForKey(const std::string& key) const {
    for (auto& [k, v] : entries_)
        if (k == key) return v;
    return kNil;
}

// Nil is never stored: setting it removes the key. That is why a nil result from objectForKey can
// stand for "absent". A new value for a known key keeps the key's place in the order.
void NSDictionary::setObject_forKey(NSValueBox value, const std::string& key) {
    if (value.isNil()) {
        removeObjectForKey(key);
        return;
    }
    for (auto& [k, v] : entries_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(key, std::move(value));
}

void NSDictionary::removeObjectForKey(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            entries_.erase(it);
            return;
        }
    }
}

bool NSDictionary::contains(const std::string& key) const { return !objectForKey(key).isNil(); }

std::vector<std::string> NSDictionary::allKeys() const {
    std::vector<std::string> keys;
    for (auto& e : entries_) keys.push_back(e.first);
    return keys;
}

// Order does not matter. Counts are equal and keys are unique, so finding each entry of one side
// in the other is enough; a missing key reads as nil, which no stored value equals.
bool NSDictionary::operator==(const NSDictionary& o) const {
    if (count() != o.count()) return false;
    for (auto& [k, v] : entries_)
        if (o.objectForKey(k) != v) return false;
    return true;
}

// ---------------------------------------------------------------------------------------

bool NSValueBox::isNumber() const {
    auto k = kind();
    return k == Kind::boolean || k == Kind::integer || k == Kind::unsignedInteger || k == Kind::real;
}

// Numbers are true unless zero. Other kinds than numbers and strings are false.
bool NSValueBox::boolValue() const {
    switch (kind()) {
        case Kind::boolean: return std::get<bool>(v_);
        case Kind::integer: return std::get<int64_t>(v_) != 0;
        case Kind::unsignedInteger: return std::get<uint64_t>(v_) != 0;
        case Kind::real: return std::get<double>(v_) != 0;
        case Kind::string: {
            const std::string& s = std::get<std::string>(v_);
            // Skips white space, signs and zeros, then judges the first character left: "007" is
            // true through its 7, "yes" and "True" are true, while "0", "no" and "" are false.
            size_t i = s.find_first_not_of(" \t\n\r+-0");
            if (i == std::string::npos) return false;
            char c = s[i];
            return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
        }
        default: return false;
    }
}

// An unsigned value above the int64 maximum comes back negative from the cast; intValue and the
// comparison check the kind because of this.
int64_t NSValueBox::longLongValue() const {
    switch (kind()) {
        case Kind::boolean: return std::get<bool>(v_) ? 1 : 0;
        case Kind::integer: return std::get<int64_t>(v_);
        case Kind::unsignedInteger: return static_cast<int64_t>(std::get<uint64_t>(v_));
        case Kind::real: {
            double d = std::get<double>(v_);
            if (std::isnan(d)) return 0;
            // Converting a double outside the int64 range is undefined in C++. The limit lies a
            // little below 2^63, about 9.223e18, so whatever reaches the cast fits.
            if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
            if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
            return static_cast<int64_t>(d);
        }
        case Kind::string: return LeadingInteger(std::get<std::string>(v_));
        default: return 0;
    }
}

int NSValueBox::intValue() const {
    // Saturated, never wrapped: 2^32 read as 0 would turn an outside value into another.
    if (kind() == Kind::unsignedInteger &&
        std::get<uint64_t>(v_) > static_cast<uint64_t>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    const int64_t v = longLongValue();
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// For callers that must not take a near miss: gives a value only if the box holds a whole number
// within int. 3.0 and " 42 " pass; 3.5, "42px", booleans and out-of-range numbers give nullopt
// where intValue would round or clamp.
std::optional<int> NSValueBox::exactIntValue() const {
    int64_t v = 0;
    switch (kind()) {
        case Kind::integer: v = std::get<int64_t>(v_); break;
        case Kind::unsignedInteger: {
            const uint64_t u = std::get<uint64_t>(v_);
            if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
            v = static_cast<int64_t>(u);
            break;
        }
        case Kind::real: {
            const double d = std::get<double>(v_);
            // Written as a negated range test so that NaN, for which both comparisons are false,
            // is refused too. It also has to precede the cast, which needs a value in range.
            if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max()) || d != std::floor(d))
                return std::nullopt;
            v = static_cast<int64_t>(d);
            break;
        }
        case Kind::string: {
            const std::string& text = std::get<std::string>(v_);
            const char* p = text.c_str();
            while (*p == ' ' || *p == '\t') ++p;
            errno = 0;
            char* end = nullptr;
            const long long parsed = std::strtoll(p, &end, 10);
            if (end == p || errno == ERANGE) return std::nullopt;
            while (*end == ' ' || *end == '\t') ++end;
            // Only blanks and tabs may follow the digits; anything else means the text was not
            // just a number.
            if (*end != '\0') return std::nullopt;
            v = parsed;
            break;
        }
        default: return std::nullopt;
    }
    if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return std::nullopt;
    return static_cast<int>(v);
}

// Strings are parsed as unsigned, so "18446744073709551615" keeps its value instead of stopping at
// the int64 maximum. Negative integers wrap: -1 becomes 2^64 - 1.
uint64_t NSValueBox::unsignedLongLongValue() const {
    if (kind() == Kind::unsignedInteger) return std::get<uint64_t>(v_);
    if (kind() == Kind::string) {
        const std::string& s = std::get<std::string>(v_);
        return std::strtoull(s.c_str(), nullptr, 10);
    }
    return static_cast<uint64_t>(longLongValue());
}

double NSValueBox::doubleValue() const {
    switch (kind()) {
        case Kind::boolean: return std::get<bool>(v_) ? 1 : 0;
        case Kind::integer: return static_cast<double>(std::get<int64_t>(v_));
        case Kind::unsignedInteger: return static_cast<double>(std::get<uint64_t>(v_));
        case Kind::real: return std::get<double>(v_);
        case Kind::string: return LeadingDouble(std::get<std::string>(v_));
        default: return 0;
    }
}

// Booleans give "1" and "0", not words. Kinds that are neither string nor number give "".
std::string NSValueBox::stringValue() const {
    switch (kind()) {
        case Kind::string: return std::get<std::string>(v_);
        case Kind::boolean: return std::get<bool>(v_) ? "1" : "0";
        case Kind::integer: return std::to_string(std::get<int64_t>(v_));
        case Kind::unsignedInteger: return std::to_string(std::get<uint64_t>(v_));
        case Kind::real: return NumberText(std::get<double>(v_));
        default: return "";
    }
}

std::shared_ptr<NSObject> NSValueBox::object() const {
    auto p = std::get_if<std::shared_ptr<NSObject>>(&v_);
    return p ? *p : nullptr;
}

// A wrong kind or a missing key gives the shared nil, so lookups can be chained through nested
// data, as in box["a"]["b"], without checking each level.
const NSValueBox& NSValueBox::operator[](const std::string& key) const {
    auto d = dictionary();
    return d ? d->objectForKey(key) : kNil;
}

const NSValueBox& NSValueBox::operator[](size_t index) const {
    auto a = array();
    return a && index < a->size() ? (*a)[index] : kNil;
}

size_t NSValueBox::count() const {
    if (auto a = array()) return a->size();
    if (auto d = dictionary()) return d->count();
    return 0;
}

// Numbers compare by value, so true, 1 and 1.0 are equal. Other kinds must match in kind and
// content; objects are equal only if both boxes point to the same one.
bool NSValueBox::operator==(const NSValueBox& o) const {
    if (isNumber() && o.isNumber()) {
        // NSNumber compares by value across its kinds.
        if (kind() == Kind::real || o.kind() == Kind::real) return doubleValue() == o.doubleValue();
        if (kind() == Kind::unsignedInteger || o.kind() == Kind::unsignedInteger) {
            // A negative signed number never equals an unsigned one. Without these tests -1 would
            // wrap to 2^64 - 1 and match it.
            if (longLongValue() < 0 && kind() != Kind::unsignedInteger) return false;
            if (o.longLongValue() < 0 && o.kind() != Kind::unsignedInteger) return false;
            return unsignedLongLongValue() == o.unsignedLongLongValue();
        }
        return longLongValue() == o.longLongValue();
    }
    return v_ == o.v_;
}

// Text for people and logs in the style of Foundation's own descriptions. It is not meant to be
// parsed back; the JSON forms serve for that.
std::string NSValueBox::description() const {
    switch (kind()) {
        case Kind::nil: return "(null)";
        case Kind::null: return "<null>";
        case Kind::data: {
            static const char hex[] = "0123456789abcdef";
            std::string out = "<";
            const std::string& b = data()->bytes;
            for (size_t i = 0; i < b.size(); ++i) {
                // A blank after each four bytes: the bytes 1 to 5 print as "<01020304 05>".
                if (i && i % 4 == 0) out += ' ';
                out += hex[uint8_t(b[i]) >> 4];
                out += hex[uint8_t(b[i]) & 15];
            }
            return out + ">";
        }
        case Kind::date: {
            // floor rather than a plain cast, which rounds towards zero: half a second before 1970
            // must show as 23:59:59 on the last day of 1969. gmtime_r gives UTC, so the fixed
            // +0000 is right.
            auto secs = static_cast<time_t>(std::floor(date()->timeIntervalSince1970()));
            struct tm tm;
            gmtime_r(&secs, &tm);
            char buf[64];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
            return buf;
        }
        case Kind::array: {
            std::string out = "(\n";
            const NSArray& a = *array();
            for (size_t i = 0; i < a.size(); ++i) {
                std::string item = a[i].description();
                // Only strings are quoted; the text of a nested array or dictionary goes in as it
                // is.
                if (a[i].isString() && NeedsQuotes(item)) item = "\"" + item + "\"";
                out += "    " + item + (i + 1 < a.size() ? ",\n" : "\n");
            }
            return out + ")";
        }
        case Kind::dictionary: {
            std::string out = "{\n";
            for (auto& [k, v] : *dictionary()) {
                std::string item = v.description();
                if (v.isString() && NeedsQuotes(item)) item = "\"" + item + "\"";
                out += "    " + (NeedsQuotes(k) ? "\"" + k + "\"" : k) + " = " + item + ";\n";
            }
            return out + "}";
        }
        case Kind::object: return "<NSObject>";
        default: return stringValue();
    }
}

namespace {

// Nesting deeper than this is refused (read as nil) rather than followed down the stack:
// the bridges read text from peers and files, and no value of ours comes near it.
constexpr int kMaxJSONDepth = 256;

// A JSON null becomes NSNull, a real value that stays in its dictionary. Content beyond the depth
// limit becomes nil, so there the key disappears.
NSValueBox FromJSON(const ordered_json& j, int depth) {
    if (depth > kMaxJSONDepth) return {};
    switch (j.type()) {
        case ordered_json::value_t::null: return NSNull{};
        case ordered_json::value_t::boolean: return j.get<bool>();
        case ordered_json::value_t::number_integer: return j.get<int64_t>();
        case ordered_json::value_t::number_unsigned: {
            uint64_t u = j.get<uint64_t>();
            // The parser reports non-negative integers as unsigned. Those that fit become int64,
            // so 5 and -5 have the same kind and only numbers above the int64 maximum stay
            // unsigned.
            if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
            return u;
        }
        case ordered_json::value_t::number_float: return j.get<double>();
        case ordered_json::value_t::string: return j.get<std::string>();
        case ordered_json::value_t::array: {
            NSArray a;
            for (auto& e : j) a.push_back(FromJSON(e, depth + 1));
            return a;
        }
        case ordered_json::value_t::object: {
            NSDictionary d;
            for (auto it = j.begin(); it != j.end(); ++it) d.setObject_forKey(FromJSON(it.value(), depth + 1), it.key());
            return d;
        }
        default: return {};
    }
}

// Reads the tagged form. An object whose "$t" is a string is a tagged value; one without it, or
// with a "$t" of another type, is a plain dictionary. An unknown tag, a missing "v" or a "v" of
// the wrong type gives nil.
NSValueBox FromTaggedJSON(const ordered_json& j, int depth) {
    if (depth > kMaxJSONDepth) return {};
    if (j.is_array()) {
        NSArray a;
        for (auto& e : j) a.push_back(FromTaggedJSON(e, depth + 1));
        return a;
    }
    if (j.is_object()) {
        auto t = j.find("$t");
        if (t != j.end() && t->is_string()) {
            const std::string tag = t->get<std::string>();
            auto v = j.find("v");
            if (tag == "nil") return {};
            if (v == j.end()) return {};
            if (tag == "u64" && v->is_string()) return static_cast<uint64_t>(std::strtoull(v->get<std::string>().c_str(), nullptr, 10));
            if (tag == "data" && v->is_string()) {
                std::string bytes;
                if (!Base64Decode(v->get<std::string>(), &bytes)) return {};
                return NSData{bytes};
            }
            if (tag == "date" && v->is_number()) return NSDate::dateWithTimeIntervalSinceReferenceDate(v->get<double>());
            if (tag == "dict" && v->is_object()) {
                NSDictionary d;
                for (auto it = v->begin(); it != v->end(); ++it) d.setObject_forKey(FromTaggedJSON(it.value(), depth + 1), it.key());
                return d;
            }
            return {};
        }
        NSDictionary d;
        for (auto it = j.begin(); it != j.end(); ++it) d.setObject_forKey(FromTaggedJSON(it.value(), depth + 1), it.key());
        return d;
    }
    // Only values that are neither array nor object get here, and they look the same in both
    // forms.
    return FromJSON(j, depth);
}

// True when `j` nests no deeper than `depth` levels.
bool WithinDepth(const ordered_json& j, int depth) {
    if (!j.is_structured()) return true;
    // Stops before going into a container beyond the limit, so its own recursion is bounded as
    // well. With depth 1, [] and [1] pass and [[]] does not.
    if (depth <= 0) return false;
    for (auto& e : j) {
        if (!WithinDepth(e, depth - 1)) return false;
    }
    return true;
}

}  // namespace

NSValueBox NSValueBox::fromJSON(const ordered_json& j) { return FromJSON(j, 0); }

// One-way for some kinds: data becomes Base64 text and a date becomes seconds since 1970, and both
// read back as a plain string or number. Nil and objects become null.
ordered_json NSValueBox::toJSON() const {
    switch (kind()) {
        case Kind::nil:
        case Kind::null:
        case Kind::object: return nullptr;
        case Kind::boolean: return std::get<bool>(v_);
        case Kind::integer: return std::get<int64_t>(v_);
        case Kind::unsignedInteger: return std::get<uint64_t>(v_);
        case Kind::real: return std::get<double>(v_);
        case Kind::string: return std::get<std::string>(v_);
        case Kind::data: return Base64Encode(data()->bytes);
        case Kind::date: return date()->timeIntervalSince1970();
        case Kind::array: {
            ordered_json a = ordered_json::array();
            for (auto& e : *array()) a.push_back(e.toJSON());
            return a;
        }
        case Kind::dictionary: {
            ordered_json o = ordered_json::object();
            for (auto& [k, v] : *dictionary()) o[k] = v.toJSON();
            return o;
        }
    }
    return nullptr;
}

NSValueBox NSValueBox::JSONObjectWithData(const std::string& text, bool* ok) {
    ordered_json j = ordered_json::parse(text, nullptr, false);
    // Refuses text that is nested too deep as a whole, where fromJSON alone would return it with
    // the deep parts missing. ok tells a failure from a good result.
    if (j.is_discarded() || !WithinDepth(j, kMaxJSONDepth)) {
        if (ok) *ok = false;
        return {};
    }
    if (ok) *ok = true;
    return fromJSON(j);
}

// The tagged form: JSON values for the kinds JSON has; {"$t": tag, "v": ...} for the rest,
// and for dictionaries that happen to have a "$t" key.
ordered_json NSValueBox::toTaggedJSON() const {
    switch (kind()) {
        case Kind::nil:
        case Kind::object: return ordered_json{{"$t", "nil"}};
        // The tag keeps the kind, since a small unsigned number written plainly would read back as
        // a signed integer. The digits are stored as text and parsed with strtoull, so the full 64
        // bits survive.
        case Kind::unsignedInteger: return ordered_json{{"$t", "u64"}, {"v", std::to_string(std::get<uint64_t>(v_))}};
        case Kind::data: return ordered_json{{"$t", "data"}, {"v", Base64Encode(data()->bytes)}};
        // Uses the reference date on which NSDate is based, so no offset is added and taken off
        // again, unlike in toJSON.
        case Kind::date: return ordered_json{{"$t", "date"}, {"v", date()->timeIntervalSinceReferenceDate()}};
        case Kind::array: {
            ordered_json a = ordered_json::array();
            for (auto& e : *array()) a.push_back(e.toTaggedJSON());
            return a;
        }
        case Kind::dictionary: {
            ordered_json o = ordered_json::object();
            for (auto& [k, v] : *dictionary()) o[k] = v.toTaggedJSON();
            // Left as it is, such a dictionary would be read as a tagged value. Inside the "dict"
            // wrapper its keys are taken as plain data.
            if (o.contains("$t")) return ordered_json{{"$t", "dict"}, {"v", o}};
            return o;
        }
        default: return toJSON();
    }
}

NSValueBox NSValueBox::fromTaggedJSON(const ordered_json& j) { return FromTaggedJSON(j, 0); }

// ---------------------------------------------------------------------------------------
// NSDate

NSDate NSDate::date() {
    auto wall = Clock::wallNow().time_since_epoch();
    double since1970 = std::chrono::duration<double>(wall).count();
    return NSDate(since1970 - NSTimeIntervalSince1970);
}
NSDate NSDate::dateWithTimeIntervalSinceNow(NSTimeInterval s) { return NSDate(date().t_ + s); }
NSDate NSDate::dateWithTimeIntervalSince1970(NSTimeInterval s) { return NSDate(s - NSTimeIntervalSince1970); }
NSDate NSDate::dateWithTimeIntervalSinceReferenceDate(NSTimeInterval s) { return NSDate(s); }
NSDate NSDate::distantFuture() { return NSDate(63113904000.0); }
NSDate NSDate::distantPast() { return NSDate(-63114076800.0); }
// Positive for dates in the future and negative for past ones. The clock is read on each call, so
// two calls on the same date differ.
NSTimeInterval NSDate::timeIntervalSinceNow() const { return t_ - date().t_; }
