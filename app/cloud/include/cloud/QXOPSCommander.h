// QXOPSCommander: the client of the infrastructure web service (paths under "/ops/").
// The cloud manager makes one, gives it the service's base address and session values
// after each refresh of the HTTP information and clears them at sign-out. The requests
// of the older documents interface, of the account pages and the feedback log upload go
// through it. Every request is sent synchronously on the calling thread, without cookies
// and without cache; https certificates are always checked by the URL loader.
//
// Query building: the session pair (when both values are set) comes first, then the
// parameters in the dictionary's order; every value is escaped outside the unreserved
// set (letters, digits and -._~), so a value holding "&" or "=" cannot add a parameter.
//
// Thread safety: the three properties are read and written atomically (each as one
// value) from any thread; a request reads them once at its start. Every operation may
// run on any thread.
#ifndef ZQE_APP_CLOUD_QXOPSCOMMANDER_H
#define ZQE_APP_CLOUD_QXOPSCOMMANDER_H

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"

class QXOPSCommander : public NSObject {
public:
    std::optional<NSURL> infraURL() const;
    void setInfraURL(std::optional<NSURL> url);
    std::optional<std::string> serviceTicket() const;
    void setServiceTicket(std::optional<std::string> ticket);
    std::optional<std::string> sessionHandle() const;
    void setSessionHandle(std::optional<std::string> handle);
    // Logs "reset" and sets the ticket, the handle and the address to none, in that order.
    void reset();

    // request:withHttpMethod:andParms: `path` begins with "/"; `parms` maps text keys to
    // text values (other values by their text form), sent in the dictionary's order.
    // Returns the body (UTF-8) for status 200, "Error:" + httpErrorParser(status) for any
    // other status, or the transport failure's description (beginning "Error") when the
    // request failed or no address could be formed. Callers tell failure by the leading
    // "Error".
    std::string request_withHttpMethod_andParms(const std::string& path, const std::string& httpMethod,
                                                const NSDictionary& parms);

    // The intro video link reply: the body for status 200, "Error:..." for another status,
    // none on a transport failure.
    std::optional<std::string> requestVideoLink();

    // registeNewAccount: the form's fields (see QXCCDManager::registeNewAcount) in the
    // query of an empty POST to "/ops/json/register". Only an https base is used: any
    // other gives -1 with nothing sent. Result: the reply's statusCode (0 success, 914 an
    // address already registered), -1 for no body, a body that is no JSON object or one
    // without "statusCode", and for statusCode 5002 the code of its first action error
    // (-106 "rangePwd", -107 "invalidEmail", else 5002).
    int registeNewAccount(const NSDictionary& form);

    // The URL's text with the values of userPwd and reenterUserPwd each replaced by "*";
    // none for none.
    static std::optional<std::string> hideURLPassword(const std::optional<NSURL>& url);
    // hideURLPassword on text, also masking serviceTicket and sessionHandle: what every
    // log line carrying a request address of this client shows.
    static std::string maskedURLText(const std::string& text);
    // One fixed text per HTTP status: 0 offline, 420 "vssQueryError", 504 "Connection
    // timed out", else "Unknown error".
    static std::string httpErrorParser(long status);
    // -106 for none or a text holding "rangePwd", else -107 for "invalidEmail", else 5002.
    static int signUpDataFormatErrorParser(const std::optional<std::string>& error);
    // The registration reply's body read as the result code of registeNewAccount (no
    // body: -1).
    static int parseRegisterReply(const std::optional<std::string>& body);

    // --- feedback log upload ---
    // logUpload:userName:andDescription:enableShareData:enableNotifyMail: one multipart
    // POST to `uploadURL` (none: nothing sent, NO). With `shareData` off an archive with no
    // entries is sent; the e-mail part only with `notifyMail` on. The archive is deleted
    // whatever the outcome. YES exactly when the reply status is 200.
    bool logUpload_userName_andDescription_enableShareData_enableNotifyMail(
        const std::optional<std::string>& uploadURL, const std::string& userId, const std::string& email,
        const std::string& description, bool shareData, bool notifyMail);
    // The five-line description of an upload.
    static std::string getLogDescriptionString(const std::string& description);
    // A zip of the special logs, the daemon logs (oldest first) and the app's hourly logs
    // in the temporary folder; its full path, or "" when it could not be completed.
    static std::string compressLogFiles();
    // A zip without entries; its full path, or "".
    static std::string createEmptyZipFile();
    // The folder's entry names, oldest modification first; empty when it cannot be listed.
    static std::vector<std::string> filesByModDate(const std::string& folder);
    // The first document folder of the user domain, or none.
    static std::optional<std::string> applicationDocumentsDirectory();
    // The multipart boundary of the upload.
    static constexpr const char* kLogUploadBoundary = "---------------------------14737809831466499882746641449";

private:
    // The URL text of `path` on `base` with the query: the session pair (when given),
    // then `parms`, every value escaped.
    static std::string buildURLText(const std::optional<NSURL>& base, const std::string& path,
                                    const std::optional<std::string>& ticket,
                                    const std::optional<std::string>& handle, const NSDictionary& parms);

    mutable std::mutex mutex_;
    std::optional<NSURL> infraURL_;
    std::optional<std::string> serviceTicket_;
    std::optional<std::string> sessionHandle_;
};

#endif
