/*
 * Stores headers as ordered name-value pairs and finds them without regard to case through one
 * shared linear search.
 */
#include "vcs_http_message.h"

#include <strings.h>

namespace {

// The first match wins. The pointer refers into the vector, so adding a header afterwards can
// invalidate it.
const std::string* findIn(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& name) {
    for (const auto& [field, value] : headers)
        if (strcasecmp(field.c_str(), name.c_str()) == 0) return &value;
    return nullptr;
}

}  // namespace

void http_request::add_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
}

const std::string* http_request::find_header(const std::string& name) const { return findIn(headers, name); }

// A repeated name joins the existing entry: "a" then "b" reads back as "a,b" under the first
// spelling of the name.
void http_response::set_header(const std::string& name, const std::string& value) {
    for (auto& [field, existing] : headers_) {
        if (strcasecmp(field.c_str(), name.c_str()) == 0) {
            existing += ",";
            existing += value;
            return;
        }
    }
    headers_.emplace_back(name, value);
}

const std::string* http_response::find_header(const std::string& name) const { return findIn(headers_, name); }

void http_response::append_content(const char* data, size_t length) {
    content_.append(data, length);
    contentLength_ += length;
}
