// Error codes of the daemon's own range (-14000 and below) and the mapping of cloud
// service error codes. Platform codes are in vpl_error.h, transport codes in
// vplex_error.h. Every daemon function returns 0 or one of these negative codes.
#ifndef ZQE_CCD_ERROR_H
#define ZQE_CCD_ERROR_H

// A cloud service's error code n (1..9999) is returned as -(30000 + n).
#define CCD_SERVICE_ERROR_BASE 30000
static inline int CCD_ServiceErrorToCode(int serviceCode) { return -(CCD_SERVICE_ERROR_BASE + serviceCode); }
// Directory-service answers that end the user's sign-in.
#define CCD_ERROR_SERVICE_SESSION_INVALID (-32202)  // the session handle is no longer valid
#define CCD_ERROR_SERVICE_DEVICE_UNLINKED (-32283)  // this device was unlinked from the user
// A directory-service answer that callers treat like success.
#define CCD_ERROR_SERVICE_DATASET_EXISTS (-32285)   // a dataset of that name exists already

// File utilities (-14901 .. -14908): whole-file reads and writes, directory chains,
// allocating encoders. -14902 and -14905 are not used.
#define UTIL_ERR_NO_MEM     (-14901)  // out of memory
#define UTIL_ERR_FOPEN      (-14903)  // a file could not be opened
#define UTIL_ERR_FREAD      (-14904)  // fewer bytes read than the file holds
#define UTIL_ERR_INVALID    (-14906)  // invalid argument
#define UTIL_ERR_TOO_BIG    (-14907)  // file too large for a memory buffer
#define UTIL_ERR_FWRITE     (-14908)  // fewer bytes written than asked

// General daemon codes.
#define CCD_ERROR_EMPTY_PASSWORD     (-14048)  // a sign-in without a password
#define CCD_ERROR_PARAMETER          (-14101)  // invalid argument
#define CCD_ERROR_NO_USER            (-14106)  // the engine has no user, or the user is not in the cache
#define CCD_ERROR_OPEN_FILE          (-14107)  // a file could not be created for writing
#define CCD_ERROR_OPENDIR            (-14109)  // a folder of the cache cannot be listed
#define CCD_ERROR_BAD_CACHE_VERSION  (-14110)  // a cache file of an unknown format version
#define CCD_ERROR_CACHE_CORRUPT      (-14111)  // a cache file is damaged or names another user
#define CCD_ERROR_NOT_SUPPORTED      (-14113)  // not supported on this platform or in this mode
#define CCD_ERROR_SLOT_OCCUPIED      (-14117)  // the player slot holds another user
#define CCD_ERROR_NOT_SIGNED_IN      (-14118)  // the user is not signed in
#define CCD_ERROR_OTHER_USER         (-14121)  // the player index is signed in by another user
#define CCD_ERROR_NOMEM              (-14126)  // out of memory for a daemon object
#define CCD_ERROR_INVALID_USER_DATA  (-14128)  // a user record without a user name
#define CCD_ERROR_LOCK_FAILED        (-14129)  // the cache lock refused a take or a release
#define CCD_ERROR_INTERNAL           (-14131)  // a required platform or module step failed; more rows changed than expected
#define CCD_ERROR_STATVFS            (-14133)  // the file system of a path cannot be examined
#define CCD_ERROR_WRITE_CACHE        (-14135)  // writing a cache file or a private copy failed (short write)
#define CCD_ERROR_NOT_INIT           (-14141)  // module not started or not running
#define CCD_ERROR_BAD_SERVER_RESPONSE (-14143) // a service answer the daemon cannot use (user id 0)
#define CCD_ERROR_ALREADY_INIT       (-14142)  // module already started
#define CCD_ERROR_CLOUDDOC_SYNC_OFF   (-14153)  // document sync is switched off for the user
#define CCD_ERROR_NO_DEVICE_CREDENTIALS (-14156)  // the device has no credential files yet
#define CCD_ERROR_DATASET_NOT_FOUND  (-14157)  // the user has no dataset with that id
#define CCD_ERROR_NO_HTTP_PORT       (-14159)  // the local HTTP service has no port (not running)
#define CCD_ERROR_SEND_FAILED        (-14161)  // a request could not be sent to the service
#define CCD_ERROR_NO_CONNECTION      (-14161)  // photo stream: no notification-service connection and no sync-once request
#define CCD_ERROR_NO_EVENT_QUEUE     (-14162)  // no event queue has that handle
#define CCD_ERROR_EVENTS_NOT_RUNNING (-14163)  // the event manager is not running
#define CCD_ERROR_ALREADY            (-14164)  // already present or already under way
#define CCD_ERROR_NOT_CONNECTED      (-14170)  // not connected; the request was dropped
#define CCD_ERROR_SHUTTING_DOWN      (-14171)  // cache not initialised, or shut-down requested
#define CCD_ERROR_NOT_FOUND          (-14174)  // no such item
#define CCD_ERROR_LIMIT_REACHED      (-14175)  // a limit was reached
#define CCD_ERROR_DIR_NOT_FOUND      (-14176)  // no such folder in the record
#define CCD_ERROR_NOT_FOREGROUND_APP (-14177)  // the app is not the foreground app

// Sync-feature registry and the media server as archive storage.
#define CCD_ERROR_SYNC_CONFIG_ADD    (-14020)  // the folder sync engine could not make the configuration
#define CCD_ERROR_NO_MEDIA_SERVER    (-14180)  // no media server among the user's devices, or it cannot serve
#define CCD_ERROR_MEDIA_SERVER_OFFLINE (-14181)  // the user's media server is not online

// Local HTTP service. The head code shares its number with CCD_ERROR_CACHE_CORRUPT: the
// service's callers only tell "head unreadable" from success.
#define CCD_ERROR_HTTP_HEAD_INCOMPLETE (-14111)  // the request head is incomplete or unreadable
#define CCD_ERROR_NOMEM              (-14126)  // no memory for an object of the service
#define CCD_ERROR_HTTP_GENERIC       (-1)      // answered with an error status; or a second run of a one-shot object
#define CCD_ERROR_HTTP_BAD_REQUEST   (-14111)  // a stored or replayed request that cannot be parsed
#define CCD_ERROR_HTTP_DEST_EXISTS   (-14105)  // an upload's destination exists, or its check failed
#define CCD_ERROR_WRONG_STATE        (-14128)  // a queued request in a state that refuses the operation
#define CCD_ERROR_HTTP_BODY_TOO_LARGE (-14101) // a request body over the service's limit (answered 413)

// Media URLs and media catalog look-ups of the service (-14400 .. -14499).
#define CCD_ERROR_MCA_BAD_URL        (-14441)  // a malformed /mm/ URL
#define CCD_ERROR_MCA_NOMEM          (-14499)  // no memory for decoding a media URL

// Tunnel transport (-14600 .. -14699).
#define TS_ERROR_EXT_NOT_RUNNING     (-14613)  // the external tunnel server is not running

// Cloud storage client (vcs.h, vcs_daemon.h). Besides these it returns the HTTP
// client's errors unchanged and -(30000 + n) for a service error reply "ERRCODE(n)".
#define VCS_ERR_BAD_REPLY            (-1)      // reply not JSON, a required member missing, or a malformed input
#define VCS_ERR_EMPTY_OBJECT         (-2)      // the reply object has no members
#define VCS_ERR_NOT_OBJECT           (-3)      // the reply is not a JSON object
#define CCD_ERROR_VCS_REFUSED        (-14105)  // HTTP 4xx other than 401: refused; upload engines drop the job
#define CCD_ERROR_VCS_BAD_ACCESS_URL (-14131)  // an access record's address was refused by the HTTP client
#define CCD_ERROR_VCS_HTTP_STATUS    (-14143)  // HTTP status outside 2xx, 4xx and 5xx; upload engines drop the job
#define CCD_ERROR_VCS_LOCAL_FILE     (-14176)  // the local file to upload cannot be examined
#define CCD_ERROR_VCS_TRANSIENT      (-14179)  // HTTP 401 or 5xx: transient, the engines retry

// Daemon codes that the folder sync engine and the thumbnail-folder migration return.
#ifndef CCD_ERROR_NOT_SUPPORTED
#define CCD_ERROR_NOT_SUPPORTED     (-14113)  // not supported by this sync mode or platform
#endif
#ifndef CCD_ERROR_OUT_OF_MEMORY
#define CCD_ERROR_OUT_OF_MEMORY     (-14126)  // an allocation failed
#endif
#ifndef CCD_ERROR_SHORT_WRITE
#define CCD_ERROR_SHORT_WRITE       (-14135)  // fewer bytes written than read
#endif
#ifndef CCD_ERROR_DATASET_NOT_FOUND
#define CCD_ERROR_DATASET_NOT_FOUND (-14157)  // the user has no such dataset
#endif
#ifndef CCD_ERROR_STOPPED
#define CCD_ERROR_STOPPED           (-14163)  // the work was stopped on request
#endif
// Folder sync engine (-14801 .. -14810 configurations, -14850 .. -14854 task pool and
// handles, -14882 .. -14887 a configuration's database).
#define SYNC_AGENT_ERR_FAIL              (-14801)  // the service answered a metadata post without revisions
#define SYNC_AGENT_ERR_STOPPING          (-14802)  // the configuration is stopping; the step was abandoned
#define SYNC_AGENT_ERR_ALREADY_WAITING   (-14803)  // another blocking pause waits; priorities not supported
#define SYNC_AGENT_ERR_STATE_CHANGED     (-14804)  // resumed, or a loop restarted, while a blocking pause waited
#define SYNC_AGENT_ERR_INVALID_ARG       (-14808)  // unknown sync type
#define SYNC_AGENT_ERR_NO_PARENT_COMPID  (-14810)  // the parent folder of an upload has no component id
#define SYNC_AGENT_ERR_UNKNOWN_HANDLE    (-14850)  // no such configuration or pool handle; dedicated thread exiting
#define SYNC_AGENT_ERR_HANDLE_EXISTS     (-14851)  // the pool handle is registered already
#define SYNC_AGENT_ERR_NO_FREE_THREAD    (-14852)  // every general pool thread is occupied
#define SYNC_AGENT_ERR_POOL_SHUTDOWN     (-14853)  // the pool is shutting down
#define SYNC_AGENT_ERR_TASKS_REMAINING   (-14854)  // the pool shut down with tasks still running
#define SYNC_AGENT_DB_NO_ROW             (-14882)  // no row found or changed
#define SYNC_AGENT_DB_CANNOT_OPEN        (-14883)  // the file could not be opened, created or read
#define SYNC_AGENT_DB_FUTURE_SCHEMA      (-14884)  // the file has a newer schema version
#define SYNC_AGENT_DB_SCHEMA_MISMATCH    (-14885)  // the file has an older or unsupported schema version
#define SYNC_AGENT_DB_BAD_COLUMN_TYPE    (-14886)  // a stored value has the wrong type; wrong sync family
#define SYNC_AGENT_DB_NOT_OPEN           (-14887)  // the database object has no open connection

// Software update (-14321 .. -14333).
#define SWU_ERR_GENERAL          (-14321)  // bad version texts, a file or folder operation failed, a chunk failed
#define SWU_ERR_NOT_INIT         (-14322)  // the module (or a download record) is not initialised
#define SWU_ERR_ALREADY_INIT     (-14323)  // the download record was initialised already
#define SWU_ERR_NOT_FOUND        (-14325)  // unknown app GUID or handle, or not the latest version
#define SWU_ERR_IN_PROGRESS      (-14326)  // the download still runs
#define SWU_ERR_NOT_DONE         (-14327)  // the download is neither running, done nor failed
#define SWU_ERR_FAILED           (-14328)  // the download failed
#define SWU_ERR_NO_MEM           (-14329)  // out of memory
#define SWU_ERR_BAD_PACKAGE      (-14330)  // the package could not be read back or cut to its size
#define SWU_ERR_QUIT             (-14332)  // the download was interrupted by the module's shut-down
#define SWU_ERR_NO_CCD_VERSION   (-14333)  // the daemon's own version was not set

// Media catalog (-14400 .. -14468) and its database.
#define CCD_ERROR_MM_INVALID_CDO         (-14400)  // a content object without the needed media part
#define CCD_ERROR_MCA_NOT_INIT           (-14401)  // the catalog of the signed-in user is not open
#define CCD_ERROR_MCA_ALREADY_INIT       (-14402)  // the catalog is open already
#define CCD_ERROR_MCA_NO_COLLECTION_ID   (-14409)  // a catalog object without collection id has no thumbnail URL
#define CCD_ERROR_MCA_NOT_SIGNED_IN      (-14411)  // nobody is signed in
#define CCD_ERROR_MM_NO_OBJECTS          (-14417)  // a strict collection read found no object
#define CCD_ERROR_MCA_NO_MM_DATASET      (-14417)  // opening the catalog: the media-metadata dataset is not cached yet
#define CCD_ERROR_MCA_DB_ALREADY_OPEN    (-14460)  // the same catalog file is already open
#define CCD_ERROR_MCA_DB_OPEN            (-14461)  // opening or creating the catalog file failed
#define CCD_ERROR_MCA_DB_NOT_OPEN        (-14462)  // no catalog database is open
#define CCD_ERROR_MCA_DB_CREATE_TABLES   (-14463)  // the catalog creation script failed
#define CCD_ERROR_MCA_DB_NO_VERSION      (-14464)  // no version row for that user
#define CCD_ERROR_MCA_DB_NO_ROW          (-14465)  // a one-row read got neither a row nor the end
#define CCD_ERROR_MCA_DB_BAD_COLUMN_TYPE (-14466)  // a column holds a value of the wrong type
#define CCD_ERROR_MCA_BAD_FILTER         (-14468)  // a catalog query of an unknown filter type
// An SQLite result code r of the catalog database is returned as -(17100 + r);
// -17101 (SQLITE_ERROR) is also the code of a refused search or sort text.
#define CCD_ERROR_MCA_DB_SQLITE_BASE 17100
static inline int CCD_McaDbSqliteToCode(int sqliteResult) { return -(CCD_ERROR_MCA_DB_SQLITE_BASE + sqliteResult); }
#define CCD_ERROR_MCA_QUERY_REFUSED (-17101)  // a search or sort text outside the admitted grammar

#endif
