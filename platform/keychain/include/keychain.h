// Keychain: the device's store of small secret items shared by the maker's apps,
// standing in for the mobile platform's keychain service on this system.
//
// Every item is a generic-password item kept in one access group. The apps that share
// an access group all see its items; an application may only touch the groups it is
// entitled to (its default group "<seed id>.<bundle id>" and the groups of its
// settings). Within a group an item is unique by its generic and account attributes
// (the platform keychain keys on service and account; the shared objects that live here
// keep their name in the generic attribute and their value in the service attribute, so
// two objects with equal values must not collide). Groups written when the key was the
// service stay readable and writable as they are.
//
// Items live under one root folder (a setting): the folder is the owner's alone
// (0700), each access group is one file in it (0600), replaced whole on every change.
// Processes sharing the folder are serialised by a file lock, threads of one process
// by a mutex as well, so every operation below is atomic with respect to every other,
// in this process or another. A folder or file that is not owned by this user, or that
// group or others may write to, is refused (KEYCHAIN_STATUS_UNSAFE_STORE): items such
// as the daemon configuration decide which servers the daemon trusts.
//
// The keychain never logs: its items are secrets, and its statuses say what failed.
// All functions are safe to call from several threads.
#ifndef ZQE_PLATFORM_KEYCHAIN_H
#define ZQE_PLATFORM_KEYCHAIN_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Statuses. Numbered as the platform keychain numbers them, so that code written for
// it (which tests for "item not found", for instance) reads the same here.
#define KEYCHAIN_STATUS_OK                    0
#define KEYCHAIN_STATUS_IO                  (-36)     // the store could not be read or written
#define KEYCHAIN_STATUS_PARAM               (-50)     // an argument is invalid
#define KEYCHAIN_STATUS_NOT_AVAILABLE       (-25291)  // no root folder can be found or made
#define KEYCHAIN_STATUS_UNSAFE_STORE        (-25293)  // folder or file not the user's alone
#define KEYCHAIN_STATUS_DUPLICATE_ITEM      (-25299)  // an item with that key exists already
#define KEYCHAIN_STATUS_ITEM_NOT_FOUND      (-25300)  // nothing matches the query
#define KEYCHAIN_STATUS_DECODE              (-26275)  // a group file is damaged
#define KEYCHAIN_STATUS_MISSING_ENTITLEMENT (-34018)  // the access group is not the application's

// When an item may be read. The stand-in keeps the value with the item and hands it
// back unchanged; the store itself has no locked state.
enum KeychainAccessibility : int32_t {
    KEYCHAIN_ACCESSIBLE_WHEN_UNLOCKED = 0,
    KEYCHAIN_ACCESSIBLE_AFTER_FIRST_UNLOCK = 1,
    KEYCHAIN_ACCESSIBLE_ALWAYS = 2,
};

// One generic-password item. Text attributes are byte strings: nothing is converted.
struct KeychainItem {
    std::string accessGroup;  // empty when adding: the application's default group
    std::string generic;      // the generic attribute
    std::string service;
    std::string account;
    std::string label;
    std::string description;
    std::string valueData;    // the item's secret data
    KeychainAccessibility accessibility = KEYCHAIN_ACCESSIBLE_WHEN_UNLOCKED;

    bool operator==(const KeychainItem&) const = default;
};

// What a search, update or delete matches: every attribute that is set must be equal;
// an unset one matches anything. An unset access group searches every group the
// application is entitled to, default group first, then the others in settings order.
struct KeychainQuery {
    std::optional<std::string> accessGroup;
    std::optional<std::string> generic;
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::optional<std::string> label;
    std::optional<std::string> description;
    std::optional<KeychainAccessibility> accessibility;
};

struct KeychainSettings {
    // Where the items are kept. Created (0700, parents as needed) on first use.
    // Default: $XDG_DATA_HOME/zqe/keychain, else $HOME/.local/share/zqe/keychain.
    std::string rootFolder;
    // The developer-account prefix of the application's access groups.
    // Default "TOBRIN0001".
    std::string bundleSeedId;
    // The application's bundle id; "<seed id>.<bundle id>" is its default access group.
    // Default "tobrin.photos".
    std::string bundleId;
    // The further access groups the application may use, in search order. Default: the
    // groups "<seed id>.qxtool" and "<seed id>.credentials" shared by the maker's apps,
    // and "<seed id>.com.norvel.cloud.Dev-Tool", where the maker's developer tools leave
    // their switches for the apps.
    std::vector<std::string> accessGroups;
};

// The default settings, read from the environment at the call.
KeychainSettings Keychain_DefaultSettings();

// Replaces the settings of this process; later operations use them. Nothing is touched
// on disk. Returns KEYCHAIN_STATUS_PARAM (settings unchanged) for an empty seed id or
// bundle id. Until the first call, the default settings apply.
int Keychain_Configure(const KeychainSettings& settings);

// The settings in force.
KeychainSettings Keychain_GetSettings();

// Adds `item`. An empty access group means the application's default group.
// KEYCHAIN_STATUS_DUPLICATE_ITEM when the group holds an item with the same generic
// and account; KEYCHAIN_STATUS_MISSING_ENTITLEMENT for a group the application may not
// use. On success stores the item as added (with its group filled in) in *added when
// `added` is non-null. On failure nothing changes.
int Keychain_Add(const KeychainItem& item, KeychainItem* added);

// Finds the first item matching `query` (groups in search order, items in the order
// they were added) and copies it into *result. KEYCHAIN_STATUS_ITEM_NOT_FOUND when none
// matches; *result is untouched on any failure. A query naming a group the application
// may not use gives KEYCHAIN_STATUS_MISSING_ENTITLEMENT.
int Keychain_CopyMatching(const KeychainQuery& query, KeychainItem* result);

// Replaces every item matching `query` by `replacement`, keeping each item's access
// group (`replacement.accessGroup` is ignored). KEYCHAIN_STATUS_ITEM_NOT_FOUND when none
// matches; KEYCHAIN_STATUS_DUPLICATE_ITEM, with nothing changed, when a replaced item
// would share its generic and account with another item of its group.
int Keychain_Update(const KeychainQuery& query, const KeychainItem& replacement);

// Deletes every item matching `query`. KEYCHAIN_STATUS_ITEM_NOT_FOUND when none matches.
int Keychain_Delete(const KeychainQuery& query);

// ---------------------------------------------------------------------------------------
// Test seams.

// How many times this process has written a group file since it started.
uint64_t Keychain_WriteCount();

// While `status` is not KEYCHAIN_STATUS_OK, every add, update and delete of this process
// fails with `status` after its checks and changes nothing; searches are unaffected.
// Lets tests see how callers take a refusal of the keychain.
void Keychain_SetWriteRefusal(int status);

// The file that holds the items of `group` under the root folder in force, for tests
// that inspect or damage it.
std::string Keychain_GroupFilePath(const std::string& group);

#endif
