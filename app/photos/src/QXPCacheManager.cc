/*
 * Holds a fixed number of objects by string key and, once full, gives the slots out again in turn.
 * A key's position in the index array is its slot, and that number as text is the object's key in
 * the dictionary. The methods that read or change this state share one mutex.
 */
#include "photos/QXPCacheManager.h"

#include <algorithm>

QXPCacheManagerPtr QXPCacheManager::initWithSize(int32_t size) {
    if (size < 1) return nullptr;
    return std::make_shared<QXPCacheManager>(size);
}

void QXPCacheManager::addObject_setKey(std::shared_ptr<NSObject> object, const std::optional<std::string>& key) {
    if (!key) return;
    std::lock_guard<std::mutex> lock(mutex_);
    int32_t slot;
    const auto held = std::find(indexArray_.begin(), indexArray_.end(), *key);
    if (held != indexArray_.end()) {
        slot = static_cast<int32_t>(held - indexArray_.begin());
    } else {
        // With a size of 3, new keys take slots 0, 1, 2 and then 0 again; storing under a held key
        // does not move index_.
        index_ = index_ + 1 >= size_ ? 0 : index_ + 1;
        slot = index_;
        if (static_cast<size_t>(slot) < indexArray_.size()) {
            indexArray_[static_cast<size_t>(slot)] = *key;
        } else {
            indexArray_.push_back(*key);
        }
    }
    const std::string name = std::to_string(slot);
    if (object) {
        cacheDictionary_[name] = std::move(object);
    } else {
        // A reused slot may still have the former key's object, which getCache would otherwise
        // return for the new key.
        cacheDictionary_.erase(name);
    }
}

std::shared_ptr<NSObject> QXPCacheManager::getCache(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto held = std::find(indexArray_.begin(), indexArray_.end(), key);
    if (held == indexArray_.end()) return nullptr;
    const auto found = cacheDictionary_.find(std::to_string(held - indexArray_.begin()));
    return found == cacheDictionary_.end() ? nullptr : found->second;
}

void QXPCacheManager::removeCache() {
    std::lock_guard<std::mutex> lock(mutex_);
    index_ = -1;
    indexArray_.clear();
    cacheDictionary_.clear();
}

int32_t QXPCacheManager::index() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_;
}
