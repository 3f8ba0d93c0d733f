/*
 * Finds an app's resources, Info.json values and localized strings below one folder. The main
 * bundle is built on first use, under a process-wide mutex, from the path set or else from the
 * executable's folder. Each bundle reads Info.json and its strings tables when first asked and
 * caches them under its own mutex until reload. Lookups try the preferred languages first, then
 * "en", then "Base".
 */
#include "foundation/NSBundle.h"

#include <unistd.h>

#include <algorithm>

#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "foundation/NSString.h"

namespace {

std::mutex& MainMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::string& MainPathSetting() {
    static auto* p = new std::string;
    return *p;
}
std::unique_ptr<NSBundle>& MainBundle() {
    static auto* b = new std::unique_ptr<NSBundle>;
    return *b;
}

std::string DefaultMainPath() {
    char buf[4096];
    // readlink adds no terminating NUL, so one byte is held back for it. An executable at
    // /opt/app/run gives /opt/app/Resources; when the link cannot be read, the path is relative to
    // the working directory.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "Resources";
    buf[n] = 0;
    return NSString::stringByAppendingPathComponent(NSString::stringByDeletingLastPathComponent(buf), "Resources");
}

bool SafeRelative(const std::string& p) {
    if (!p.empty() && p.front() == '/') return false;
    // Whole components are compared: "a/../b" is refused, while "a..b" passes.
    for (auto& c : NSString::componentsSeparatedByString(p, "/"))
        if (c == "..") return false;
    return true;
}


}  // namespace

void NSBundle_SetMainBundlePath(const std::string& path) {
    std::lock_guard lock(MainMutex());
    // An empty path selects the default again when the next mainBundle call builds the bundle.
    MainPathSetting() = path;
    MainBundle().reset();
}

NSBundle& NSBundle::mainBundle() {
    std::lock_guard lock(MainMutex());
    if (!MainBundle()) {
        // Retired bundles stay alive: callers may hold references.
        MainBundle() = std::make_unique<NSBundle>(MainPathSetting().empty() ? DefaultMainPath() : MainPathSetting());
        static auto* all = new std::vector<NSBundle*>;
        all->push_back(MainBundle().get());
    }
    NSBundle& b = *MainBundle();
    return b;
}

NSBundle::NSBundle(std::string path) : path_(std::move(path)) {}

NSDictionary NSBundle::infoDictionary() const {
    std::lock_guard lock(mutex_);
    // A missing file, or one whose top level is not a dictionary, is cached as an empty
    // dictionary, so the disk is not tried again before reload.
    if (!info_) {
        auto bytes = NSData_dataWithContentsOfFile(path_ + "/Info.json");
        NSValueBox v = bytes ? NSValueBox::JSONObjectWithData(*bytes) : NSValueBox();
        info_ = v.dictionary() ? *v.dictionary() : NSDictionary();
    }
    return *info_;
}

NSValueBox NSBundle::objectForInfoDictionaryKey(const std::string& key) const { return infoDictionary()[key]; }

void NSBundle::setInfoValue(const std::string& key, const NSValueBox& value) {
    // Must also come before the lock below, because infoDictionary takes mutex_ itself.
    infoDictionary();  // read Info.json first: the value stands over it
    std::lock_guard lock(mutex_);
    info_->setObject_forKey(value, key);
}

std::vector<std::string> NSBundle::localizations() const {
    std::vector<std::string> out;
    auto names = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(path_, nullptr);
    if (!names) return out;
    for (auto& n : *names)
        if (NSString::hasSuffix(n, ".lproj")) out.push_back(NSString::stringByDeletingPathExtension(n));
    return out;
}

// The caller must hold mutex_, and keep it while using the returned reference, which points into
// the cache that reload clears. The first language whose file can be read supplies the whole
// table: a key missing there is not looked up in the next language. When no file is found, an
// empty table is cached.
const std::map<std::string, std::string>& NSBundle::table(const std::string& name) const {
    auto it = tables_.find(name);
    if (it != tables_.end()) return it->second;
    std::vector<std::string> languages = NSLocale::preferredLanguages();
    languages.push_back("en");
    languages.push_back("Base");
    std::map<std::string, std::string> strings;
    for (auto& lang : languages) {
        auto bytes = NSData_dataWithContentsOfFile(path_ + "/" + lang + ".lproj/" + name + ".strings");
        if (bytes) {
            strings = NSBundle_ParseStringsTable(*bytes);
            break;
        }
    }
    return tables_.emplace(name, std::move(strings)).first->second;
}

std::string NSBundle::localizedStringForKey_value_table(const std::string& key, const std::string& value,
                                                        const std::string& tableName) const {
    std::lock_guard lock(mutex_);
    const auto& t = table(tableName.empty() ? "Localizable" : tableName);
    auto it = t.find(key);
    if (it != t.end()) return it->second;
    // An untranslated key with no fallback value shows as the key itself.
    return value.empty() ? key : value;
}

std::string NSBundle::pathForResource_ofType_inDirectory(const std::string& name, const std::string& type,
                                                         const std::string& directory) const {
    std::string file = type.empty() ? name : name + "." + type;
    // Both parts are checked, so that a lookup cannot name a path above the bundle's folder. An
    // empty result stands for refused as well as for not found.
    if (file.empty() || !SafeRelative(file) || !SafeRelative(directory)) return "";
    std::vector<std::string> folders;
    for (auto& lang : NSLocale::preferredLanguages()) folders.push_back(lang + ".lproj");
    folders.push_back("en.lproj");
    folders.push_back("Base.lproj");
    // The unlocalized file comes last. With "de" preferred, logo.png in img is sought as
    // img/de.lproj/logo.png, img/en.lproj/logo.png, img/Base.lproj/logo.png and then img/logo.png.
    folders.push_back("");
    auto& fm = NSFileManager::defaultManager();
    for (auto& f : folders) {
        std::string p = NSString::stringByAppendingPathComponent(
            NSString::stringByAppendingPathComponent(NSString::stringByAppendingPathComponent(path_, directory), f), file);
        if (f.empty()) {
            p = NSString::stringByAppendingPathComponent(NSString::stringByAppendingPathComponent(path_, directory), file);
        }
        if (fm.fileExistsAtPath(p)) return p;
    }
    return "";
}

void NSBundle::reload() {
    std::lock_guard lock(mutex_);
    // Values given through setInfoValue are dropped too, since they live only in info_.
    tables_.clear();
    info_.reset();
}

// Reads entries of the form "key" = "value"; with comments and white space allowed between the
// parts. Reading stops at the first malformed entry: the pairs before it are still returned, and
// *ok, when asked for, becomes false. A key that occurs twice keeps its last value.
std::map<std::string, std::string> NSBundle_ParseStringsTable(const std::string& text, bool* ok) {
    std::map<std::string, std::string> out;
    size_t i = 0;
    const size_t n = text.size();
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    auto skip = [&] {
        for (;;) {
            while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            if (i + 1 < n && text[i] == '/' && text[i + 1] == '*') {
                size_t e = text.find("*/", i + 2);
                i = e == std::string::npos ? n : e + 2;
            } else if (i + 1 < n && text[i] == '/' && text[i + 1] == '/') {
                size_t e = text.find('\n', i);
                i = e == std::string::npos ? n : e + 1;
            } else {
                return;
            }
        }
    };
    auto quoted = [&](std::string* s) -> bool {
        if (i >= n || text[i] != '"') return false;
        ++i;
        // \u escapes are UTF-16 units: a run of them is converted as one, so that a
        // surrogate pair becomes the one character it stands for.
        std::u16string units;
        auto flush = [&] {
            if (units.empty()) return;
            *s += NSString::fromUTF16(units);
            units.clear();
        };
        while (i < n && text[i] != '"') {
            char c = text[i++];
            if (c != '\\') {
                flush();
                *s += c;
                continue;
            }
            if (i >= n) return false;
            char e = text[i++];
            if (e != 'u' && e != 'U') flush();
            switch (e) {
                case 'n': *s += '\n'; break;
                case 't': *s += '\t'; break;
                case 'r': *s += '\r'; break;
                case 'U':
                case 'u': {
                    if (i + 4 > n) return false;
                    units += static_cast<char16_t>(std::strtoul(text.substr(i, 4).c_str(), nullptr, 16));
                    i += 4;
                    break;
                }
                // Covers the escaped quote and backslash: the character stands for itself.
                default: *s += e; break;
            }
        }
        if (i >= n) return false;
        flush();
        ++i;
        return true;
    };
    bool good = true;
    for (;;) {
        skip();
        if (i >= n) break;
        std::string key, value;
        if (!quoted(&key)) { good = false; break; }
        skip();
        if (i >= n || text[i] != '=') { good = false; break; }
        ++i;
        skip();
        if (!quoted(&value)) { good = false; break; }
        skip();
        if (i >= n || text[i] != ';') { good = false; break; }
        ++i;
        out[key] = value;
    }
    if (ok) *ok = good;
    return out;
}
