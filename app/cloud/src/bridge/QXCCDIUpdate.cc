// The software-update check and download, and the reading of the downloaded package.
//
// The package comes from the network, so it is read with suspicion: only the one entry
// "package.txt" is taken out of it (an entry named absolutely, with a ".." component or
// stored as a link is refused), at most kQXPackageTextLimit bytes of it, and the address
// it names is used only when it is an http or https URL.
#include <sys/stat.h>
#include <unzip.h>

#include <chrono>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDICommander.h"
#include "dispatch/clock.h"
#include "foundation/NSFileManager.h"
#include "foundation/UTF8.h"

int QXCompareVersions(const std::string& a, const std::string& b) {
    size_t i = 0;
    size_t j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ie = i;
            size_t je = j;
            while (ie < a.size() && digit(a[ie])) ++ie;
            while (je < b.size() && digit(b[je])) ++je;
            // Compare the runs by value without converting: leading zeros off, then
            // length, then digits.
            size_t is = i;
            size_t js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            if (ie - is != je - js) return ie - is < je - js ? -1 : 1;
            const int c = a.compare(is, ie - is, b, js, je - js);
            if (c != 0) return c < 0 ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        const unsigned char ca = static_cast<unsigned char>(a[i]);
        const unsigned char cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::optional<std::string> QXParseUpdateAddress(const std::string& text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;  // ASCII, no blanks or controls
    }
    const auto url = NSURL::URLWithString(text);
    if (!url) return std::nullopt;
    const std::string scheme = NSString::lowercaseString(url->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // An authority must follow the "//" ("https:///x" names no host).
    const size_t slashes = text.find("://");
    if (slashes == std::string::npos || slashes + 3 >= text.size() || text[slashes + 3] == '/') return std::nullopt;
    if (url->host().empty()) return std::nullopt;
    return text;
}

namespace {

constexpr const char* kPackageText = "package.txt";

// The entry's name is safe when it is relative and has no ".." component.
bool safeEntryName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    if (name.size() > 1 && name[1] == ':') return false;
    size_t start = 0;
    for (size_t k = 0; k <= name.size(); ++k) {
        if (k == name.size() || name[k] == '/' || name[k] == '\\') {
            if (name.compare(start, k - start, "..") == 0) return false;
            start = k + 1;
        }
    }
    return true;
}

// Unix-made archives keep the file mode in the upper half of the external attributes.
bool isLink(const unz_file_info64& info) {
    const unsigned madeBy = static_cast<unsigned>(info.version >> 8);
    if (madeBy != 3) return false;  // not unix: no mode is kept
    const unsigned mode = static_cast<unsigned>(info.external_fa >> 16);
    return S_ISLNK(mode);
}

}  // namespace

std::optional<std::string> QXReadUpdatePackage(const std::string& zipPath, const std::string& folder) {
    unzFile zip = unzOpen64(zipPath.c_str());
    if (!zip) return std::nullopt;
    std::optional<std::string> text;
    bool refused = false;
    int rc = unzGoToFirstFile(zip);
    while (rc == UNZ_OK) {
        unz_file_info64 info{};
        char name[1024];
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) break;
        const std::string entry(name, strnlen(name, sizeof(name)));
        if (!safeEntryName(entry) || isLink(info)) {
            // Nothing of a package that tries to write outside its folder is trusted.
            QXPAppLog("Refused package entry: %@", UTF8_IsValid(entry) ? entry : std::string("(not UTF-8)"));
            refused = true;
            break;
        }
        if (entry == kPackageText && !text) {
            if (info.uncompressed_size > kQXPackageTextLimit) {
                refused = true;
                break;
            }
            if (unzOpenCurrentFile(zip) != UNZ_OK) break;
            std::string bytes;
            char buf[1024];
            for (;;) {
                const int n = unzReadCurrentFile(zip, buf, sizeof(buf));
                if (n <= 0) {
                    if (n < 0) bytes.clear();
                    break;
                }
                bytes.append(buf, static_cast<size_t>(n));
                if (bytes.size() > kQXPackageTextLimit) break;
            }
            const bool crcOk = unzCloseCurrentFile(zip) == UNZ_OK;
            if (!crcOk || bytes.size() > kQXPackageTextLimit) {
                refused = true;
                break;
            }
            text = std::move(bytes);
        }
        rc = unzGoToNextFile(zip);
    }
    unzClose(zip);
    if (refused || !text) return std::nullopt;
    // The text is kept in the package folder as the package's file, as unpacking would.
    NSData_writeToFile_atomically(*text, NSString::stringByAppendingPathComponent(folder, kPackageText), true);
    return QXParseUpdateAddress(*text);
}

namespace {

// Tells the daemon which version of the program asks, then asks it for an update of that
// version: every update question starts so. The steps are logged under the caller's
// name; `passNote` when the check succeeds.
int setVersionAndCheck(CCDIPort& port, const std::string& guid, const std::string& version, bool updateCache,
                       const char* passNote, ccd::SWUpdateCheckOutput& out,
                       QXPLogSite where = {}) {
    const auto log = [&](const std::string& message) {
        QXPAppLog_Write(where.function, where.line, message);
    };
    ccd::SWUpdateSetCcdVersionInput vin;
    vin.set_ccd_guid(guid);
    vin.set_ccd_version(version);
    int rc = port.SWUpdateSetCcdVersion(vin);
    if (rc != 0) {
        log(NSString::stringWithFormat("Error! Fail to set ccd verison for guid(%@). Error Code: %i", guid, rc));
        return rc;
    }
    log("End CCDISWUpdateSetCcdVersion --- PASS!");
    ccd::SWUpdateCheckInput in;
    in.set_app_guid(guid);
    in.set_app_version(version);
    in.set_update_cache(updateCache);
    rc = port.SWUpdateCheck(in, out);
    if (rc != 0) {
        log(NSString::stringWithFormat("Error! Fail to check software update for guid(%@). Error Code: %i", guid, rc));
        return rc;
    }
    log(passNote);
    return 0;
}

}  // namespace

int QXCCDICommander::checkSoftwareUpdateForGUID_andVersion_toBitmask_andLatestVersion_isUpdateCache(
    const std::string& guid, const std::string& version, uint64_t* mask, std::string* latestVersion, bool updateCache) {
    ccd::SWUpdateCheckOutput out;
    const int rc = setVersionAndCheck(*port_, guid, version, updateCache, "End swUpdateCheckForGUID --- PASS!", out);
    if (rc != 0) return rc;
    if (out.update_mask() == 0) {
        if (mask) *mask = 0;
        return 0;
    }
    if (latestVersion) *latestVersion = out.latest_app_version();
    if (mask) *mask = QXCompareVersions(version, out.latest_app_version()) > 0 ? 0 : out.update_mask();
    return 0;
}

int QXCCDICommander::getSoftwareUpdateForGUID_andVersion_toURL(const std::string& guid, const std::string& version,
                                                               std::optional<std::string>* url) {
    ccd::SWUpdateCheckOutput cout;
    int rc = setVersionAndCheck(*port_, guid, version, false, "End CCDISWUpdateCheck --- PASS!", cout);
    if (rc != 0) return rc;
    ccd::SWUpdateBeginDownloadInput bin;
    ccd::SWUpdateBeginDownloadOutput bout;
    bin.set_app_guid(guid);
    bin.set_app_version(cout.latest_app_version());
    rc = port_->SWUpdateBeginDownload(bin, bout);
    if (rc != 0) {
        QXPAppLog("Error! Fail to download software update for guid(%@). Error Code: %i", guid, rc);
        return rc;
    }
    QXPAppLog("End CCDISWUpdateBeginDownload --- PASS!");
    const uint64_t handle = bout.handle();
    for (bool first = true;; first = false) {
        // Polls are spaced, so that a long download does not keep a core busy asking.
        if (!first) Clock::sleepFor(std::chrono::milliseconds(kProgressPollIntervalMs));
        ccd::SWUpdateGetDownloadProgressInput pin;
        ccd::SWUpdateGetDownloadProgressOutput pout;
        pin.set_handle(handle);
        rc = port_->SWUpdateGetDownloadProgress(pin, pout);
        if (rc != 0) {
            QXPAppLog("Error! Fail to get download progress for guid(%@). Error Code: %i", guid, rc);
            return rc;
        }
        if (pout.state() != ccd::SWU_DLSTATE_IN_PROGRESS) break;
    }
    QXPAppLog("End CCDISWUpdateGetDownloadProgress --- PASS!");
    const std::string folder =
        NSString::stringByAppendingPathComponent(QXFilePathManager::getTemporaryDirectory(), "SW_UPDATE");
    ::mkdir(folder.c_str(), 0700);
    const std::string package = NSString::stringByAppendingPathComponent(folder, "package.zip");
    ccd::SWUpdateEndDownloadInput ein;
    ein.set_handle(handle);
    ein.set_file_location(package);
    rc = port_->SWUpdateEndDownload(ein);
    if (rc != 0) {
        QXPAppLog("Error! Fail to end software download for guid(%@). Error Code: %i", guid, rc);
        return rc;
    }
    QXPAppLog("End CCDISWUpdateEndDownload --- PASS!");
    if (auto address = QXReadUpdatePackage(package, folder)) {
        if (url) *url = *address;
    }
    NSFileManager::defaultManager().removeItemAtPath_error(folder, nullptr);
    return 0;
}
