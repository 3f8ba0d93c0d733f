// An in-memory cache of a fixed number of slots reused in turn: the photo manager keeps
// its Photrail images and its thumbnails in two of them.
//
// Each addition takes the next slot (after the last one, slot 0 again), overwriting what
// that slot held, whatever has been read. A key the cache already holds keeps its slot
// and gets the new object: a re-fetched or rotated thumbnail is what the next lookup
// returns, never the stale one. Keys compare by value.
//
// Thread safety: every operation holds the cache's lock for its whole work.
#ifndef ZQE_APP_PHOTOS_QXPCACHEMANAGER_H
#define ZQE_APP_PHOTOS_QXPCACHEMANAGER_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"

class QXPCacheManager;
using QXPCacheManagerPtr = std::shared_ptr<QXPCacheManager>;

class QXPCacheManager : public NSObject {
public:
    // Null for fewer than one slot.
    static QXPCacheManagerPtr initWithSize(int32_t size);

    // Stores `object` under `key`: in the key's own slot when the cache holds it, else in
    // the next slot. An absent key changes nothing; an absent (null) object leaves the
    // slot holding the key with no object.
    void addObject_setKey(std::shared_ptr<NSObject> object, const std::optional<std::string>& key);
    // The object of the slot holding `key`; null when none does.
    std::shared_ptr<NSObject> getCache(const std::string& key) const;
    // Back to empty: the next addition uses slot 0.
    void removeCache();

    int32_t cacheSize() const { return size_; }
    // The slot written last; -1 when empty.
    int32_t index() const;

    explicit QXPCacheManager(int32_t size) : size_(size) {}

private:
    const int32_t size_;
    mutable std::mutex mutex_;
    std::vector<std::string> indexArray_;                        // the key of each slot, slot 0 first
    std::map<std::string, std::shared_ptr<NSObject>> cacheDictionary_;  // under the slot number as text
    int32_t index_ = -1;
};

#endif
