// NSBundle: the app's resources folder: info values, string tables per language and
// resources by name and type.
//
// The main bundle's folder is a setting (NSBundle_SetMainBundlePath; default the
// "Resources" folder beside the executable). Its info values are read from "Info.json"
// in it (a JSON object). String tables are "<language>.lproj/<table>.strings" in the
// platform's text form ("key" = "value"; with C escapes and comments); the language is
// the first of the preferred languages that has the table, then "en", then "Base".
//
// Thread safety: every function may be called from any thread.
#ifndef ZQE_PLATFORM_FOUNDATION_NSBUNDLE_H
#define ZQE_PLATFORM_FOUNDATION_NSBUNDLE_H

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSValueBox.h"

class NSBundle {
public:
    static NSBundle& mainBundle();
    explicit NSBundle(std::string path);

    const std::string& bundlePath() const { return path_; }
    const std::string& resourcePath() const { return path_; }
    // An info value ("CFBundleName", "CFBundleShortVersionString", "CFBundleVersion",
    // "CFBundleExecutable", "CFBundleGetInfoString", "CFBundleIdentifier", ...); nil when
    // absent.
    NSValueBox objectForInfoDictionaryKey(const std::string& key) const;
    NSDictionary infoDictionary() const;
    // Puts `value` over the info value of `key` for the life of this bundle object, as a
    // program's start-up setting does (Info.json itself is not written).
    void setInfoValue(const std::string& key, const NSValueBox& value);
    std::string bundleIdentifier() const { return objectForInfoDictionaryKey("CFBundleIdentifier").stringValue(); }

    // The string of `key` in `table` (empty: "Localizable"). Missing: `value` when it is
    // not empty, else the key itself.
    std::string localizedStringForKey_value_table(const std::string& key, const std::string& value,
                                                  const std::string& table) const;

    // The path of resource "<name>.<type>" (type may be empty, or be part of name) in
    // `directory` (relative to the bundle, may be empty), looked up first in the
    // localized folder of the language in use, then in the bundle itself. Empty when
    // absent. A name that would leave the bundle ("..", absolute) is never found.
    std::string pathForResource_ofType(const std::string& name, const std::string& type) const {
        return pathForResource_ofType_inDirectory(name, type, "");
    }
    std::string pathForResource_ofType_inDirectory(const std::string& name, const std::string& type,
                                                   const std::string& directory) const;
    // The languages the bundle has (".lproj" folders), sorted.
    std::vector<std::string> localizations() const;

    // Drops cached tables (after a change of preferred languages).
    void reload();

private:
    const std::map<std::string, std::string>& table(const std::string& name) const;  // REQUIRES: mutex_

    std::string path_;
    mutable std::mutex mutex_;
    mutable std::optional<NSDictionary> info_;
    mutable std::map<std::string, std::map<std::string, std::string>> tables_;
};

// The folder of the main bundle; empty restores the default. Meant for start-up and tests.
void NSBundle_SetMainBundlePath(const std::string& path);

// Parses the platform's ".strings" text ("key" = "value"; pairs, /* */ and // comments,
// escapes \" \\ \n \t \r \UXXXX). Pairs after a syntax error are dropped; *ok says
// whether the whole text was read.
std::map<std::string, std::string> NSBundle_ParseStringsTable(const std::string& text, bool* ok = nullptr);

// NSLocalizedString(key, comment) and the table form.
inline std::string NSLocalizedString(const std::string& key, const char* /*comment*/) {
    return NSBundle::mainBundle().localizedStringForKey_value_table(key, "", "");
}
inline std::string NSLocalizedStringFromTable(const std::string& key, const std::string& table, const char* /*comment*/) {
    return NSBundle::mainBundle().localizedStringForKey_value_table(key, "", table);
}

#endif
