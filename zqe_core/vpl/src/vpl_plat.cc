/*
 * Provides platform services on Linux: a hardware id, user id, device and system texts, the home
 * directory, report delivery and C library random numbers. VPL_Init has to run before the id,
 * device and version getters, which return VPL_ERR_NOT_INIT until then; the other calls do not
 * check for it. Reports go to one callback held in an atomic pointer. The identity hooks,
 * interface name and home directory share one mutex, and hooks and name are copied out of it
 * before use. Getters hand out malloc'd texts for the matching release call, except the home
 * directory, which points into shared storage.
 */
#include "vpl_plat.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "vpl_internal.h"
#include "vpl_string.h"
#include "vpl_utf8.h"

namespace {

// One byte more than the text length, for the terminating NUL.
constexpr size_t kFallbackSize = VPL_FALLBACK_HWUUID_LEN + 1;
constexpr size_t kRandPrefixLen = 4;
constexpr int kFallbackAlphabetSize = 64;
constexpr char kFallbackFirstChar = '2';  // characters '2' (50) .. 'q' (113)
constexpr size_t kNameBufSize = 256;
constexpr size_t kInfoBufSize = 256;
constexpr size_t kMacLen = 6;
constexpr char kDefaultHwInterface[] = "en0";
// The fixed address some platforms hand out instead of the real one.
constexpr char kPlaceholderMac[] = "020000000000";
// What the kernel reports as the domain name when none is set.
constexpr char kNoDomainName[] = "(none)";
constexpr char kDmiVendorPath[] = "/sys/class/dmi/id/sys_vendor";
constexpr char kDmiProductPath[] = "/sys/class/dmi/id/product_name";

// Stored with release after the fallback id is complete and loaded with acquire by the getters, so
// a thread that sees 1 also sees the finished id.
std::atomic<int> s_initialized{0};
// Written only by VPL_Init, so each fallback answer within one run is the same text.
char s_fallbackHwUuid[kFallbackSize];

std::atomic<VPL_ReportCallback_t> s_reportCallback{nullptr};

std::mutex s_settingsMutex;            // guards the settings below
VPL_IdentitySource_t s_identitySource;  // null hooks: the system's own
std::string s_hwInterfaceName;         // empty: the default choice
std::string s_appHomeDir;
// Kept apart from the string because an empty directory set by the caller counts as known.
bool s_appHomeDirKnown = false;

using MallocText = std::unique_ptr<char, VPLFreeDeleter>;

void seedRandom()
{
    // srand takes an unsigned int, so the clock is cut to its low 32 bits, the part that changes
    // fastest.
    srand((unsigned int)(VPLTime_GetWallClockTime() & 0xFFFFFFFFu));
}

struct IfAddrsDeleter {
    void operator()(struct ifaddrs* p) const { freeifaddrs(p); }
};

bool isZeroAddress(const unsigned char* addr, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (addr[i] != 0) {
            return false;
        }
    }
    return true;
}

// The hardware address of the named interface, or (name empty) of "en0" when present,
// else of the first interface that is not a loopback and has a hardware address.
int systemMacAddress(const std::string& wanted, unsigned char mac[kMacLen])
{
    struct ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return -1;
    }
    // The list owns the nodes that `chosen` points into, so the address has to be copied out
    // before this function returns.
    std::unique_ptr<struct ifaddrs, IfAddrsDeleter> list(raw);
    const struct sockaddr_ll* chosen = nullptr;
    for (struct ifaddrs* ifa = raw; ifa != nullptr; ifa = ifa->ifa_next) {
        // An interface can be listed without an address. The hardware address is in the AF_PACKET
        // entries; the IP entries of the same interface are skipped.
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) {
            continue;
        }
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(ifa->ifa_addr);
        if (ll->sll_halen != kMacLen) {
            continue;
        }
        // A configured name is binding: when no entry matches it, the call fails rather than
        // falling back to another interface.
        bool named = !wanted.empty() ? wanted == ifa->ifa_name
                                     : strcmp(ifa->ifa_name, kDefaultHwInterface) == 0;
        if (named) {
            chosen = ll;
            break;
        }
        // Remembers the first usable interface but keeps walking, because a later "en0" still
        // wins. The list lo, eth0, en0 gives en0; lo, eth0, wlan0 gives eth0.
        if (wanted.empty() && chosen == nullptr && (ifa->ifa_flags & IFF_LOOPBACK) == 0 &&
            !isZeroAddress(ll->sll_addr, kMacLen)) {
            chosen = ll;
        }
    }
    if (chosen == nullptr) {
        return -1;
    }
    memcpy(mac, chosen->sll_addr, kMacLen);
    return 0;
}

int systemHostName(char* buf, size_t len)
{
    return gethostname(buf, len);
}

int systemDomainName(char* buf, size_t len)
{
    int rc = getdomainname(buf, len);
    // An unset domain becomes an empty text, so the kernel's marker does not end up in the
    // hardware id.
    if (rc == 0 && strncmp(buf, kNoDomainName, len) == 0) {
        buf[0] = '\0';
    }
    return rc;
}

// Reads the identity parts through the current sources. Returns false (after a report)
// when a part cannot be read.
bool readIdentityParts(char macText[2 * kMacLen + 1], char host[kNameBufSize], char domain[kNameBufSize])
{
    VPL_IdentitySource_t source;
    std::string ifName;
    {
        // Copied under the lock and used after it is released, so a slow hook does not hold up the
        // setters and a hook that calls one of them does not deadlock.
        std::lock_guard<std::mutex> lock(s_settingsMutex);
        source = s_identitySource;
        ifName = s_hwInterfaceName;
    }
    unsigned char mac[kMacLen] = {};
    // A hook replaces the system look-up completely; the configured interface name has no effect
    // then.
    int rc = source.getMacAddress ? source.getMacAddress(mac) : systemMacAddress(ifName, mac);
    if (rc != 0) {
        VPL_REPORT_WARN("%s failed: %d", "getMacAddress", -1);
        return false;
    }
    // Six bytes give 12 hex digits, which with the NUL exactly fill the 13 bytes of macText.
    snprintf(macText, 2 * kMacLen + 1, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    if (strcmp(macText, kPlaceholderMac) == 0) {
        VPL_REPORT_INFO("%s returns invalid MAC address: %s", "getMacAddress", macText);
        return false;
    }
    host[0] = '\0';
    rc = source.getHostName ? source.getHostName(host, kNameBufSize) : systemHostName(host, kNameBufSize);
    // gethostname need not terminate a name that it had to cut, and a hook may fill the whole
    // buffer.
    host[kNameBufSize - 1] = '\0';
    if (rc != 0) {
        VPL_REPORT_WARN("%s failed: %d", "gethostname", rc);
        return false;
    }
    domain[0] = '\0';
    rc = source.getDomainName ? source.getDomainName(domain, kNameBufSize)
                              : systemDomainName(domain, kNameBufSize);
    domain[kNameBufSize - 1] = '\0';
    if (rc != 0) {
        VPL_REPORT_WARN("%s failed: %d", "getdomainname", rc);
        return false;
    }
    return true;
}

// The first line of a small system file, without its line end; empty when unreadable.
std::string readFirstLine(const char* path)
{
    std::string line;
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        return line;
    }
    // Takes at most 511 characters; the rest of a longer line is dropped.
    char buf[kInfoBufSize * 2];
    if (fgets(buf, sizeof buf, f) != nullptr) {
        line = buf;
    }
    fclose(f);
    // fgets keeps the line end, and trailing blanks go with it: "Board \n" becomes "Board". A line
    // of blanks alone ends up empty and is then treated as missing.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

// Copies `text` into a new 256-byte buffer. VPL_ERR_NOMEM, or VPL_ERR_FAIL when the text
// does not fit or is not UTF-8.
int makeInfoText(const std::string& text, MallocText* out)
{
    MallocText buf(static_cast<char*>(calloc(1, kInfoBufSize)));
    if (!buf) {
        return VPL_ERR_NOMEM;
    }
    // The NUL needs a byte too, so 255 bytes fit and 256 are refused. The text is rejected rather
    // than cut, since a cut could split a UTF-8 character.
    if (text.size() >= kInfoBufSize || !VPL_IsValidUtf8(text.data(), text.size())) {
        return VPL_ERR_FAIL;
    }
    memcpy(buf.get(), text.c_str(), text.size() + 1);
    *out = std::move(buf);
    return VPL_OK;
}

// Asks the system for the home directory: $HOME, else the password database.
bool homeDirectoryCString(std::string* out)
{
    const char* env = getenv("HOME");
    if (env != nullptr && env[0] != '\0') {
        *out = env;
        return true;
    }
    // sysconf returns -1 when the system names no limit; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? (size_t)size : 16384, '\0');
    struct passwd pw;
    struct passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked. The
    // strings in pw lie in buf, hence the copy before returning.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
        *out = result->pw_dir;
        return true;
    }
    return false;
}

}  // namespace

extern "C" int VPL_Init(void)
{
    if (s_initialized.load(std::memory_order_acquire)) {
        return VPL_ERR_ALREADY_INIT;
    }
    seedRandom();
    memcpy(s_fallbackHwUuid, "RAND", kRandPrefixLen);
    for (size_t i = kRandPrefixLen; i < VPL_FALLBACK_HWUUID_LEN; i++) {
        // A draw of 130 leaves 130 % 64 = 2, which gives the character '4'.
        s_fallbackHwUuid[i] = (char)(rand() % kFallbackAlphabetSize + kFallbackFirstChar);
    }
    s_fallbackHwUuid[VPL_FALLBACK_HWUUID_LEN] = '\0';
    s_initialized.store(1, std::memory_order_release);
    return VPL_OK;
}

extern "C" void VPL_SetReportCallback(VPL_ReportCallback_t callback)
{
    s_reportCallback.store(callback, std::memory_order_release);
}

extern "C" VPL_ReportCallback_t VPL_GetReportCallback(void)
{
    return s_reportCallback.load(std::memory_order_acquire);
}

extern "C" void VPL_Report(int level, const char* file, int line, const char* format, ...)
{
    // Loaded once, so the null test and the call below use the same pointer even if another thread
    // changes the callback meanwhile. Without a callback the message is not formatted at all.
    VPL_ReportCallback_t callback = s_reportCallback.load(std::memory_order_acquire);
    if (callback == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    MallocText text(vpl_internal::vmallocPrintf(format, ap));
    va_end(ap);
    VPL_ReportMsg_t report;
    // The text and the report record end with this call, so a callback that keeps anything has to
    // copy it. When formatting fails, the fixed text still lets the report through.
    report.msg = text ? text.get() : "Alloc failed while reporting!";
    report.thread = VPLThread_Self();
    report.file = file;
    report.line = line;
    report.level = level;
    callback(&report);
}

extern "C" int VPL_GetHwUuid(char** hwUuid)
{
    if (hwUuid == nullptr) {
        return VPL_ERR_INVALID;
    }
    *hwUuid = nullptr;
    if (!s_initialized.load(std::memory_order_acquire)) {
        return VPL_ERR_NOT_INIT;
    }
    char macText[2 * kMacLen + 1];
    char host[kNameBufSize];
    char domain[kNameBufSize];
    char* result;
    // The parts are used together or not at all. Address 0A1B2C3D4E5F, host "box" and no domain
    // give "0A1B2C3D4E5F.box.", with the final dot kept; one unreadable part switches to the
    // fallback id.
    if (readIdentityParts(macText, host, domain)) {
        result = VPLString_MallocPrintf("%s.%s.%s", macText, host, domain);
    } else {
        // Handed out as a malloc'd copy, so VPL_ReleaseHwUuid can free either kind of id.
        result = static_cast<char*>(malloc(kFallbackSize));
        if (result != nullptr) {
            memcpy(result, s_fallbackHwUuid, kFallbackSize);
        }
    }
    if (result == nullptr) {
        return VPL_ERR_NOMEM;
    }
    *hwUuid = result;
    return VPL_OK;
}

extern "C" void VPL_ReleaseHwUuid(char* hwUuid)
{
    free(hwUuid);
}

extern "C" int VPL_GetOSUserId(char** osUserId)
{
    if (osUserId == nullptr) {
        return VPL_ERR_INVALID;
    }
    *osUserId = nullptr;
    if (!s_initialized.load(std::memory_order_acquire)) {
        return VPL_ERR_NOT_INIT;
    }
    // The real user id in decimal, not the effective one.
    char* result = VPLString_MallocPrintf("%u", (unsigned int)getuid());
    if (result == nullptr) {
        return VPL_ERR_NOMEM;
    }
    *osUserId = result;
    return VPL_OK;
}

extern "C" void VPL_ReleaseOSUserId(char* osUserId)
{
    free(osUserId);
}

extern "C" int VPL_GetDeviceInfo(char** manufacturer, char** model)
{
    if (manufacturer == nullptr || model == nullptr) {
        return VPL_ERR_INVALID;
    }
    *manufacturer = nullptr;
    *model = nullptr;
    if (!s_initialized.load(std::memory_order_acquire)) {
        return VPL_ERR_NOT_INIT;
    }
    VPL_IdentitySource_t source;
    {
        std::lock_guard<std::mutex> lock(s_settingsMutex);
        source = s_identitySource;
    }
    std::string vendorText;
    std::string modelText;
    if (source.getDeviceInfo) {
        // Twice the size of a result, so a text of 256 to 511 bytes arrives whole and is refused
        // by makeInfoText instead of being shortened unnoticed.
        char vendor[kInfoBufSize * 2] = {};
        char product[kInfoBufSize * 2] = {};
        if (source.getDeviceInfo(vendor, product, sizeof vendor) != 0) {
            return VPL_ERR_FAIL;
        }
        vendor[sizeof vendor - 1] = '\0';
        product[sizeof product - 1] = '\0';
        vendorText = vendor;
        modelText = product;
    } else {
        vendorText = readFirstLine(kDmiVendorPath);
        modelText = readFirstLine(kDmiProductPath);
    }
    struct utsname uts;
    // Fills in just the half that could not be read, as on machines without DMI files. Answers
    // from a hook stand as they are, even when empty.
    if (!source.getDeviceInfo && (vendorText.empty() || modelText.empty()) && uname(&uts) == 0) {
        if (vendorText.empty()) {
            vendorText = uts.sysname;
        }
        if (modelText.empty()) {
            modelText = uts.machine;
        }
    }
    MallocText vendorBuf;
    MallocText modelBuf;
    int rc = makeInfoText(vendorText, &vendorBuf);
    if (rc == VPL_OK) {
        rc = makeInfoText(modelText, &modelBuf);
    }
    // Nothing is handed out until both texts are ready; if the second one fails, the first is
    // freed by its owner.
    if (rc != VPL_OK) {
        return rc;
    }
    *manufacturer = vendorBuf.release();
    *model = modelBuf.release();
    return VPL_OK;
}

extern "C" void VPL_ReleaseDeviceInfo(char* manufacturer, char* model)
{
    free(manufacturer);
    free(model);
}

extern "C" int VPL_GetOSVersion(char** osVersion)
{
    if (osVersion == nullptr) {
        return VPL_ERR_INVALID;
    }
    *osVersion = nullptr;
    if (!s_initialized.load(std::memory_order_acquire)) {
        return VPL_ERR_NOT_INIT;
    }
    struct utsname uts;
    if (uname(&uts) != 0) {
        return VPL_ERR_FAIL;
    }
    MallocText buf;
    // Release "6.1.0" gives "Linux 6.1.0".
    int rc = makeInfoText(std::string("Linux ") + uts.release, &buf);
    if (rc != VPL_OK) {
        return rc;
    }
    *osVersion = buf.release();
    return VPL_OK;
}

extern "C" void VPL_ReleaseOSVersion(char* osVersion)
{
    free(osVersion);
}

// The result points into s_appHomeDir: the caller must not free it, and it holds only until
// VPL_SetAppHomeDirectory changes the string.
extern "C" int VPL_GetAppHomeDirectory(const char** homeDir)
{
    if (homeDir == nullptr) {
        return VPL_ERR_FAULT;
    }
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    // The system's answer is kept after the first success. A failed look-up is not remembered, so
    // the next call asks again.
    if (!s_appHomeDirKnown) {
        s_appHomeDirKnown = homeDirectoryCString(&s_appHomeDir);
        if (!s_appHomeDirKnown) {
            return VPL_ERR_NOENT;
        }
    }
    *homeDir = s_appHomeDir.c_str();
    return VPL_OK;
}

extern "C" int VPL_SetAppHomeDirectory(const char* homeDir)
{
    try {
        std::lock_guard<std::mutex> lock(s_settingsMutex);
        // Null drops the stored directory, and the next getter call asks the system afresh.
        if (homeDir == nullptr) {
            s_appHomeDir.clear();
            s_appHomeDirKnown = false;
        } else {
            s_appHomeDir = homeDir;
            s_appHomeDirKnown = true;
        }
    } catch (const std::bad_alloc&) {
        // No exception may cross into C callers. The flag is set after the assignment, so running
        // out of memory leaves the earlier setting in force.
        return VPL_ERR_NOMEM;
    }
    return VPL_OK;
}

extern "C" void VPL_SetIdentitySource(const VPL_IdentitySource_t* source)
{
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    // The structure is copied, so the caller's may go away afterwards. Null clears the hooks and
    // brings back the system's own sources.
    s_identitySource = source ? *source : VPL_IdentitySource_t{};
}

extern "C" int VPL_SetHwInterfaceName(const char* ifName)
{
    try {
        std::lock_guard<std::mutex> lock(s_settingsMutex);
        // Null and an empty name both restore the default choice.
        s_hwInterfaceName = ifName ? ifName : "";
    } catch (const std::bad_alloc&) {
        return VPL_ERR_NOMEM;
    }
    return VPL_OK;
}

extern "C" int VPL_SeedRandom(void)
{
    seedRandom();
    return VPL_OK;
}

extern "C" uint32_t VPL_Random32(void)
{
    // One rand() draw gives at most 31 bits with glibc, so the low halves of two draws are joined:
    // 0x12345678 and 0x0ABCDEF0 give 0x5678DEF0. Separate statements fix the order of the draws.
    uint32_t high = (uint32_t)rand() << 16;
    return high | ((uint32_t)rand() & 0xFFFFu);
}

// The three power calls have no effect and report success, so callers need no special case here.
extern "C" int VPLPowerMan_Start(void)
{
    return VPL_OK;
}

extern "C" int VPLPowerMan_Stop(void)
{
    return VPL_OK;
}

extern "C" int VPLPowerMan_SetKeepAwakeTime(VPLTime_t time)
{
    (void)time;
    return VPL_OK;
}
