// QXFAQClient: the help screens' questions and answers, from the online FAQ service (plain
// GET requests under "<base>/api/onlinefaq" answered with JSON {"intStatus", "Data"}) and
// from the offline FAQ pages among the app's resources.
//
// Records are dictionaries whose integer fields ("DeptID", "CategoryID") hold int64
// values read from the start of the reply value's text form (so 12 and "12" read the
// same) and whose other fields hold texts with leading white space and line breaks
// skipped; every record holds every key of its kind. A FAQ error has the domain
// "Online FAQ" and the reply's "intStatus" as its code (0: success); error slots are
// written only when given.
//
// Thread safety: no shared state; every operation may run on any thread. The online
// operations block for the whole request (30 s time-out each).
#ifndef ZQE_APP_CLOUD_QXFAQCLIENT_H
#define ZQE_APP_CLOUD_QXFAQCLIENT_H

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/NSError.h"
#include "foundation/NSValueBox.h"

#define QXFAQErrorDomain "Online FAQ"

class QXFAQClient {
public:
    // `baseAddress` is the service's "http://<host>/api/onlinefaq"; `serviceType` the
    // cloud manager's (1, the photo app, lists a third offline category).
    QXFAQClient(std::string baseAddress, int serviceType);
    // The base of the FAQ service the app uses.
    static std::string defaultBaseAddress();

    // The user's first preferred language as the service's langcode ("en" by default)
    // and as the offline pages' code ("ENG" by default).
    static std::string getHelplangCode();
    static std::string getOfflineFaqHtmlPath();

    // A GET of `address`; the parsed JSON object or list of the reply, none when nothing
    // came or it does not parse.
    static std::optional<NSValueBox> getHttpResponseToJson(const std::string& address);
    // The reading of one reply body (what getHttpResponseToJson does after the transfer).
    static std::optional<NSValueBox> parseReplyBody(const std::string& body);

    // Departments ("/dept"): the list whatever the status; *error gets the status.
    std::optional<NSArray> getHelpRootCategory(NSError* error) const;
    // Categories of a department ("/category").
    std::optional<NSArray> getHelpChildCategory(int64_t deptId) const;
    // Entries of one category ("/faq").
    std::optional<NSArray> getHelpFaq_categoryID(int64_t deptId, int64_t categoryId) const;
    // Entries of one department ("/deptfaq"): none unless the status is 0.
    std::optional<NSArray> getHelpRootCategoryFaq_error(int64_t deptId, NSError* error) const;
    // The entry records of a reply's "Data"; those read before a malformed element.
    static NSArray getFaqData(const NSValueBox& reply);
    // Department records of a reply; none when "Data" or an element is malformed.
    static std::optional<NSArray> departmentRecords(const NSValueBox& reply);
    // The entries of every department; none when the department list carries a status.
    std::optional<NSArray> getHelpAllFaq(NSError* error) const;

    // The offline records: categories 9901001 and 9901002, and 9901003 in the photo app;
    // a category whose page the bundle lacks gives no record.
    NSArray getOfflineCatagory() const;
    // {"Title", "LinkURL"} of one offline page; empty when the page is not in the bundle.
    static NSDictionary getOfflineDictionary(const std::string& categoryId);
    // The page's title: the text after the "maintitle2" marker up to "</div>", trimmed,
    // with the character references of the offline pages decoded; none for none.
    static std::optional<std::string> getFAQTitle(const std::optional<std::string>& page);

private:
    std::string baseAddress_;
    int serviceType_;
};

#endif
