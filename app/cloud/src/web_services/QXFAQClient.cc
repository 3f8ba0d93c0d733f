// The FAQ client: online FAQ requests and replies, offline FAQ pages.
#include "cloud/QXFAQClient.h"

#include <array>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/QXPAppLog.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "foundation/NSString.h"
#include "net/NSURLConnection.h"

namespace {

// Fetches FAQ departments, categories and entries over HTTP as JSON, and builds similar records
// from HTML pages in the app bundle. The user's first preferred language selects a table row,
// whose codes go into the request address or the page's file name. An online reply passes through
// the shared fetch and parse step, then each list element becomes a record with a fixed set of
// keys. An element of the wrong shape raises ShapeError, which is caught where the list is read
// and does not leave the client. Where a method takes an error pointer, the service's own status
// number is reported through it, with 0 for success.
struct LanguageRow {
    std::string_view language, langCode, pageCode;
};

// Compared whole and case-sensitively; the first match wins.
constexpr std::array<LanguageRow, 23> kLanguages = {{
    {"zh-Hant", "zh-tw", "CHT"}, {"zh-Hans", "zh-cn", "CHS"}, {"ja", "ja", "JPN"}, {"fr", "fr", "FRE"},
    {"cs", "cs", "CZE"},         {"da", "da", "DAN"},         {"de", "de", "GER"}, {"el", "el", "GRE"},
    {"es", "es", "SPA"},         {"fi", "fi", "FIN"},         {"hu", "hu", "HUN"}, {"it", "it", "ITA"},
    {"ko", "ko", "KOR"},         {"nb", "nb", "NOR"},         {"nl", "nl", "NLA"}, {"pl", "pl", "POL"},
    {"pt", "pt", "POR"},         {"pt-PT", "pt", "POR"},      {"ru", "ru", "RUS"}, {"sv", "sv", "SWE"},
    {"th", "th", "THA"},         {"tr", "tr", "TUR"},         {"ar", "ar", "ARA"},
}};

// Looks at the first preferred language alone and falls back to English. "de" gives "de" and
// "GER", while "de-AT" equals no row and gives "en" and "ENG". The rows have static storage, so
// the returned reference stays valid.
const LanguageRow& UserLanguageRow() {
    static constexpr LanguageRow kOther{"", "en", "ENG"};
    const std::vector<std::string> languages = NSLocale::preferredLanguages();
    if (languages.empty()) return kOther;
    for (const LanguageRow& row : kLanguages)
        if (row.language == languages.front()) return row;
    return kOther;
}

// Beginnings of page names; getOfflineDictionary adds the page code, so the first becomes
// "9901001-iOS-ENG" for an English user.
constexpr const char* kOfflineCategories[] = {"9901001-iOS-", "9901002-iOS-", "9901003-iOS-"};

// A malformed reply element; caught where the reading of a list ends.
struct ShapeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text form of a present value (none for nil or null): a text as it stands, anything
// else as printed.
std::string PresentTextForm(const NSValueBox& value) {
    if (value.isNil() || value.isNull()) return {};
    return value.isString() ? *value.string() : value.description();
}

// The integer at the start of the value's text form; 0 when it begins with none.
int64_t IntegerField(const NSValueBox& value) {
    // Working on the text form lets 12 and "12" read alike. " -42abc" gives -42, "7.9" gives 7,
    // and "abc", nil and null give 0.
    const std::string text = PresentTextForm(value);
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // Takes one sign at most, so "--5" stops at the second sign and gives 0.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    uint64_t n = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, so n cannot pass INT64_MAX. With n at 922337203685477580, a
        // next digit 7 still fits and gives exactly INT64_MAX, while 8 makes the limit
        // 922337203685477579 and the result is clamped to the end of the range on the side of the
        // sign.
        if (n > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
        n = n * 10 + digit;
    }
    // n is at most INT64_MAX here, so the negation cannot overflow.
    return negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
}

// The text form without leading white space and line breaks.
std::string TextField(const NSValueBox& value) {
    const std::string text = PresentTextForm(value);
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing white space is kept, and a text of nothing but white space becomes "".
    return text.substr(i);
}

// Sets each listed key whatever the element holds, with 0 or "" for a nil or null value, so
// readers of a record need not test for the key. An element that is not an object throws and so
// ends the reading of the whole list.
NSDictionary MakeRecord(const NSValueBox& element, std::initializer_list<const char*> integers,
                        std::initializer_list<const char*> texts) {
    if (!element.dictionary()) throw ShapeError("element is not an object: " + element.description());
    NSDictionary record;
    for (const char* key : integers) record.setObject_forKey(IntegerField(element[key]), key);
    for (const char* key : texts) record.setObject_forKey(TextField(element[key]), key);
    return record;
}

// The returned list belongs to the reply, so the reply has to outlive the loop that walks it.
const NSArray& DataList(const NSValueBox& reply) {
    const NSArray* data = reply["Data"].array();
    if (!data) throw ShapeError("\"Data\" is not a list");
    return *data;
}

NSDictionary EntryRecord(const NSValueBox& element) {
    return MakeRecord(element, {"DeptID", "CategoryID"},
                      {"faqID", "Title", "content", "LinkURL", "DeptName", "CategoryName", "DeptPic", "categoryPic"});
}

// Callers may pass a null pointer when they do not want the status. A code of 0 is written too, so
// the caller has to test the code and not whether an error was set.
void SetFAQError(NSError* error, int64_t code) {
    if (error) *error = NSError::errorWithDomain_code(QXFAQErrorDomain, static_cast<long>(code));
}

}  // namespace

QXFAQClient::QXFAQClient(std::string baseAddress, int serviceType)
    : baseAddress_(std::move(baseAddress)), serviceType_(serviceType) {}

std::string QXFAQClient::defaultBaseAddress() { return "http://faq.tobrin.com/api/onlinefaq"; }

std::string QXFAQClient::getHelplangCode() { return std::string(UserLanguageRow().langCode); }

std::string QXFAQClient::getOfflineFaqHtmlPath() { return std::string(UserLanguageRow().pageCode); }

// Accepts an object or a list at the top level. An empty body, broken JSON or a bare value such as
// 5 gives none, so callers need one test for all of these.
std::optional<NSValueBox> QXFAQClient::parseReplyBody(const std::string& body) {
    if (body.empty()) return std::nullopt;
    bool ok = false;
    NSValueBox parsed = NSValueBox::JSONObjectWithData(body, &ok);
    if (!ok || (!parsed.dictionary() && !parsed.array())) return std::nullopt;
    return parsed;
}

// Blocks the calling thread until the request ends. The transport error goes to the log alone;
// whether there is a result depends on the body, so a failed request with an empty body gives none
// through parseReplyBody.
std::optional<NSValueBox> QXFAQClient::getHttpResponseToJson(const std::string& address) {
    std::optional<NSURL> url = NSURL::URLWithString(address);
    if (!url) return std::nullopt;
    NSURLRequest request(*url, 30.0);
    request.setHTTPMethod("GET");
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    const std::string body = NSURLConnection::sendSynchronousRequest_returningResponse_error(request, &response, &error);
    QXPAppLog("==========");
    QXPAppLog("FAQ response URL = %@ error = %@ (%ld) length = %lu body = %@",
              response && response->URL() ? response->URL()->absoluteString() : std::string("(null)"),
              error.localizedDescription, error.code, static_cast<unsigned long>(body.size()), body);
    QXPAppLog("==========");
    return parseReplyBody(body);
}

// One malformed element makes the whole result none, even if earlier ones were read, unlike
// getFaqData, which keeps them.
std::optional<NSArray> QXFAQClient::departmentRecords(const NSValueBox& reply) {
    try {
        NSArray list;
        for (const NSValueBox& element : DataList(reply))
            list.emplace_back(MakeRecord(element, {"DeptID"}, {"DeptName", "DeptPic"}));
        return list;
    } catch (const ShapeError& e) {
        QXPAppLog("FAQ departments unreadable: %@", std::string(e.what()));
        return std::nullopt;
    }
}

std::optional<NSArray> QXFAQClient::getHelpRootCategory(NSError* error) const {
    const std::optional<NSValueBox> reply = getHttpResponseToJson(
        NSString::stringWithFormat("%@/dept?langcode=%@&os=ios", baseAddress_, getHelplangCode()));
    // parseReplyBody also lets a list through, so the object form has to be checked before keys
    // are looked up.
    if (!reply || !reply->dictionary()) return std::nullopt;
    if (!reply->dictionary()->contains("Data")) {
        QXPAppLog("FAQ departments: no Data");
        return std::nullopt;
    }
    std::optional<NSArray> list = departmentRecords(*reply);
    if (!list) return std::nullopt;
    // Reached after the list was read, so every return of none above leaves the caller's error
    // untouched. The list is returned even with a status other than 0; the caller has to look at
    // both.
    SetFAQError(error, IntegerField((*reply)["intStatus"]));
    return list;
}

// Has no way to report intStatus and does not read it: none covers a missing reply, a missing
// "Data" and a malformed element alike.
std::optional<NSArray> QXFAQClient::getHelpChildCategory(int64_t deptId) const {
    const std::optional<NSValueBox> reply = getHttpResponseToJson(NSString::stringWithFormat(
        "%@/category?langcode=%@&os=ios&deptId=%lld", baseAddress_, getHelplangCode(), static_cast<long long>(deptId)));
    if (!reply || !reply->dictionary()) return std::nullopt;
    if (!reply->dictionary()->contains("Data")) {
        QXPAppLog("FAQ categories: no Data");
        return std::nullopt;
    }
    try {
        NSArray list;
        for (const NSValueBox& element : DataList(*reply))
            list.emplace_back(MakeRecord(element, {"DeptID", "CategoryID"},
                                         {"DeptName", "CategoryName", "DeptPic", "categoryPic"}));
        return list;
    } catch (const ShapeError& e) {
        QXPAppLog("FAQ categories unreadable: %@", std::string(e.what()));
        return std::nullopt;
    }
}

// Keeps the entries read before a malformed one: if the third of five is malformed, the first two
// are returned. A "Data" that is no list gives an empty list, not none.
NSArray QXFAQClient::getFaqData(const NSValueBox& reply) {
    NSArray list;
    try {
        for (const NSValueBox& element : DataList(reply)) list.emplace_back(EntryRecord(element));
    } catch (const ShapeError& e) {
        QXPAppLog("FAQ entries unreadable: %@", std::string(e.what()));
    }
    return list;
}

std::optional<NSArray> QXFAQClient::getHelpFaq_categoryID(int64_t deptId, int64_t categoryId) const {
    const std::optional<NSValueBox> reply = getHttpResponseToJson(
        NSString::stringWithFormat("%@/faq?langcode=%@&os=ios&deptId=%lld&categoryid=%lld", baseAddress_,
                                   getHelplangCode(), static_cast<long long>(deptId),
                                   static_cast<long long>(categoryId)));
    if (!reply || !reply->dictionary()) return std::nullopt;
    if (!reply->dictionary()->contains("Data")) {
        QXPAppLog("FAQ entries: no Data");
        return std::nullopt;
    }
    return getFaqData(*reply);
}

// Checks the status before "Data", so a refusal by the service reaches the caller's error even
// when the reply carries no entries. Without a readable reply the error keeps its former value.
std::optional<NSArray> QXFAQClient::getHelpRootCategoryFaq_error(int64_t deptId, NSError* error) const {
    const std::optional<NSValueBox> reply = getHttpResponseToJson(NSString::stringWithFormat(
        "%@/deptfaq?langcode=%@&os=ios&deptId=%lld", baseAddress_, getHelplangCode(), static_cast<long long>(deptId)));
    if (!reply || !reply->dictionary()) return std::nullopt;
    // A reply without a usable intStatus reads as 0 and so passes as success.
    const int64_t status = IntegerField((*reply)["intStatus"]);
    SetFAQError(error, status);
    if (status != 0) return std::nullopt;
    if (!reply->dictionary()->contains("Data")) {
        QXPAppLog("FAQ department entries: no Data");
        return std::nullopt;
    }
    return getFaqData(*reply);
}

std::optional<NSArray> QXFAQClient::getHelpAllFaq(NSError* error) const {
    // A local slot lets the status be tested even when the caller passed a null pointer.
    NSError slot;
    const std::optional<NSArray> departments = getHelpRootCategory(&slot);
    auto copyOut = [&] {
        if (error) *error = NSError{QXFAQErrorDomain, slot.code, slot.localizedDescription, slot.failingURL};
    };
    copyOut();
    // A refused department list gives none, whereas a list that could not be read, with the code
    // still 0, gives an empty result below.
    if (slot.code != 0) return std::nullopt;
    NSArray all;
    if (!departments) return all;
    for (const NSValueBox& department : *departments) {
        // A department that fails is skipped and the loop goes on. Since a request without a
        // readable reply leaves the slot alone, the caller ends up with the status of the last
        // department that answered.
        const std::optional<NSArray> entries = getHelpRootCategoryFaq_error(department["DeptID"].longLongValue(), &slot);
        copyOut();
        if (entries) all.insert(all.end(), entries->begin(), entries->end());
    }
    return all;
}

NSArray QXFAQClient::getOfflineCatagory() const {
    NSArray list;
    // A page the app does not have (none in the user's language) is no topic: it would be a
    // row with no title that opens nothing.
    auto add = [&list](const char* category) {
        NSDictionary record = getOfflineDictionary(category);
        if (record.count() > 0) list.emplace_back(std::move(record));
    };
    add(kOfflineCategories[0]);
    add(kOfflineCategories[1]);
    // The third topic is offered for service type 1 alone; the order of the calls is the order of
    // the rows.
    if (serviceType_ == 1) add(kOfflineCategories[2]);
    return list;
}

// An empty record means that the page is not in the bundle or cannot be read. A page without a
// recognisable title still gives a record, holding just "LinkURL".
NSDictionary QXFAQClient::getOfflineDictionary(const std::string& categoryId) {
    const std::string path = NSBundle::mainBundle().pathForResource_ofType(categoryId + getOfflineFaqHtmlPath(), "html");
    if (path.empty()) return {};
    const std::optional<std::string> page = NSData_dataWithContentsOfFile(path);
    if (!page) return {};
    NSDictionary record;
    const std::optional<std::string> title = getFAQTitle(page);
    if (title) record.setObject_forKey(*title, "Title");
    record.setObject_forKey(path, "LinkURL");
    return record;
}

// Takes the text between the marker and the next "</div>". It is a plain text search, so a page
// that writes the class attribute in another way, or never closes the element, has no title.
std::optional<std::string> QXFAQClient::getFAQTitle(const std::optional<std::string>& page) {
    if (!page) return std::nullopt;
    static constexpr std::string_view kMarker = "class=\"maintitle2\">";
    const size_t at = page->find(kMarker);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + kMarker.size();
    const size_t end = page->find("</div>", start);
    if (end == std::string::npos) return std::nullopt;
    std::string title = NSString::stringByTrimmingWhitespaceAndNewlines(page->substr(start, end - start));
    static constexpr std::pair<std::string_view, std::string_view> kReferences[] = {
        {"&quot;", "\""},     {"&#224;", "\u00e0"}, {"&#227;", "\u00e3"}, {"&#225;", "\u00e1"},
        {"&#231;", "\u00e7"}, {"&#245;", "\u00f5"}, {"&#250;", "\u00fa"}, {"&#233;", "\u00e9"},
        {"&#39;", "'"},       {"&#228;", "\u00e4"}, {"&#232;", "\u00e8"}, {"&#191;", "\u00bf"},
        {"&#243;", "\u00f3"}, {"&#229;", "\u00e5"}, {"&#246;", "\u00f6"}, {"&#237;", "\u00ed"},
    };
    for (const auto& [reference, character] : kReferences) {
        // Goes on behind the inserted character, so replaced text is not searched again for the
        // same reference. "l&#39;app" becomes "l'app"; a reference that is not in the table stays
        // as written.
        for (size_t p = title.find(reference); p != std::string::npos; p = title.find(reference, p + character.size()))
            title.replace(p, reference.size(), character);
    }
    return title;
}
