// The feedback log upload of the infrastructure client: packing the logs into one zip
// and sending it as one multipart POST.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "base/QXPAppLog.h"
#include "cloud/QXOPSCommander.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "foundation/UIDevice.h"

namespace {

// The documents path is joined to this folder as it stands, hence the slash at the front; the one
// at the end lets file names be appended directly.
constexpr const char* kDaemonLogFolder = "/norvel/logs/QXCCDICommander/";
constexpr const char* kSpecialLogs = "special_logs";

// The temporary directory is joined without a separator, so it has to end in a slash. The name
// depends on the clock, so callers ask once and keep the path for closing the archive.
std::string NewArchivePath() {
    NSDateFormatter formatter;
    formatter.setDateFormat("yyyyMMdd_HHmmss_A");
    return NSTemporaryDirectory() + formatter.stringFromDate(NSDate::date()) + ".zip";
}

// Adds the file at `path` as the entry `name`, dated with the file's modification time
// in local time. False (nothing added) when the file cannot be read or written.
bool AddFile(zipFile zip, const std::string& path, const std::string& name) {
    struct stat st {};
    // Only regular files pass. A sub-folder met in a log listing is refused here, and the caller
    // logs that and goes on.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The whole file is read at once, so the size that picks the zip64 flag and the bytes written
    // agree even while a log is still growing.
    const std::optional<std::string> bytes = NSData_dataWithContentsOfFile(path);
    if (!bytes) return false;
    zip_fileinfo info{};
    std::tm local{};
    const time_t mtime = st.st_mtime;
    localtime_r(&mtime, &local);
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    // The zip's month counts from 0 like tm_mon, but its year is the full one: a tm_year of 124
    // becomes 2024.
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    // Zip64 must be chosen when the entry is opened; from 0xffffffff bytes up, the 32-bit size
    // fields no longer do.
    if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, bytes->size() >= 0xffffffffULL ? 1 : 0) != ZIP_OK)
        return false;
    bool ok = true;
    // zipWriteInFileInZip takes at most 4 GiB - 1 per call.
    for (size_t done = 0; ok && done < bytes->size();) {
        // Steps of 1 GiB: 2.5 GiB go out as 1, 1 and 0.5 GiB. An empty file skips the loop and
        // becomes an entry without bytes.
        const size_t chunk = std::min<size_t>(bytes->size() - done, 1u << 30);
        ok = zipWriteInFileInZip(zip, bytes->data() + done, static_cast<unsigned>(chunk)) == ZIP_OK;
        done += chunk;
    }
    // The close stands left of && so that it also runs after a failed write; with the operands
    // swapped the entry would stay open.
    return zipCloseFileInZip(zip) == ZIP_OK && ok;
}

// Closes the archive; its path, or "" with the unfinished file removed.
std::string CloseArchive(zipFile zip, const std::string& path) {
    if (zipClose(zip, nullptr) == ZIP_OK) return path;
    NSFileManager::defaultManager().removeItemAtPath_error(path, nullptr);
    return "";
}

}  // namespace

// When this is empty, compressLogFiles leaves out the daemon's logs but still packs the app's own.
std::optional<std::string> QXOPSCommander::applicationDocumentsDirectory() {
    const std::vector<std::string> folders =
        NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true);
    if (folders.empty()) return std::nullopt;
    return folders.front();
}

// Returns bare names, not paths, oldest first; a folder that cannot be listed gives an empty list.
// Dates are collected before sorting, so each file's attributes are read once and cannot change
// between comparisons.
std::vector<std::string> QXOPSCommander::filesByModDate(const std::string& folder) {
    const std::optional<std::vector<std::string>> names =
        NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(folder, nullptr);
    if (!names) return {};
    std::vector<std::pair<double, std::string>> dated;
    for (const std::string& name : *names) {
        // "logs" and "logs/" both give "logs/a.log". An empty folder gets no slash, which would
        // turn the name into an absolute path.
        const std::string path = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + name;
        const auto attributes = NSFileManager::defaultManager().attributesOfItemAtPath_error(path, nullptr);
        // A file may vanish between the listing and this look-up; it is then left out.
        if (!attributes) continue;
        dated.emplace_back(attributes->fileModificationDate.timeIntervalSince1970(), name);
    }
    // Files with equal times keep the order of the listing.
    std::stable_sort(dated.begin(), dated.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> result;
    for (auto& [time, name] : dated) result.push_back(std::move(name));
    return result;
}

// Opening and closing with no entry in between still yields a well-formed zip, so the form has a
// file to send when no data is shared.
std::string QXOPSCommander::createEmptyZipFile() {
    const std::string path = NewArchivePath();
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) return "";
    return CloseArchive(zip, path);
}

// A log that cannot be added costs one log line; the result is "" only when the archive itself
// cannot be opened or closed. Entries carry bare file names, so the zip does not show which folder
// a log came from.
std::string QXOPSCommander::compressLogFiles() {
    const std::string path = NewArchivePath();
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) return "";
    if (const std::optional<std::string> documents = applicationDocumentsDirectory()) {
        const std::string daemonLogs = *documents + kDaemonLogFolder;
        const std::string special = daemonLogs + kSpecialLogs + "/";
        for (const char* name : {"CCDStart.log", "CCDLogin.log"}) {
            const std::string file = special + name;
            // The existence test comes first so that an absent special log is passed over
            // silently, and just a present one that fails is reported.
            if (NSFileManager::defaultManager().fileExistsAtPath(file) && !AddFile(zip, file, name))
                QXPAppLog("log %@ could not be added", std::string(name));
        }
        // Every daemon log present goes in, also a lone one beside no special-logs folder.
        for (const std::string& name : filesByModDate(daemonLogs)) {
            // This sub-folder was handled above; AddFile would refuse it and leave a misleading
            // log line.
            if (name == kSpecialLogs) continue;
            if (!AddFile(zip, daemonLogs + name, name)) QXPAppLog("log %@ could not be added", name);
        }
    }
    const std::string appLogs = QXPAppLog_Folder() + "/";
    if (auto names = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(appLogs, nullptr)) {
        for (const std::string& name : *names)
            if (!AddFile(zip, appLogs + name, name)) QXPAppLog("log %@ could not be added", name);
    }
    return CloseArchive(zip, path);
}

// The free text comes last, so line breaks in it cannot shift the labelled lines above.
std::string QXOPSCommander::getLogDescriptionString(const std::string& description) {
    const NSBundle& bundle = NSBundle::mainBundle();
    const UIDevice& device = UIDevice::currentDevice();
    std::string text = "File:Single Zipped Log";
    text += NSString::stringWithFormat("\nApplication:%@ %@", bundle.objectForInfoDictionaryKey("CFBundleName"),
                                       bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"));
    text += NSString::stringWithFormat("\nDevice:%@", device.model());
    text += NSString::stringWithFormat("\nPlatform:%@ %@", device.systemName(), device.systemVersion());
    text += NSString::stringWithFormat("\nDescription:%@", description);
    QXPAppLog("Send Description: %@", text);
    return text;
}

// Blocks the calling thread until the request ends. True needs three things at once: no error, a
// response, and status 200 exactly, so a 204 counts as refused.
bool QXOPSCommander::logUpload_userName_andDescription_enableShareData_enableNotifyMail(
    const std::optional<std::string>& uploadURL, const std::string& userId, const std::string& email,
    const std::string& description, bool shareData, bool notifyMail) {
    QXPAppLog("logUpload userId = %@ email = %@ description = %@ shareData = %d notifyMail = %d", userId, email,
              description, shareData ? 1 : 0, notifyMail ? 1 : 0);
    const std::string archive = shareData ? compressLogFiles() : createEmptyZipFile();
    const std::string boundary = kLogUploadBoundary;
    // By the multipart rules the leading CRLF belongs to the delimiter, so a field's value ends
    // exactly where it was appended.
    const std::string separator = "\r\n--" + boundary + "\r\n";
    std::string body = separator + "Content-Disposition: form-data; name=\"userId\"\r\n\r\n" + userId;
    if (notifyMail) body += separator + "Content-Disposition: form-data; name=\"email\"\r\n\r\n" + email;
    body += separator + "Content-Disposition: form-data; name=\"description\"\r\n\r\n" +
            getLogDescriptionString(description);
    body += separator + "Content-Disposition: form-data; name=\"Upload\";filename=\"" + archive +
            "\"\r\nContent-Type:text/plain\r\n\r\n";
    // Without an archive, or with one that cannot be read, the file part stays in the form with no
    // bytes and the other fields are still sent.
    if (!archive.empty()) body += NSData_dataWithContentsOfFile(archive).value_or("");
    body += "\r\n--" + boundary + "--\r\n";

    bool accepted = false;
    const std::optional<NSURL> url = uploadURL ? NSURL::URLWithString(*uploadURL) : std::nullopt;
    if (url) {
        NSURLRequest request =
            NSURLRequest::requestWithURL_cachePolicy_timeoutInterval(*url, NSURLRequestReloadIgnoringLocalCacheData, 0);
        request.setHTTPMethod("POST");
        request.setValue_forHTTPHeaderField("300", "Keep-Alive");
        request.setValue_forHTTPHeaderField("multipart/form-data; boundary=" + boundary, "Content-Type");
        // The size has to be taken before the next statement moves the body away. These setters
        // take the value first and the header name second.
        request.setValue_forHTTPHeaderField(std::to_string(body.size()), "Content-Length");
        request.setHTTPBody(std::move(body));
        std::optional<NSHTTPURLResponse> response;
        NSError error;
        const std::string reply =
            NSURLConnection::sendSynchronousRequest_returningResponse_error(request, &response, &error);
        QXPAppLog("logUpload URL = %@ status = %ld error = %@ length = %lu body = %@", url->absoluteString(),
                  response ? response->statusCode() : 0L, error.localizedDescription,
                  static_cast<unsigned long>(reply.size()), reply);
        accepted = !error && response && response->statusCode() == 200;
    } else {
        QXPAppLog("logUpload: no upload address");
    }
    // Reached on success, refusal and missing address alike, so the temporary archive does not
    // outlive the call.
    if (!archive.empty()) NSFileManager::defaultManager().removeItemAtPath_error(archive, nullptr);
    return accepted;
}
