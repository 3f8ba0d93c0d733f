// The player slot of the cache: the signed-in user's record while one is active.
//
// This holds what the cache's start, stop and activation need: the stored record
// (summary and details) and the activation id. The monitor's refresh state, the
// transport's local information and the user's local HTTP service join it with the
// modules that drive them.
//
// Thread safety: reached only through the cache's lookups with the cache lock held
// (read to read, write to change).
#ifndef ZQE_CACHE_PLAYER_HPP
#define ZQE_CACHE_PLAYER_HPP

#include <cstdint>

#include "ccd_types.pb.h"

class CachePlayer {
public:
    CachePlayer() = default;
    CachePlayer(const CachePlayer&) = delete;
    CachePlayer& operator=(const CachePlayer&) = delete;

    // -1 while the slot holds nobody, else the player index (always 0 here).
    int player_index() const { return playerIndex_; }
    bool isSignedIn() const { return playerIndex_ != -1; }
    uint32_t activationId() const { return activationId_; }

    uint64_t user_id() const { return data_.summary().user_id(); }
    const std::string& username() const { return data_.summary().username(); }
    const ccd::CachedUserSummary& summary() const { return data_.summary(); }
    ccd::CachedUserSummary& summary() { return *data_.mutable_summary(); }
    const ccd::CachedUserDetails& details() const { return data_.details(); }
    ccd::CachedUserDetails& details() { return *data_.mutable_details(); }

    // Reads the user's userdata.bin into the slot (readCachedUserData) and sets the
    // player index to `playerIndex`. On failure the slot holds nobody and the read's code
    // is returned. REQUIRES: the cache lock for write.
    int loadFromDisk(uint64_t userId, int playerIndex);

    // Gives the slot its activation id (never 0).
    void setActivationId(uint32_t id) { activationId_ = id; }

    // Empties the slot: nobody signed in, empty record, activation id 0.
    void clear();

private:
    int playerIndex_ = -1;
    uint32_t activationId_ = 0;
    ccd::CachedUserData data_;
};

#endif
