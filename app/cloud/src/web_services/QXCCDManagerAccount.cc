// The cloud manager's account web services: the forgotten-password and log-upload
// addresses, the intro video link, account registration, the confirmation-mail resend
// and the feedback log upload. Each asks the daemon for the central infrastructure base
// (no user, no session) first.
#include <string_view>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSNotificationCenter.h"

#define QXNotificationSendFeedbackClicked "QXNotificationSendFeedbackClicked"

namespace {

// The base the daemon forms from an empty infrastructure domain setting: no real
// service answers there, so the pages the user opens go to the default base instead.
constexpr std::string_view kEmptyDomainInfraBase = "https://www.:443";
// The default infrastructure base address (https, no port, no path).
constexpr std::string_view kDefaultInfraBase = "https://www.tobrin.com";

// The central base as the daemon reports it; none when the lookup fails.
std::optional<NSURL> CentralInfraBase(QXCCDICommander& commander) {
    NSDictionary info;
    if (commander.getInfraHttpInfo_forUser(info, 0) != 0) return std::nullopt;
    return NSURL::URLWithString(info.objectForKey("infraUrl").stringValue());
}

}  // namespace

static std::optional<std::string> AccountPageURL(QXCCDManager& manager, const char* path, const char* logText) {
    if (!manager.isCCDStarted()) return std::nullopt;
    std::optional<NSURL> base = CentralInfraBase(*manager.ccdiCommander());
    if (!base) return std::nullopt;
    std::string text = base->absoluteString();
    if (text == kEmptyDomainInfraBase) text = std::string(kDefaultInfraBase);
    text += path;
    QXPAppLog(logText, text);
    return text;
}

std::optional<std::string> QXCCDManager::getForgotPasswordUrlString() {
    QXPAppLog("getForgotPasswordUrlString");
    return AccountPageURL(*this, "/ops/forgotpassword", "getForgotPasswordUrlString result: %@");
}

std::optional<std::string> QXCCDManager::getLogUploadUrlString() {
    QXPAppLog("getLogUploadUrlString");
    return AccountPageURL(*this, "/ops/json/logUpload", "getLogUploadUrlString result: %@");
}

std::optional<std::string> QXCCDManager::getVideoUrlString() {
    std::optional<NSURL> base = CentralInfraBase(*ccdiCommander_);
    if (!base) return std::nullopt;
    opsCommander_->setInfraURL(base);
    const std::optional<std::string> reply = opsCommander_->requestVideoLink();
    if (!reply) return std::nullopt;
    const NSValueBox parsed = NSValueBox::JSONObjectWithData(*reply);
    if (!parsed.dictionary()) return std::nullopt;
    QXPAppLog("getVideoUrlString reply: %@", parsed);
    const NSValueBox& url = parsed["videoUrl"];
    if (url.isNil() || url.isNull()) return std::nullopt;
    return url.stringValue();
}

int QXCCDManager::registeNewAcount(const NSDictionary& form) {
    std::optional<NSURL> base = CentralInfraBase(*ccdiCommander_);
    if (!base) return 404;
    opsCommander_->setInfraURL(base);
    return opsCommander_->registeNewAccount(form);
}

bool QXCCDManager::sendActivationMail(const NSDictionary& parms) {
    std::optional<NSURL> base = CentralInfraBase(*ccdiCommander_);
    if (!base) return false;
    opsCommander_->setInfraURL(base);
    const std::string reply = opsCommander_->request_withHttpMethod_andParms("/ops/json/resendconfirmemail", "POST", parms);
    // Every failure, of transport or of the service, comes back as a text beginning "Error".
    return reply.rfind("Error", 0) != 0;
}

bool QXCCDManager::logUpload_enableShareData_enableNotifyMail_email(const std::string& description, bool shareData,
                                                                     bool notifyMail, const std::string& email) {
    QXPAppLog("logUpload description = %@ shareData = %d notifyMail = %d email = %@", description, shareData ? 1 : 0,
              notifyMail ? 1 : 0, email);
    NSDictionary userInfo;
    if (notifyMail && !email.empty()) userInfo.setObject_forKey(email, "email");
    if (!description.empty()) userInfo.setObject_forKey(description, "description");
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QXNotificationSendFeedbackClicked,
                                                                              nullptr, userInfo);
    QXCCDAccountPtr account = userAccount();
    const std::string userId = std::to_string(account ? account->userId.load() : 0ULL);
    const bool result = opsCommander_->logUpload_userName_andDescription_enableShareData_enableNotifyMail(
        getLogUploadUrlString(), userId, email, description, shareData, notifyMail);
    QXPAppLog("logUpload result = %d", result ? 1 : 0);
    return result;
}
