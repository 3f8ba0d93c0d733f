// The update service: GetSystemUpdate and the packages behind its content prefix.
#include "cloud_services.h"

namespace zqe_cloud {

SoapService UpdateService(const std::string& domain) {
    SoapService s;
    s.name = "nus";
    s.ns = "urn:nus.wsapi." + domain;
    s.answerSuffix = "Response";
    s.wrap = [](const std::string&, const SoapAnswer& a) {
        XmlOut header;
        header.Text("Version", "2.0")
            .Text("MessageId", "cloud-" + std::to_string(NowMs()))
            .Id("TimeStamp", NowMs())
            .Int("ErrorCode", a.errorCode);
        if (a.errorCode != codes::kOk) header.Text("ErrorMessage", a.errorMessage);
        return header.str() + (a.errorCode == codes::kOk ? a.content : std::string());
    };
    return s;
}

fake::HttpReply HandleNusContent(CloudContext&, const fake::HttpRequest&) {
    return fake::HttpReply::Text(404, "no such package\n");
}

}  // namespace zqe_cloud
