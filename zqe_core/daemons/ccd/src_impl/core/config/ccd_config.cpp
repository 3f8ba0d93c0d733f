#include "ccd_config.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ccd_util.hpp"
#include "conf.h"
#include "file_utils.h"
#include "log.h"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vplex_http2.h"
#include "vplex_shared_object.h"

CCDConfig __ccdConfig;

namespace {

constexpr const char* kDefaultAppDataPath = "/temp/tobrin";
constexpr size_t kMaxBasePathLen = 913;
constexpr const char* kKeychainObject = "ccdconf";

// Copies `src` cut to size - 1 characters.
void copyCut(char* dst, size_t size, const char* src) {
    const size_t n = std::min(strlen(src), size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void setDefaults() {
#define SET_FLAG(name, def) __ccdConfig.name = (def);
#define SET_INT(name, def) __ccdConfig.name = (def);
#define SET_TEXT(name, size, def) copyCut(__ccdConfig.name, sizeof(__ccdConfig.name), def);
    CCD_CONFIG_FLAGS(SET_FLAG)
    CCD_CONFIG_INTS(SET_INT)
    CCD_CONFIG_TEXTS(SET_TEXT)
#undef SET_FLAG
#undef SET_INT
#undef SET_TEXT
}

// Makes "<base>/conf/ccd.conf" mirror the keychain object: written whole (temporary
// file, sync, rename) when the object exists, deleted when it does not.
void copyConfigFromKeychain(const std::string& base) {
    const std::string confDir = base + "/conf";
    const std::string confFile = confDir + "/ccd.conf";
    const void* data = nullptr;
    size_t length = 0;
    SharedObjectResultScope scope;
    VPLSharedObject_GetData(VPLSharedObject_ConfigNamespace(), kKeychainObject, &data, &length);
    if (data != nullptr) {
        LOG_INFO("Data found, writing to file");
        if (VPLFile_CheckAccess(confDir.c_str(), F_OK) != 0) {
            const int rc = Util_CreatePathEx(confDir.c_str(), true, false);
            if (rc != 0) LOG_ERROR("Create directory error: %d", rc);
        }
        const int rc = Util_WriteFile(confFile.c_str(), data, length);
        if (rc < 0) LOG_ERROR("Write file error: %d", rc);
    } else {
        LOG_INFO("Data not found, deleting file");
        if (VPLFile_CheckAccess(confFile.c_str(), F_OK) == 0) {
            const int rc = VPLFile_Delete(confFile.c_str());
            if (rc != 0) LOG_ERROR("Delete file error: %d", rc);
        }
    }
}

void loadFile(const std::string& path) {
    const int rc = CONFLoad(path.c_str());
    // A missing file is reported by the reader itself as "%s does not exist; skipping".
    if (rc != 0 && rc != VPL_ERR_NOENT) LOG_WARN("CONFLoad(%s) returned %d", path.c_str(), rc);
}

bool lookup(const char* name, CONFEntry* entry) { return CONFGetVariable(entry, name) == 0; }

void applyValues() {
    CONFEntry entry;
#define APPLY_FLAG(name, def) \
    if (lookup(#name, &entry)) __ccdConfig.name = (atoi(entry.value) != 0) ? 1 : 0;
#define APPLY_INT(name, def) \
    if (lookup(#name, &entry)) __ccdConfig.name = atoi(entry.value);
#define APPLY_TEXT(name, size, def) \
    if (lookup(#name, &entry)) copyCut(__ccdConfig.name, sizeof(__ccdConfig.name), entry.value);
    CCD_CONFIG_FLAGS(APPLY_FLAG)
    CCD_CONFIG_INTS(APPLY_INT)
    CCD_CONFIG_TEXTS(APPLY_TEXT)
#undef APPLY_FLAG
#undef APPLY_INT
#undef APPLY_TEXT
}

}  // namespace

int CCDConfig_Init(const char* appDataPath) {
    setDefaults();
    const int rc = CONFInit();
    if (rc != 0) return rc;

    std::string base = appDataPath != nullptr ? appDataPath : kDefaultAppDataPath;
    if (base.size() > kMaxBasePathLen) base.resize(kMaxBasePathLen);
    Util_TrimTrailingSlashesInPlace(base);

    if (getenv(CCD_CONFIG_IGNORE_KEYCHAIN_ENV) == nullptr) {
        copyConfigFromKeychain(base);
    } else {
        LOG_INFO("Do not get ccd.conf for keychain.");
    }
    loadFile(base + "/conf/common.conf");
    loadFile(base + "/conf/ccd.conf");
    applyValues();
    CONFQuit();
    return 0;
}

namespace {
// What the last start handed to the HTTP client from the keys (empty: nothing). A later
// start without the key takes it back, so that a removed key does not outlive a restart;
// but when the process has set its own since (a test or tool trusting the cloud it now
// talks to), the client no longer holds what the start applied and that stays.
std::string s_appliedCaFile;
std::string s_appliedResolveList;  // as VPLHttp2::ResolveList gives it back
}  // namespace

int CCDConfig_ApplyTls() {
    if (__ccdConfig.caFile[0] != '\0') {
        VPLHttp2::SetCaFile(__ccdConfig.caFile);
        s_appliedCaFile = __ccdConfig.caFile;
    } else if (!s_appliedCaFile.empty()) {
        if (VPLHttp2::CaFile() == s_appliedCaFile) VPLHttp2::SetCaFile("");
        s_appliedCaFile.clear();
    }
    std::string entries = __ccdConfig.resolveList;
    if (entries.empty()) {
        if (!s_appliedResolveList.empty() && VPLHttp2::ResolveList() == s_appliedResolveList) {
            const int rc = VPLHttp2::SetResolveList("");
            if (rc != 0) {
                LOG_ERROR("The resolve list was not taken back: %d", rc);
                return rc;
            }
        }
        s_appliedResolveList.clear();
        return 0;
    }
    if (entries[0] == '@') {
        const std::string path = entries.substr(1);
        const int rc = Util_ReadFileToString(path, &entries);
        if (rc < 0) {
            LOG_ERROR("Cannot read the resolve list %s: %d", path.c_str(), rc);
            return VPL_ERR_INVALID;
        }
    }
    const int rc = VPLHttp2::SetResolveList(entries);
    if (rc != 0) {
        LOG_ERROR("The resolve list was not taken: %d", rc);
        return rc;
    }
    s_appliedResolveList = VPLHttp2::ResolveList();
    return 0;
}

void CCDConfig_Print() {
    LOG_INFO("CCD CONFIG");
#define PRINT_NUM(name, def) LOG_INFO(#name " = %d", static_cast<int>(__ccdConfig.name));
#define PRINT_TEXT(name, size, def) LOG_INFO(#name " = \"%s\"", __ccdConfig.name);
    CCD_CONFIG_FLAGS(PRINT_NUM)
    CCD_CONFIG_INTS(PRINT_NUM)
    CCD_CONFIG_TEXTS(PRINT_TEXT)
#undef PRINT_NUM
#undef PRINT_TEXT
    LOG_INFO(" ");
}
