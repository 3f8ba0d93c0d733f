// Sign-in and sign-out of the one user the daemon serves at a time, and the look-ups and
// session copies through which the other modules find that user.
//
// A signed-in user has logged_in_user set in main.bin, a session in its userdata.bin and
// its services running (activation). Sign-in with a name and password registers the
// device first when it has no credentials; sign-in with a session shared by another app
// of the family (keychain "user_credential") needs none. Sign-out stops the services,
// clears the session on disk, names the user and the reason in the main state's
// logged_out_users, queues a user_logout event and logs the session out at the identity
// service after the cache lock is released.
//
// Thread safety: every function says which hold of the cache lock it requires; sign-ins
// serialise on the write hold, sign-outs additionally pass the daemon's logout gate.
#ifndef ZQE_CACHE_SESSION_HPP
#define ZQE_CACHE_SESSION_HPP

#include <cstdint>
#include <string>

#include "cache_player.hpp"
#include "ccd_types.pb.h"
#include "ccdi_rpc.pb.h"
#include "vplex_shared_credential.pb.h"
#include "vplex_vs_directory_service_types.pb.h"

// Keychain string objects of the credentials namespace that tell the family's apps about
// this device's link.
#define CACHE_SHARED_IS_DEVICE_LINKED "is_device_linked"
#define CACHE_SHARED_IS_DEVICE_UNLINKING "is_device_unlinking"
#define CACHE_SHARED_USER_CREDENTIAL "user_credential"
// The special log of a sign-in and its byte limit.
#define CACHE_LOGIN_LOG "CCDLogin.log"
#define CACHE_LOGIN_LOG_LIMIT 262144

// Look-ups. REQUIRES: the cache lock; results valid while it is held.
// cache_getUser: playerIndex -1 finds by user id (0 is CCD_ERROR_PARAMETER); a player
// index with a non-zero user id other than its user is CCD_ERROR_OTHER_USER; not found
// is CCD_ERROR_NOT_SIGNED_IN (logged at warning level only with logIfMissing).
int cache_getUser(int playerIndex, uint64_t userId, bool logIfMissing, CachePlayer** out);
// byUserId: by user id, else the slot of player 0; null (with a warning) when missing.
CachePlayer* cache_getSyncUser(bool byUserId, uint64_t userId);
// 1 when the slot is signed in by a user that is not a placeholder user, else 0.
int cache_getNumInfraConnectedPlayers();

// Session copies; each takes the read hold itself. CCD_ERROR_NOT_SIGNED_IN when missing,
// the lock's code when it cannot be taken.
int Cache_GetSessionByActivationId(uint32_t activationId, ccd::UserSession* out);
int Cache_GetSessionByUser(uint64_t userId, ccd::UserSession* out);
// The session of `userId` while their reactivation is still pending (signed in on disk,
// nothing running for them), from their record on disk: what a sign-out of that user
// ends at the service. CCD_ERROR_NOT_SIGNED_IN when they are not the pending user or the
// record has no session, the read's code when the record cannot be read. Takes the
// write hold (the record is read from disk).
int Cache_GetSessionOfPendingUser(uint64_t userId, ccd::UserSession* out);
// The session handle and the vs_ticket: by user id when `userId` is given, else by
// player index.
int Cache_GetSessionForVsdsCommon(const uint64_t* userId, int playerIndex, vplex::vsDirectory::SessionInfo* out);
// The activation id of cache_getSyncUser; *out 0 and CCD_ERROR_NOT_SIGNED_IN when
// missing.
int Cache_GetActivationIdForSyncUser(uint32_t* out, bool byUserId, uint64_t userId);

// Signs a user in with name and password and activates them. 0 with output.user_id set,
// or a negative code: CCD_ERROR_PARAMETER, CCD_ERROR_SLOT_OCCUPIED, CCD_ERROR_EMPTY_PASSWORD,
// CCD_ERROR_BAD_SERVER_RESPONSE (user id 0), or the code of the registration, a query or
// the activation. A failure after the identity service gave a session logs that session
// out again and leaves the slot empty and main.bin unchanged. Device credential files
// that were kept after a failed read are loaded again first. A sign-out in progress
// (still stopping the last user's services) is waited for first, unless the caller holds
// the cache lock; CCD_ERROR_SHUTTING_DOWN when the daemon stops meanwhile. Takes the
// write hold itself (the caller holds nothing or the write hold). The family's shared
// user credential is written before main.bin records the user, and put back as it was
// when main.bin cannot be written.
int Cache_Login(const ccd::LoginInput& input, ccd::LoginOutput* output);
// Test hook: runs inside Cache_Login between its two writes, the shared credential and
// main.bin. Null (the default) for none.
void Cache_SetBetweenLoginWritesHookForTest(void (*hook)());

// Signs in with the session another app of the family stored; a different signed-in
// user is signed out first (reason LOGOUT_REASON_CCDI_LOGIN). The shared session is
// never logged out here nor rewritten. Waits for a sign-out in progress first, as
// Cache_Login does. 0 or a negative code. REQUIRES: no hold.
int Cache_LoginWithSession(const vplex::sharedCredential::UserCredential& credential);

// Signs out the user of `playerIndex` / `userId` (see cache_getUser), also the kept user
// whose reactivation is still pending (signed in on disk, nothing running). 0 (also for
// nobody signed in when !warnIfNoUser), CCD_ERROR_NOT_SIGNED_IN, CCD_ERROR_SHUTTING_DOWN
// when the daemon is stopping, a look-up or lock code, or the code of main.bin's write
// when the sign-out could not be recorded there (neither a new file nor in place: the
// next start would sign the user in again). REQUIRES: no hold.
int Cache_Logout(int playerIndex, uint64_t userId, bool warnIfNoUser, ccd::LogoutReason_t reason);

// Signs `userId` out as Cache_Logout, then unlinks `deviceId` at the directory service
// with `session` (a copy taken before the sign-out). Returns the sign-out's code when
// nobody was signed out or the sign-out could not be recorded, else the unlink's result.
// REQUIRES: no hold.
int Cache_Logout_Unlink(uint64_t userId, bool warnIfNoUser, ccd::LogoutReason_t reason,
                        const ccd::UserSession& session, uint64_t deviceId,
                        vplex::vsDirectory::UnlinkDeviceOutput* output);

// What a local sign-out leaves to be done after the lock is released.
struct LogoutInfo {
    uint64_t session_handle = 0;
    uint64_t user_id = 0;
    std::string ias_ticket;
    bool needsCleanup = false;
};

// The activated user `userId` of `playerIndex` recorded as signed in and announced (the
// step after the activation of a sign-in, and of a retried reactivation): logged_in_user
// set, logged_out_users cleared, main.bin written, then the user_login event. When
// main.bin cannot be written: logged_in_user 0 in memory, the user deactivated with the
// data kept, and the write's code. REQUIRES: the write hold.
int privProcessAfterActivateUser(int playerIndex, uint64_t userId);

// The local part of a sign-out. Returns 0 when main.bin names nobody signed in
// afterwards, else the code of its write (the sign-out did not stick on disk; the rest
// of it is done all the same). REQUIRES: the write hold.
int privLogoutLocal(CachePlayer& player, LogoutInfo* info, ccd::LogoutReason_t reason);
// Stops the modules that write to the cache, the storage-access core, logs the session
// out at the identity service and tells the wake-up feature. REQUIRES: no hold.
void privCleanupAfterLogoutIfNeeded(const LogoutInfo& info);

#endif
