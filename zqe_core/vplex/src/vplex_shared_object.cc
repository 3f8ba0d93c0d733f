/*
 * Stores named objects in keychain access groups, one group for each namespace. An operation takes
 * the mutex, builds a wrapper for the group, checks its arguments and lets the wrapper do the
 * keychain work, turning its status into a VPL code. The getters hand out plain pointers whose
 * memory sits in a per-thread pool; a SharedObjectResultScope around the calls wipes and frees
 * what was handed out within it. Callers must copy what they need before that scope ends.
 */
#include "vplex_shared_object.h"

#include <openssl/crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpl_error.h"
#include "vpl_th.h"
#include "vplex_shared_object_keychain.h"
#include "vplex_trace.h"

namespace {

constexpr const char* kConfigNamespace = "qxtool";
constexpr const char* kCredentialsNamespace = "credentials";

// Held for the whole of each operation, from program start.
VPLMutex__t s_sharedObjectMutex = VPLMUTEX_INIT;

// What the getters gave out on this thread, newest last. Each value has its own heap
// block, so handing out more never moves what was given before.
class ResultPool {
public:
    ~ResultPool() { ReleaseTo(0); }

    // The reference stays valid until ReleaseTo drops the entry. Strings stored directly in the
    // vector would not do: a short string keeps its characters inside the object, and these would
    // move when the vector grows.
    const std::string& Hold(std::string value) {
        held_.push_back(std::make_unique<std::string>(std::move(value)));
        return *held_.back();
    }
    size_t Mark() const { return held_.size(); }
    // Drops the newest entries first until `mark` remain: with 5 held and a mark of 2, three are
    // wiped and freed. Nested scopes therefore leave the results of the outer one alone.
    void ReleaseTo(size_t mark) {
        while (held_.size() > mark) {
            std::string& s = *held_.back();
            if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
            held_.pop_back();
        }
    }

private:
    std::vector<std::unique_ptr<std::string>> held_;
};

// One pool for each thread, so using it needs no lock. Its destructor wipes what is left when the
// thread ends.
ResultPool& ThreadPool() {
    thread_local ResultPool pool;
    return pool;
}

// An empty text passes. A null char pointer must be ruled out first, since building the
// string_view reads it.
bool IsAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Steps common to the five operations: the wrapper of the namespace's access group.
int MakeWrapper(const char* location, std::unique_ptr<KeychainItemWrapper>* wrapper) {
    if (location == nullptr) return VPL_ERR_INVALID;
    std::optional<std::string> seed = SystemInfo::bundleSeedID();
    if (!seed) return VPL_ERR_NOT_INIT;
    *wrapper = std::make_unique<KeychainItemWrapper>(*seed + "." + location);
    return VPL_OK;
}

void TraceStatus(int status, const char* location, const char* name) {
    VPLTRACE_LOG_ERR(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_SHARED_OBJECT,
                     "failed with OS status: %ld location: %s object: %s", static_cast<long>(status), location,
                     name);
}

// REQUIRES: the shared-object mutex held; `name` and the wrapper checked.
int SetValue(KeychainItemWrapper& wrapper, const char* location, const char* name,
             const std::optional<std::string>& value) {
    int status = KEYCHAIN_STATUS_OK;
    if (!wrapper.setObject(value, name, &status)) {
        // A failure with an OK status means there was no value to store, so there is no OS status
        // to trace.
        if (status != KEYCHAIN_STATUS_OK) TraceStatus(status, location, name);
        return VPL_ERR_ACCESS;
    }
    return VPL_OK;
}

// The value of an object, or null (traced unless simply absent).
// REQUIRES: the shared-object mutex held.
std::optional<std::string> GetValue(const char* location, const char* name) {
    std::unique_ptr<KeychainItemWrapper> wrapper;
    if (MakeWrapper(location, &wrapper) != VPL_OK) return std::nullopt;
    if (name == nullptr || !IsAscii(name)) return std::nullopt;
    int status = KEYCHAIN_STATUS_OK;
    std::optional<std::string> value = wrapper->getObjectWithIdentifier(name, &status);
    if (!value && status != KEYCHAIN_STATUS_OK && status != KEYCHAIN_STATUS_ITEM_NOT_FOUND) {
        TraceStatus(status, location, name);
    }
    return value;
}

}  // namespace

// Must be destroyed on the thread that made it, because the mark counts entries in that thread's
// pool.
SharedObjectResultScope::SharedObjectResultScope() : mark_(ThreadPool().Mark()) {}

SharedObjectResultScope::~SharedObjectResultScope() { ThreadPool().ReleaseTo(mark_); }

extern "C" {

const char* VPLSharedObject_ConfigNamespace(void) { return kConfigNamespace; }

const char* VPLSharedObject_CredentialsNamespace(void) { return kCredentialsNamespace; }

int VPLSharedObject_AddData(const char* location, const char* name, const void* data, size_t length) {
    MutexAutoLock lock(&s_sharedObjectMutex);
    std::unique_ptr<KeychainItemWrapper> wrapper;
    int rc = MakeWrapper(location, &wrapper);
    if (rc != VPL_OK) return rc;
    // Null data is refused even with length 0; an empty object needs a non-null pointer.
    if (name == nullptr || data == nullptr || !IsAscii(name)) return VPL_ERR_INVALID;
    return SetValue(*wrapper, location, name, std::string(static_cast<const char*>(data), length));
}

int VPLSharedObject_AddString(const char* location, const char* name, const char* value) {
    MutexAutoLock lock(&s_sharedObjectMutex);
    std::unique_ptr<KeychainItemWrapper> wrapper;
    int rc = MakeWrapper(location, &wrapper);
    if (rc != VPL_OK) return rc;
    if (name == nullptr || value == nullptr || !IsAscii(name)) return VPL_ERR_INVALID;
    // A text that has no ASCII form gives no value at all, which the keychain item
    // refuses before asking the keychain.
    std::optional<std::string> text;
    // With no value SetValue returns VPL_ERR_ACCESS, and an object already stored under this name
    // keeps its old text.
    if (IsAscii(value)) text = value;
    return SetValue(*wrapper, location, name, text);
}

// Deleting an object that does not exist returns VPL_OK, since the wrapper counts it as deleted.
int VPLSharedObject_DeleteObject(const char* location, const char* name) {
    MutexAutoLock lock(&s_sharedObjectMutex);
    std::unique_ptr<KeychainItemWrapper> wrapper;
    int rc = MakeWrapper(location, &wrapper);
    if (rc != VPL_OK) return rc;
    if (name == nullptr || !IsAscii(name)) return VPL_ERR_INVALID;
    int status = KEYCHAIN_STATUS_OK;
    if (!wrapper->resetKeychainItem(name, &status)) {
        if (status != KEYCHAIN_STATUS_OK) TraceStatus(status, location, name);
        return VPL_ERR_ACCESS;
    }
    return VPL_OK;
}

// When there is no value, *data and *length are left untouched, so the caller must set them
// beforehand to tell the cases apart. On success the pointer lasts until the enclosing scope ends,
// or the thread if there is none.
void VPLSharedObject_GetData(const char* location, const char* name, const void** data, size_t* length) {
    MutexAutoLock lock(&s_sharedObjectMutex);
    if (data == nullptr || length == nullptr) return;
    std::optional<std::string> value = GetValue(location, name);
    if (!value) return;
    const std::string& held = ThreadPool().Hold(std::move(*value));
    *data = held.data();
    *length = held.size();
}

void VPLSharedObject_GetString(const char* location, const char* name, const char** value) {
    MutexAutoLock lock(&s_sharedObjectMutex);
    if (value == nullptr) return;
    std::optional<std::string> text = GetValue(location, name);
    if (!text) return;
    // Unlike an absent object, which leaves *value as it was, a text that is not ASCII sets it to
    // null.
    if (!IsAscii(*text)) {
        *value = nullptr;
        return;
    }
    *value = ThreadPool().Hold(std::move(*text)).c_str();
}

}  // extern "C"
