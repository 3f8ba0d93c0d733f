// The software-update module: title refresh and update mask, background package
// downloads, progress events and the export of a finished package.
#include "sw_update.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "EventManagerPb.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccdi.hpp"
#include "file_utils.h"
#include "log.h"
#include "query.hpp"
#include "virtual_device.hpp"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_string.h"
#include "vpl_th.h"
#include "vplex_http2.h"
#include "vplex_nus.h"

namespace {

// Keeps the update service's last answer, compares local versions with it and downloads packages
// in background threads for a later export. A check refreshes the stored titles when they are old
// or the caller asks, then builds the update mask. Beginning a download repeats that check,
// prepares a record and starts its thread; ending one copies the finished file out and drops the
// record. s_mutex guards titles, records and maps, while a running thread publishes its progress
// through atomics. SWUpdate_Init must come first, and checks and downloads also need
// SWUpdateSetCcdVersion.
constexpr uint64_t kUnknownDeviceId = 0x0000000600000000ull;
// Unit of a request, of a retry and of the reported progress. A transfer of 600016 bytes goes as
// chunks of 262144, 262144 and 75728 bytes.
constexpr uint64_t kChunkSize = 256 * 1024;
constexpr uint64_t kTransferBlock = 16;
constexpr int kChunkTries = 3;
constexpr uint32_t kRefreshIntervalSec = 3600;
// In microseconds, as nowUs counts: two seconds between the progress events of a running download.
constexpr VPLTime_t kEventSpacing = 2 * 1000 * 1000;
constexpr VPLTime_t kServiceTimeout = 30ull * 1000 * 1000;
constexpr size_t kExportBlock = 4096;
// versionNumbers keeps one number more than this, which is how relCompare can tell that a text is
// too long.
constexpr size_t kMaxVersionComponents = 5;
// The largest package the transfer carries: its size filled up to whole blocks must fit
// the 32-bit transfer size of the download.
constexpr uint64_t kMaxContentSize = 0xffffffffull / kTransferBlock * kTransferBlock;

// One title as the last refresh delivered it. A download takes its own copy, since the next
// refresh clears the map these live in.
struct SwuState {
    std::string appGuid;
    std::string latestAppVersion;
    std::string minAppVersion;
    std::string minCcdVersion;
    std::string changeLog;
    // The id as the service wrote it, used in the download address; titleId is the same text read
    // as hexadecimal, used for the file name and the handle.
    std::string titleIdText;
    uint64_t titleId = 0;
    int32_t version = 0;
    uint64_t appSize = 0;
    int64_t announcedSize = 0;  // FsSize as sent, which may be negative
};

// One package download. What initDownload sets stays fixed while the thread runs; the write
// position and chunk counters belong to that thread, and the atomics are what others may read
// meanwhile. The record must keep its address, because the thread and both maps hold plain
// pointers to it.
struct SwuDownload {
    uint64_t handle = 0;
    uint32_t contentId = 0;
    uint64_t contentSize = 0;
    uint64_t transferSize = 0;
    // Start of the chunk being fetched, not a running byte count; it reaches transferSize only
    // after the last chunk. Events and progress calls report this figure.
    std::atomic<uint64_t> chunkOffset{0};
    uint64_t writePosition = 0;
    uint64_t chunkReceived = 0;
    uint64_t chunkExpected = 0;
    uint64_t bytesReceived = 0;  // of completed chunks; written by the download thread only
    std::atomic<VPLTime_t> lastEventTime{0};
    bool initialised = false;
    std::string contentPrefixUrl;
    SwuState title;
    std::string downloadPath;
    VPLFile_handle_t file = VPLFILE_INVALID_HANDLE;
    VPLDetachableThreadHandle__t thread = VPLDETACHABLETHREAD_HANDLE_INIT;
    // The thread clears it under the mutex, so a caller that holds the mutex and reads false can
    // join without waiting for a thread that still needs the mutex.
    std::atomic<bool> downloading{false};
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    // True while a thread, finished or not, still has to be joined; clearing it keeps a handle
    // from being joined twice.
    bool threadStarted = false;
};

struct SwuNus {
    std::map<std::string, SwuState> titles;
    std::string ccdGuid;
    std::string ccdVersion;
    std::string latestCcdVersion;
    std::string contentPrefixUrl;
    // In seconds, set only by a successful refresh. The initial 0 makes the first check ask the
    // service.
    uint32_t lastRefresh = 0;
    bool initialised = false;
    bool ccdVersionSet = false;
    bool isQa = false;
    bool autoUpdateDisabled = false;
};

// Never destroyed: a download thread or a late caller may still reach for it while the
// daemon stops.
VPLMutex__t s_mutex = VPLMUTEX_INIT;
SwuNus s_nus;
std::string s_updateDir;
std::string s_toDeleteDir;
uint32_t s_startTime = 0;
// Atomic because the download thread and its write callback read it without the mutex.
std::atomic<bool> s_quit{false};
uint64_t s_deviceId = kUnknownDeviceId;
// Owns the records. They are held by pointer so that growth of the vector does not move them; the
// two maps below only refer to them.
std::vector<std::unique_ptr<SwuDownload>> s_records;
std::map<uint64_t, SwuDownload*> s_handleMap;
// Keyed by app guid directly followed by app version.
std::map<std::string, SwuDownload*> s_nameMap;
std::atomic<VPLTime_t (*)()> s_clock{nullptr};

VPLTime_t nowUs() {
    VPLTime_t (*clock)() = s_clock.load();
    return clock != nullptr ? clock() : VPLTime_GetWallClockTime();
}
uint32_t nowSec() { return static_cast<uint32_t>(nowUs() / (1000 * 1000)); }

// ---------------------------------------------------------------------------------------
// Versions

// The numbers of a version text, each a run of digits without its leading zeros (a zero
// keeps one), so that two numbers compare by length and then digit by digit whatever
// their size. Empty when the text is not dotted decimal. Numbers past the sixth are not
// kept: a text of six numbers or more is too long whatever the count, and two such texts
// are refused as too long rather than as of different counts.
std::vector<std::string_view> versionNumbers(std::string_view text) {
    // The views point into text, so the caller's string must outlive the result.
    std::vector<std::string_view> numbers;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        std::string_view number = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // An empty number means an empty text, a dot at either end or two dots in a row: "1." and
        // "1..2" are refused here.
        if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return {};
        // "007" becomes "7". In "000" no other digit is found, and the limit of size - 1 leaves
        // "0".
        number.remove_prefix(std::min(number.find_first_not_of('0'), number.size() - 1));
        if (numbers.size() <= kMaxVersionComponents) numbers.push_back(number);
        if (dot == std::string_view::npos) return numbers;
        start = dot + 1;
    }
}

}  // namespace

// Compares two dotted versions from the left; the first differing number decides. Both flags false
// means equal, and on an error they keep what the caller had in them. "1.2.10" is higher than
// "1.2.9", "1.02" equals "1.2", and "1.2" against "1.2.0" is refused because the counts differ.
int relCompare(const std::string& a, const std::string& b, bool& aLower, bool& aHigher) {
    const std::vector<std::string_view> va = versionNumbers(a);
    const std::vector<std::string_view> vb = versionNumbers(b);
    // A text that does not parse has no numbers, so one bad text beside a good one ends here; two
    // bad ones have equal counts and are caught by the next test.
    if (va.size() != vb.size()) {
        LOG_ERROR("SWU: Incompatible version strings %s:%s", a.c_str(), b.c_str());
        return SWU_ERR_GENERAL;
    }
    if (va.empty()) {
        LOG_ERROR("SWU: Failed parsing version strings %s:%s", a.c_str(), b.c_str());
        return SWU_ERR_GENERAL;
    }
    if (va.size() > kMaxVersionComponents) {
        LOG_ERROR("SWU: Too many comp's in version string %s:%s", a.c_str(), b.c_str());
        return SWU_ERR_GENERAL;
    }
    aLower = aHigher = false;
    for (size_t i = 0; i < va.size(); ++i) {
        if (va[i] == vb[i]) continue;
        // Without leading zeros the longer number is the larger, and equal lengths compare as
        // text. Nothing is converted, so no number can overflow.
        const bool lower = va[i].size() != vb[i].size() ? va[i].size() < vb[i].size() : va[i] < vb[i];
        (lower ? aLower : aHigher) = true;
        break;
    }
    return 0;
}

namespace {

// ---------------------------------------------------------------------------------------
// Download records

ccd::SWUpdateDownloadState_t stateOf(const SwuDownload& d) {
    // Tested first: the thread sets done before it takes the mutex and clears downloading, and
    // until then the download counts as running.
    if (d.downloading) return ccd::SWU_DLSTATE_IN_PROGRESS;
    if (d.done) return ccd::SWU_DLSTATE_DONE;
    if (d.failed) return ccd::SWU_DLSTATE_FAILED;
    return ccd::SWU_DLSTATE_STOPPED;
}

// Queues an event with the present state. Only a running download is held to kEventSpacing; an end
// state goes out at once, so it cannot be lost to the spacing.
void sendEvent(SwuDownload& d) {
    const ccd::SWUpdateDownloadState_t state = stateOf(d);
    const VPLTime_t now = nowUs();
    if (state == ccd::SWU_DLSTATE_IN_PROGRESS && now - d.lastEventTime.load() < kEventSpacing) return;
    auto event = std::make_unique<ccd::CcdiEvent>();
    ccd::EventSWUpdateProgress* p = event->mutable_sw_update_progress();
    p->set_handle(d.handle);
    p->set_total_transfer_size(d.transferSize);
    p->set_bytes_transferred_cnt(d.chunkOffset.load());
    p->set_state(state);
    EventManagerPb_AddEvent(event.release());
    d.lastEventTime = now;
}

// Removes the record from both maps, joins its thread and frees it. Mutex held.
void discard(SwuDownload* d) {
    // The record's thread must have cleared downloading or been joined already: a running one
    // needs the mutex to finish, and the join below would wait for it forever. The map entries go
    // first because they point to the record freed at the end.
    for (auto it = s_handleMap.begin(); it != s_handleMap.end();) it = it->second == d ? s_handleMap.erase(it) : ++it;
    for (auto it = s_nameMap.begin(); it != s_nameMap.end();) it = it->second == d ? s_nameMap.erase(it) : ++it;
    if (d->threadStarted) {
        VPLDetachableThread_Join(&d->thread);
        d->threadStarted = false;
    }
    if (d->file != VPLFILE_INVALID_HANDLE) {
        VPLFile_Close(d->file);
        d->file = VPLFILE_INVALID_HANDLE;
    }
    s_records.erase(std::remove_if(s_records.begin(), s_records.end(),
                                   [d](const std::unique_ptr<SwuDownload>& r) { return r.get() == d; }),
                    s_records.end());
}

int cleanUp(SwuDownload& d) {
    const int rc = Util_rmRecursive(d.downloadPath, s_toDeleteDir);
    if (rc != 0) {
        LOG_ERROR("SWU: Failed removing file %s: %d", d.downloadPath.c_str(), rc);
    } else {
        LOG_INFO("SWU: Removed file %s", d.downloadPath.c_str());
    }
    return rc;
}

// Title 0x1a2b in version 3 gives "1a2b_00000003", the form clearStaleUpdates reads back. The name
// is appended as it is, so s_updateDir must end in its own separator.
std::string packagePath(uint64_t titleId, int32_t version) {
    char name[64];
    snprintf(name, sizeof(name), "%" PRIx64 "_%08x", titleId, static_cast<uint32_t>(version));
    return s_updateDir + name;
}

// Prepares a fresh record and enters it in s_nameMap only as the last step, so after a failure the
// caller has just the record to discard. Mutex held.
int initDownload(SwuDownload& d, const std::string& prefixUrl, const SwuState& title) {
    if (d.initialised) return SWU_ERR_ALREADY_INIT;
    d.contentPrefixUrl = prefixUrl;
    d.title = title;
    // The same title version gives the same handle throughout one run. Title 0x10, start time 5
    // and version 3 give 0x10 ^ 5 ^ 3 = 0x16. Start time and version are sign-extended, so a
    // negative version also flips the upper 32 bits.
    d.handle = title.titleId ^ static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(s_startTime))) ^
               static_cast<uint64_t>(static_cast<int64_t>(title.version));
    d.downloadPath = packagePath(title.titleId, title.version);
    VPLFS_stat_t st{};
    // Whatever lies at the path must go, because getContent opens the file without truncating it.
    // VPL_ERR_NOENT is the ordinary case.
    int rc = VPLFS_Stat(d.downloadPath.c_str(), &st);
    if (rc == 0) {
        LOG_INFO("Removing thing found at %s", d.downloadPath.c_str());
        rc = Util_rmRecursive(d.downloadPath, s_toDeleteDir);
        if (rc != 0) {
            LOG_ERROR("SWU: Failed removing file %s - %d", d.downloadPath.c_str(), rc);
            return SWU_ERR_GENERAL;
        }
    } else if (rc != VPL_ERR_NOENT) {
        LOG_ERROR("SWU: Failed stating download file - %s - %d", d.downloadPath.c_str(), rc);
        return rc;
    }
    // The package runs as the app's next version: it is taken only over an
    // authenticated channel.
    if (prefixUrl.rfind("https://", 0) != 0) {
        LOG_ERROR("SWU: Refusing content address that is not https: %s", prefixUrl.c_str());
        return SWU_ERR_GENERAL;
    }
    // The update service names a title version's package by its version and serves it
    // filled up to whole 16-byte blocks; FsSize is the package's own size.
    d.contentId = static_cast<uint32_t>(title.version);
    // 4294967280 is the largest size accepted; one byte more would fill up to 4294967296, past 32
    // bits. The sign is tested before the cast, which would turn a negative size into a huge one.
    if (title.announcedSize < 0 || static_cast<uint64_t>(title.announcedSize) > kMaxContentSize) {
        LOG_ERROR("SWU: Content size %" PRId64 " is outside 0..%" PRIu64 " bytes", title.announcedSize,
                  kMaxContentSize);
        return SWU_ERR_GENERAL;
    }
    d.contentSize = static_cast<uint64_t>(title.announcedSize);
    // Rounds up to whole blocks: 600001 bytes become 600016, while 600000 stay as they are.
    // exportPackage cuts the fill off again.
    d.transferSize = (d.contentSize + kTransferBlock - 1) / kTransferBlock * kTransferBlock;
    // A title sent without FsSize counts as 0 bytes, so it can be checked but not downloaded.
    if (d.transferSize == 0) {
        LOG_ERROR("SWU: Content size is zero bytes!");
        return SWU_ERR_GENERAL;
    }
    s_nameMap[title.appGuid + title.latestAppVersion] = &d;
    d.initialised = true;
    return 0;
}

// Stores received data at the write position. Returns size when the whole buffer was written, and
// 0 when the module stops, the reply is too long or the write fails.
int32_t writeCallback(VPLHttp2*, void* ctx, const char* buf, uint32_t size) {
    SwuDownload& d = *static_cast<SwuDownload*>(ctx);
    if (s_quit) return 0;
    LOG_TRACE("Received %" PRIu64 " bytes", static_cast<uint64_t>(size));
    // Tested before the write, so that an overlong reply cannot run into the range of the next
    // chunk.
    if (d.chunkReceived + size > d.chunkExpected) {
        LOG_ERROR("Received too much data from server %" PRIu64 ":%" PRIu64 ":%" PRIu64, d.chunkReceived,
                  static_cast<uint64_t>(size), d.chunkExpected);
        return 0;
    }
    const ssize_t written = VPLFile_WriteAt(d.file, buf, size, static_cast<VPLFile_offset_t>(d.writePosition));
    if (written != static_cast<ssize_t>(size)) {
        LOG_ERROR("SWU: write of data failed! - %ld", static_cast<long>(written));
        return 0;
    }
    d.writePosition += size;
    d.chunkReceived += size;
    sendEvent(d);
    return static_cast<int32_t>(size);
}

// Only logs; the progress that callers see comes from chunkOffset.
void progressCallback(VPLHttp2* http, void* ctx, int64_t total, uint64_t sofar) {
    LOG_DEBUG("SWU GET Progress CB: http(%p), ctx(%p), total(%lld), sofar(%" PRIu64 ")", static_cast<void*>(http), ctx,
              static_cast<long long>(total), sofar);
}

// Fetches one range into the same range of the file. Setting the position and counters anew makes
// each try start over, so bytes of a broken try or of an error page are overwritten by the next. A
// return of 0 does not promise a full chunk: getContent compares chunkReceived with the size.
int getContentChunk(SwuDownload& d, uint64_t offset, uint64_t size) {
    d.writePosition = offset;
    d.chunkExpected = size;
    d.chunkReceived = 0;
    char content[16];
    snprintf(content, sizeof(content), "%08X", d.contentId);
    // For content id 26 and the second full chunk the address ends in
    // "/0000001A?offset=262144&chunksize=262144".
    const std::string url = d.contentPrefixUrl + "/" + d.title.titleIdText + "/" + content +
                            "?offset=" + std::to_string(offset) + "&chunksize=" + std::to_string(size);
    LOG_INFO("url %s", url.c_str());
    VPLHttp2 http;
    http.SetUri(url);
    http.SetTimeout(kServiceTimeout);
    int rc = http.GetWithCallback(writeCallback, &d, progressCallback, &d);
    if (rc != 0) {
        LOG_ERROR("SWU: Failed http request: %d", rc);
        return rc;
    }
    // An error page is no part of the package, whatever its length.
    const int status = http.GetStatusCode();
    if (status < 200 || status > 299) {
        LOG_ERROR("SWU: Failed http request: status %d", status);
        return SWU_ERR_GENERAL;
    }
    return 0;
}

// Fetches the chunks in order, each with up to kChunkTries tries, and gives up at the first that
// cannot be had. The file is closed on every path once it was opened.
int getContent(SwuDownload& d) {
    // O_NOFOLLOW makes the open fail when a symbolic link stands at the path. A download begun
    // again after a failure finds its old file here and rewrites it from offset 0.
    d.file = VPLFile_Open(d.downloadPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!VPLFile_IsValidHandle(d.file)) {
        d.file = VPLFILE_INVALID_HANDLE;
        LOG_ERROR("SWU: Failed open of %s", d.downloadPath.c_str());
        return SWU_ERR_GENERAL;
    }
    int rc = 0;
    uint64_t offset = 0;
    d.bytesReceived = 0;
    for (; offset < d.transferSize && rc == 0; offset += kChunkSize) {
        const uint64_t size = std::min(kChunkSize, d.transferSize - offset);
        d.chunkOffset = offset;
        for (int attempt = 0; attempt < kChunkTries; ++attempt) {
            if (attempt > 0) LOG_INFO("SWU: handle %" PRIx64 " retry %d @ %" PRIx64, d.handle, attempt, offset);
            rc = getContentChunk(d, offset, size);
            // Looked at before rc, because a stop also makes the callback refuse data; the
            // separate code ends both loops without another try.
            if (s_quit) {
                LOG_INFO("SWU: Cancel handle %" PRIx64, d.handle);
                rc = SWU_ERR_QUIT;
                break;
            }
            if (rc == 0) break;
            LOG_ERROR("SWU: Failed fetch of chunk %" PRIx64 ":%" PRIx64 ":%" PRIx64 " - %d", offset, size,
                      d.chunkReceived, rc);
        }
        if (rc == SWU_ERR_QUIT) break;
        // A reply can end short without an error. That is not tried again but fails the download,
        // so bytesReceived counts complete chunks only.
        if (rc != 0 || d.chunkReceived != size) rc = SWU_ERR_GENERAL;
        if (rc == 0) d.bytesReceived += d.chunkReceived;
    }
    if (rc == 0) d.chunkOffset = d.transferSize;
    VPLFile_Close(d.file);
    d.file = VPLFILE_INVALID_HANDLE;
    return rc;
}

// Fetches the package and then reports the outcome under the mutex. The record has to outlive the
// thread, which is why discard joins before it frees.
void* downloadThread(void* arg) {
    SwuDownload& d = *static_cast<SwuDownload*>(arg);
    LOG_INFO("_download_path = %s", d.downloadPath.c_str());
    d.chunkOffset = 0;
    const int rc = getContent(d);
    if (rc != 0) {
        LOG_ERROR("SWU: Failed to fetch content: %d", rc);
    } else {
        LOG_INFO("SWU: Downloads complete for %s!", d.title.appGuid.c_str());
        d.done = true;
    }
    // The module is stopping and its caller joins this thread while it may hold the
    // mutex: end without touching it.
    if (s_quit) return nullptr;
    MutexAutoLock lock(&s_mutex);
    // The outcome is recorded before downloading is cleared, so nobody sees an ended download as
    // merely stopped. The event comes last and therefore carries the end state.
    if (rc != 0) d.failed = true;
    LOG_INFO("SWU: Download for %s done - rv %d", d.title.appGuid.c_str(), rc);
    d.downloading = false;
    sendEvent(d);
    return nullptr;
}

// Starts the thread of a prepared record. A running or finished download is a success too: the
// caller gets the same handle and an event with the present state. A failed one starts over. Mutex
// held.
int beginDownload(SwuDownload& d, uint64_t& handle) {
    if (!d.initialised) return SWU_ERR_NOT_INIT;
    handle = d.handle;
    if (d.downloading || d.done) {
        sendEvent(d);
        return 0;
    }
    // Set before the thread exists, so that its first event already says in progress.
    d.downloading = true;
    d.failed = false;
    // The thread of a failed earlier try has ended but was not joined yet; its handle must be
    // released before it is reused.
    if (d.threadStarted) {
        VPLDetachableThread_Join(&d.thread);
        d.threadStarted = false;
    }
    const int rc = VPLDetachableThread_Create(&d.thread, downloadThread, &d, nullptr);
    if (rc != 0) {
        d.downloading = false;
        LOG_ERROR("SWU: Failed starting download thread");
        return rc;
    }
    // The new thread may be running already, but it cannot complete its report before this entry
    // exists, as that needs the mutex held here.
    s_handleMap[d.handle] = &d;
    d.threadStarted = true;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Refresh

int getAccountAndUserId(std::string& accountId, uint64_t& userId) {
    ccd::GetSystemStateInput in;
    in.set_get_players(true);
    ccd::GetSystemStateOutput out;
    const int rc = CCDIGetSystemState(in, out);
    if (rc != 0) {
        LOG_ERROR("%s failed: %d", "CCDIGetSystemState", rc);
        return rc;
    }
    // The first player supplies both ids; an empty list is an error.
    if (out.players().players_size() == 0) {
        LOG_ERROR("Unexpected response");
        return SWU_ERR_GENERAL;
    }
    accountId = out.players().players(0).account_id();
    userId = out.players().players(0).user_id();
    return 0;
}

// Asks the update service for its titles and replaces the stored ones. A failed query leaves the
// old titles and lastRefresh untouched, so a later check can ask again. The mutex is held for as
// long as the query takes, and other calls wait.
int getSwState(const std::string& group) {
    if (!s_nus.initialised) {
        LOG_ERROR("SWU: Not initialized!");
        return SWU_ERR_NOT_INIT;
    }
    // Looked up again on each refresh until an id other than 0 is found. Until then the
    // placeholder is sent and no account data goes with it.
    if (s_deviceId == kUnknownDeviceId) {
        const uint64_t id = VirtualDevice_GetDeviceId();
        if (id != 0) {
            s_deviceId = id;
            LOG_INFO("SWU: device id =%" PRIx64, s_deviceId);
        }
    }
    vplex::nus::GetSystemUpdateRequestType request;
    vplex::nus::AbstractRequestType* header = request.mutable__inherited();
    Query_FillNusRequestHeader(header);
    header->set_deviceid(s_deviceId);
    if (s_deviceId != kUnknownDeviceId) {
        std::string accountId;
        uint64_t userId = 0;
        const int rc = getAccountAndUserId(accountId, userId);
        // Not fatal: the request goes out without account and user id.
        if (rc != 0) {
            LOG_ERROR("Failed pulling out the account and user id: %d", rc);
        } else {
            if (!accountId.empty()) header->set_accountid(accountId);
            if (userId != 0) header->set_userid(userId);
        }
    }
    request.set_runtimetypemask(256);
    if (!group.empty()) request.set_group(group);

    vplex::nus::GetSystemUpdateResponseType response;
    VPLSoapProxy* proxy = Query_GetNusProxy();
    int rc = VPLNus_GetSystemUpdate(proxy, kServiceTimeout, request, &response);
    Query_PutNusProxy(proxy);
    if (rc != 0) {
        LOG_ERROR("SWU: Failed NUS query: %d", rc);
        return rc;
    }
    s_nus.contentPrefixUrl = response.contentprefixurl();
    s_nus.isQa = response.isqa();
    s_nus.autoUpdateDisabled = response.isautoupdatedisabled();
    // The answer replaces the old titles as a whole. One that is no longer listed disappears, and
    // a check for it returns SWU_ERR_NOT_FOUND.
    s_nus.titles.clear();
    for (const vplex::nus::TitleVersionType& t : response.titleversion()) {
        uint64_t titleId = 0;
        const char* missing = !t.has_appguid()          ? "no app guid"
                              : !t.has_appversion()     ? "no app version"
                              : !t.has_appminversion()  ? "no app min version"
                              : !t.has_ccdminversion()  ? "no ccd min version"
                              : !t.has_appmessage()     ? "no app message"
                              // The id names the package file and the download address:
                              // read some other way it would name another title's.
                              : !VPLConv_ParseHex(t.titleid(), titleId) ? "no hexadecimal title id"
                                                                        : nullptr;
        // Only the incomplete entry is dropped; the rest of the answer is still used.
        if (missing != nullptr) {
            LOG_INFO("SWU: Skipping %s - %s", t.titleid().c_str(), missing);
            continue;
        }
        // Entries with the same app guid share one slot, and the later one overwrites the earlier.
        SwuState& s = s_nus.titles[t.appguid()];
        s.appGuid = t.appguid();
        s.latestAppVersion = t.appversion();
        s.minAppVersion = t.appminversion();
        s.minCcdVersion = t.ccdminversion();
        s.changeLog = t.appmessage();
        s.titleIdText = t.titleid();
        s.titleId = titleId;
        s.version = t.version();
        s.announcedSize = t.has_fssize() ? t.fssize() : 0;
        s.appSize = static_cast<uint64_t>(s.announcedSize);
        LOG_INFO("SWU: GUID %s title %" PRIx64 ": version %d, %s, %s, %s", s.appGuid.c_str(), s.titleId, s.version,
                 s.latestAppVersion.c_str(), s.minAppVersion.c_str(), s.minCcdVersion.c_str());
        // The title whose guid was given to SWUpdateSetCcdVersion also supplies the latest CCD
        // version. When the answer lacks it, the former value stays.
        if (s_nus.ccdVersionSet && s.appGuid == s_nus.ccdGuid) {
            s_nus.latestCcdVersion = s.latestAppVersion;
            LOG_INFO("SWU: Latest CCD version = %s - %s = %s", s.appGuid.c_str(), s_nus.ccdGuid.c_str(),
                     s_nus.latestCcdVersion.c_str());
        }
    }
    s_nus.lastRefresh = nowSec();
    return 0;
}

// Deletes package files that match a listed title and its announced version, unless they are being
// downloaded. A finished download that was not exported yet goes too, and its handle with it.
// Files of other titles or versions stay. Mutex held.
void clearStaleUpdates() {
    LOG_INFO("SWU: Looking for stale updates");
    VPLFS_dir__t listing{};
    int rc = VPLFS_Opendir(s_updateDir.c_str(), &listing);
    if (rc != 0) {
        LOG_ERROR("SWU: Failed opening update path %s: %d", s_updateDir.c_str(), rc);
        return;
    }
    // The names are gathered first, so that the directory does not change while it is being read.
    std::vector<std::string> names;
    VPLFS_dirent_t entry{};
    while (VPLFS_Readdir(&listing, &entry) == 0) {
        if (entry.type == VPLFS_TYPE_FILE) names.emplace_back(entry.filename);
    }
    VPLFS_Closedir(&listing);
    for (const std::string& name : names) {
        unsigned long long titleId = 0;
        unsigned int version = 0;
        int consumed = 0;
        // Reads packagePath's form back: "1a2b_00000003" gives title 0x1a2b and version 3. %n is
        // not counted in the result, hence 2; comparing consumed with the length refuses
        // "1a2b_00000003.tmp", where only 13 of 17 characters match.
        if (sscanf(name.c_str(), "%llx_%08x%n", &titleId, &version, &consumed) != 2 ||
            consumed != static_cast<int>(name.size())) {
            LOG_INFO("SWU: Unexpected file %s", name.c_str());
            continue;
        }
        for (const auto& [guid, title] : s_nus.titles) {
            if (title.titleId != titleId || static_cast<uint32_t>(title.version) != version) continue;
            auto it = s_nameMap.find(guid + title.latestAppVersion);
            if (it != s_nameMap.end()) {
                if (it->second->downloading) {
                    LOG_INFO("SWU: sparing active download %s", name.c_str());
                    break;
                }
                // Drops the record along with its file; otherwise a later begin would find a
                // finished download that has nothing to export.
                discard(it->second);
            }
            const std::string path = s_updateDir + name;
            LOG_INFO("SWU: Removing stale file %s", path.c_str());
            rc = Util_rmRecursive(path, s_toDeleteDir);
            if (rc != 0) LOG_ERROR("SWU: Failed removing stale file %s: %d", path.c_str(), rc);
            break;
        }
    }
}

// Refreshes if needed, then derives the mask from two comparisons each for the app and the CCD:
// against the minimum, then against the latest version. Outputs are written only once nothing can
// fail any more. Mutex held.
int checkSwUpdate(const std::string& appGuid, const std::string& appVersion, bool forceRefresh, uint64_t& maskOut,
                  uint64_t& appSize, std::string& latestAppVersion, std::string& changeLog,
                  std::string& latestCcdVersion, bool& autoUpdateDisabled, bool& isQa, const std::string& group) {
    // The difference is unsigned: a clock set back from 1010 to 1000 gives 4294967286, which is
    // over the interval and leads to a refresh.
    if (forceRefresh || nowSec() - s_nus.lastRefresh > kRefreshIntervalSec) {
        LOG_INFO("SWU: SW State for %s needs an update, update_cache = %s", appGuid.c_str(),
                 forceRefresh ? "true" : "false");
        const int rc = getSwState(group);
        if (rc != 0) {
            LOG_ERROR("SWU: Failed _get_sw_state(%s): %d", appGuid.c_str(), rc);
            return rc;
        }
        // Has to follow the refresh, since it matches the files against the new titles.
        clearStaleUpdates();
    }
    auto it = s_nus.titles.find(appGuid);
    if (it == s_nus.titles.end()) return SWU_ERR_NOT_FOUND;
    const SwuState& title = it->second;
    uint64_t mask = 0;
    bool appCheckFailed = false;
    bool lower = false, higher = false;

    // With minimum 1.1.0 and latest 1.3.0, version 1.0.9 is critical, 1.2.0 is optional and 1.3.0
    // sets no app bit. 1.4.0 is ahead of the service: critical, and it counts as a failed check
    // for the CCD as well.
    int rc = relCompare(appVersion, title.minAppVersion, lower, higher);
    if (rc != 0) {
        LOG_WARN("SWU: Failed app version string min comparison = %d", rc);
        mask |= ccd::SW_UPDATE_BIT_APP_CRITICAL;
        appCheckFailed = true;
    } else if (lower) {
        mask |= ccd::SW_UPDATE_BIT_APP_CRITICAL;
    } else {
        rc = relCompare(appVersion, title.latestAppVersion, lower, higher);
        if (rc != 0) {
            LOG_WARN("SWU: Failed app version string comparison = %d", rc);
            mask |= ccd::SW_UPDATE_BIT_APP_CRITICAL;
            appCheckFailed = true;
        } else if (higher) {
            LOG_INFO("SWU: guid %s server(%s) is downrev from local(%s)", appGuid.c_str(),
                     title.latestAppVersion.c_str(), appVersion.c_str());
            mask |= ccd::SW_UPDATE_BIT_APP_CRITICAL;
            appCheckFailed = true;
        } else if (lower) {
            mask |= ccd::SW_UPDATE_BIT_APP_OPTIONAL;
        }
    }

    // A failed app check makes the CCD critical even when its own version is high enough. An app
    // that is merely below its minimum does not have that effect.
    rc = relCompare(s_nus.ccdVersion, title.minCcdVersion, lower, higher);
    if (rc != 0) {
        LOG_WARN("SWU: Failed ccd version string comparison = %d", rc);
        mask |= ccd::SW_UPDATE_BIT_CCD_CRITICAL;
    } else if (lower || appCheckFailed) {
        mask |= ccd::SW_UPDATE_BIT_CCD_CRITICAL;
    } else {
        // While no refresh has supplied a latest CCD version its text is empty, does not parse,
        // and the result is critical.
        rc = relCompare(s_nus.ccdVersion, s_nus.latestCcdVersion, lower, higher);
        if (rc != 0) {
            LOG_WARN("SWU: Failed ccd vs latest version comparisons = %d", rc);
            mask |= ccd::SW_UPDATE_BIT_CCD_CRITICAL;
        } else if (higher) {
            mask |= ccd::SW_UPDATE_BIT_CCD_CRITICAL;
        } else if (lower) {
            mask |= ccd::SW_UPDATE_BIT_CCD_NEEDED;
        }
    }
    maskOut = mask;
    autoUpdateDisabled = s_nus.autoUpdateDisabled;
    isQa = s_nus.isQa;
    latestAppVersion = title.latestAppVersion;
    changeLog = title.changeLog;
    latestCcdVersion = s_nus.latestCcdVersion;
    appSize = title.appSize;
    return 0;
}

// Copies the downloaded file to location and cuts off the block fill. The code decides what
// SWUpdateEndDownload does next: SWU_ERR_BAD_PACKAGE gives the download up, any other error keeps
// it for another try.
int exportPackage(SwuDownload& d, const std::string& location) {
    // The package is whole only when every byte of the announced size, filled up to
    // whole blocks, arrived.
    if (d.bytesReceived != d.transferSize || d.transferSize < d.contentSize) {
        LOG_ERROR("SWU: Received %" PRIu64 " bytes of a package announced as %" PRIu64 " bytes", d.bytesReceived,
                  d.contentSize);
        return SWU_ERR_BAD_PACKAGE;
    }
    const VPLFile_handle_t in = VPLFile_Open(d.downloadPath.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (!VPLFile_IsValidHandle(in)) {
        LOG_ERROR("SWU: Failed open of %s", d.downloadPath.c_str());
        return SWU_ERR_GENERAL;
    }
    // Without O_TRUNC an existing longer file is overwritten from its start, and the truncation
    // below removes what is left of it.
    const VPLFile_handle_t out = VPLFile_Open(location.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!VPLFile_IsValidHandle(out)) {
        LOG_ERROR("SWU: Failed open of %s", location.c_str());
        VPLFile_Close(in);
        return SWU_ERR_GENERAL;
    }
    int rc = 0;
    std::unique_ptr<char[]> block(new (std::nothrow) char[kExportBlock]);
    if (!block) {
        LOG_ERROR("SWU: malloc failed");
        rc = SWU_ERR_NO_MEM;
    }
    uint64_t copied = 0;
    while (rc == 0) {
        const ssize_t n = VPLFile_Read(in, block.get(), kExportBlock);
        if (n == 0) break;
        if (n < 0) {
            LOG_ERROR("Failed reading input file %s", d.downloadPath.c_str());
            rc = SWU_ERR_BAD_PACKAGE;
            break;
        }
        // A short write counts as a failure too, and the loop ends through its condition.
        if (VPLFile_Write(out, block.get(), static_cast<size_t>(n)) != n) {
            LOG_ERROR("SWU: Failed writing output file %s", location.c_str());
            rc = SWU_ERR_GENERAL;
        }
        copied += static_cast<uint64_t>(n);
    }
    // Cutting a shorter file to the content size would make up the missing bytes as zeros.
    if (rc == 0 && copied < d.contentSize) {
        LOG_ERROR("Package file %s holds %" PRIu64 " of %" PRIu64 " bytes", d.downloadPath.c_str(), copied,
                  d.contentSize);
        rc = SWU_ERR_BAD_PACKAGE;
    }
    if (rc == 0) {
        LOG_INFO("SWU: Trunc size %" PRIu64, d.contentSize);
        // Of 600016 bytes copied for a package of 600001 the last 15 are fill and go here.
        if (VPLFile_Truncate(out, static_cast<VPLFile_offset_t>(d.contentSize)) != 0) {
            LOG_ERROR("Failed trunc of content %s", location.c_str());
            rc = SWU_ERR_BAD_PACKAGE;
        }
    }
    VPLFile_Close(out);
    VPLFile_Close(in);
    // A failed export leaves no partial package at location.
    if (rc != 0) VPLFile_Delete(location.c_str());
    return rc;
}

}  // namespace

// Puts the module into an empty state and creates the update directory. The CCD version has to be
// set again after each start, and the first check asks the service.
int SWUpdate_Init() {
    MutexAutoLock lock(&s_mutex);
    char path[1024];
    CCDStorage_MakeUpdateDirPath(sizeof(path), path);
    s_updateDir = path;
    CCDStorage_MakeToDeleteDirPath(sizeof(path), path);
    s_toDeleteDir = path;
    // Goes into the handles, so that those of an earlier start do not normally match.
    s_startTime = nowSec();
    // A start after a shut-down in the same process begins afresh; the threads of the
    // earlier run were joined by SWUpdate_Quit.
    while (!s_records.empty()) discard(s_records.back().get());
    s_nus = SwuNus();
    s_deviceId = kUnknownDeviceId;
    // Cleared before any download can begin, since a thread that sees it set gives up.
    s_quit = false;
    const int rc = VPLFS_Mkdir(s_updateDir.c_str());
    if (rc != 0 && rc != VPL_ERR_EXIST) {
        LOG_ERROR("SWU: Failed creating update directory %s: %d", s_updateDir.c_str(), rc);
        return SWU_ERR_GENERAL;
    }
    // Set last: after a failed start the other operations answer SWU_ERR_NOT_INIT.
    s_nus.initialised = true;
    LOG_INFO("SWU: tmp update dir %s", s_updateDir.c_str());
    LOG_INFO("SWU: SWUpdate initialized");
    return 0;
}

// Raises the flag before taking the mutex, so running downloads begin to give up at once, then
// joins their threads. The records themselves stay until the next SWUpdate_Init frees them.
int SWUpdate_Quit() {
    s_quit = true;
    std::vector<VPLDetachableThreadHandle__t> threads;
    {
        MutexAutoLock lock(&s_mutex);
        // Finished downloads' threads are joined too (at once): every thread the module
        // started is joined before it ends.
        for (const std::unique_ptr<SwuDownload>& d : s_records) {
            if (d->threadStarted) {
                // The handle moves to the local list and the record is marked as joined, so a
                // later discard does not join it again.
                threads.push_back(d->thread);
                d->thread = VPLDETACHABLETHREAD_HANDLE_INIT;
                d->threadStarted = false;
            }
        }
        s_nus.initialised = false;
    }
    // Joined without the mutex: a thread that tested s_quit just before it was raised still has to
    // take the mutex to end.
    for (VPLDetachableThreadHandle__t& t : threads) VPLDetachableThread_Join(&t);
    LOG_INFO("SWU: SWUpdate Quit");
    return 0;
}

// Stores which title is the CCD and which version runs. The latest version is not touched here; a
// refresh fills it in.
int SWUpdateSetCcdVersion(const std::string& ccdGuid, const std::string& ccdVersion) {
    LOG_INFO("SWU: CCD GUID %s version %s", ccdGuid.c_str(), ccdVersion.c_str());
    MutexAutoLock lock(&s_mutex);
    if (!s_nus.initialised) {
        LOG_ERROR("SWU: Not initialized!");
        LOG_ERROR("SWU: Failed set_ccd_version(): %d", SWU_ERR_NOT_INIT);
        return SWU_ERR_NOT_INIT;
    }
    s_nus.ccdGuid = ccdGuid;
    s_nus.ccdVersion = ccdVersion;
    s_nus.ccdVersionSet = true;
    return 0;
}

// Guards checkSwUpdate with the mutex and the two preconditions, a started module and a known CCD
// version. On an error the outputs are not set.
int SWUpdateCheck(const std::string& appGuid, const std::string& appVersion, bool forceRefresh, uint64_t& mask,
                  uint64_t& appSize, std::string& latestAppVersion, std::string& changeLog,
                  std::string& latestCcdVersion, bool& autoUpdateDisabled, bool& isQa, const std::string& group) {
    LOG_INFO("SWU: check %s %s in %s group.", appGuid.c_str(), appVersion.c_str(), group.c_str());
    MutexAutoLock lock(&s_mutex);
    if (!s_nus.initialised) {
        LOG_ERROR("SWU: Not initialized!");
        return SWU_ERR_NOT_INIT;
    }
    if (!s_nus.ccdVersionSet) {
        LOG_WARN("SWU: ccd version not set");
        return SWU_ERR_NO_CCD_VERSION;
    }
    const int rc = checkSwUpdate(appGuid, appVersion, forceRefresh, mask, appSize, latestAppVersion, changeLog,
                                 latestCcdVersion, autoUpdateDisabled, isQa, group);
    if (rc != 0) {
        LOG_ERROR("SWU: Failed check_sw_update(): %d", rc);
        return rc;
    }
    LOG_INFO("SWU: %s mask %" PRIx64 " ccd %s log: %s", latestAppVersion.c_str(), mask, latestCcdVersion.c_str(),
             changeLog.c_str());
    return 0;
}

// Begins or rejoins the download of a title's latest version. A second call for the same title and
// version reuses the record and returns the same handle.
int SWUpdateBeginDownload(const std::string& appGuid, const std::string& appVersion, uint64_t& handle) {
    LOG_INFO("SWU: Begin %s %s", appGuid.c_str(), appVersion.c_str());
    MutexAutoLock lock(&s_mutex);
    uint64_t mask = 0, appSize = 0;
    std::string latestApp, changeLog, latestCcd;
    bool autoDisabled = false, isQa = false;
    // Takes the mutex a second time in the same thread, so s_mutex has to be one its holder may
    // enter again.
    int rc = SWUpdateCheck(appGuid, appVersion, false, mask, appSize, latestApp, changeLog, latestCcd, autoDisabled,
                           isQa, __ccdConfig.userGroup);
    if (rc != 0) {
        LOG_ERROR("SWU: Failed SWUpdateCheck(%s, %s): %d", appGuid.c_str(), appVersion.c_str(), rc);
        return rc;
    }
    const std::string name = appGuid + appVersion;
    SwuDownload* d = nullptr;
    // Looked up only after the check, whose refresh may discard records.
    auto found = s_nameMap.find(name);
    if (found != s_nameMap.end()) {
        LOG_INFO("SWU: Found existing download for %s", name.c_str());
        d = found->second;
    } else {
        LOG_INFO("SWU: Creating new download for %s", name.c_str());
        auto title = s_nus.titles.find(appGuid);
        rc = !s_nus.initialised ? SWU_ERR_NOT_INIT : title == s_nus.titles.end() ? SWU_ERR_NOT_FOUND : 0;
        // Only the announced version can be fetched; an app passing its own older version gets
        // SWU_ERR_NOT_FOUND.
        if (rc == 0 && title->second.latestAppVersion != appVersion) {
            LOG_ERROR("SWU: Attempt to download invalid version %s", appVersion.c_str());
            rc = SWU_ERR_NOT_FOUND;
        }
        if (rc != 0) {
            LOG_ERROR("SWU: Unknown guid/version %s:%s", appGuid.c_str(), appVersion.c_str());
            return rc;
        }
        s_records.push_back(std::make_unique<SwuDownload>());
        d = s_records.back().get();
        rc = initDownload(*d, s_nus.contentPrefixUrl, title->second);
        if (rc != 0) {
            LOG_ERROR("SWU: Failed init of download for %s", name.c_str());
            discard(d);
            return rc;
        }
    }
    rc = beginDownload(*d, handle);
    if (rc != 0) {
        LOG_ERROR("SWU: Failed begin(%s)", name.c_str());
        discard(d);
        return rc;
    }
    LOG_INFO("SWU: begin handle %" PRIu64, handle);
    return 0;
}

int SWUpdateGetDownloadProgress(uint64_t handle, uint64_t& totalTransferSize, uint64_t& bytesTransferred,
                                ccd::SWUpdateDownloadState_t& state) {
    LOG_INFO("SWU: progress handle %" PRIu64, handle);
    MutexAutoLock lock(&s_mutex);
    if (!s_nus.initialised) return SWU_ERR_NOT_INIT;
    auto it = s_handleMap.find(handle);
    if (it == s_handleMap.end()) return SWU_ERR_NOT_FOUND;
    totalTransferSize = it->second->transferSize;
    bytesTransferred = it->second->chunkOffset.load();
    state = stateOf(*it->second);
    return 0;
}

// Exports a finished download and forgets it. The handle stays valid while the download runs,
// after it failed, and after an export error other than SWU_ERR_BAD_PACKAGE, so the caller can
// call again, for instance with another location.
int SWUpdateEndDownload(uint64_t handle, const std::string& fileLocation) {
    LOG_INFO("SWU: end handle %" PRIx64 " loc %s", handle, fileLocation.c_str());
    MutexAutoLock lock(&s_mutex);
    if (!s_nus.initialised) return SWU_ERR_NOT_INIT;
    auto it = s_handleMap.find(handle);
    if (it == s_handleMap.end()) return SWU_ERR_NOT_FOUND;
    SwuDownload* d = it->second;
    if (d->downloading) return SWU_ERR_IN_PROGRESS;
    if (!d->done) return d->failed ? SWU_ERR_FAILED : SWU_ERR_NOT_DONE;
    const int rc = exportPackage(*d, fileLocation);
    if (rc != 0) {
        LOG_ERROR("SWU: Failed exporting %" PRIx64 " to %s", handle, fileLocation.c_str());
        // An unusable package falls through to the removal below, so that the next begin fetches
        // it afresh; its code is still returned.
        if (rc != SWU_ERR_BAD_PACKAGE) return rc;
    }
    // A file that cannot be removed does not change the result, as initDownload clears the path
    // before the next download.
    if (cleanUp(*d) != 0) LOG_ERROR("SWU: Failed removing the download temp files!");
    discard(d);
    return rc;
}

// Replaces the clock behind the refresh age, the event spacing and the start time; null brings the
// wall clock back.
void SWUpdate_SetClockForTest(VPLTime_t (*now)()) { s_clock = now; }
