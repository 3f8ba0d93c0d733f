#include "http_message.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <strings.h>

#include "vpl_string.h"
#include "vplex_http_util.h"
#include "vplex_trace.h"

#define HTTP_TRACE(level, ...) VPLTRACE_LOG((level), VPLTRACE_GRP_LIB, 0, __VA_ARGS__)

namespace {

// Whitespace of the C library's space class, both ends.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

void stripLineEnd(std::string& line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

// Splits a header line into name (before the first colon, as written) and trimmed
// value; false without a colon.
bool splitHeader(const std::string& line, std::string& name, std::string& value) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
        HTTP_TRACE(VPLTRACE_LEVEL_ERROR, "Invalid header format \"%s\"", line.c_str());
        return false;
    }
    name = line.substr(0, colon);
    value = trim(line.substr(colon + 1));
    return true;
}

// A field name as RFC 9110 5.1 allows it cannot be empty and holds neither white space
// nor control bytes; "Content-Length " (a blank before the colon) is not a name.
bool validFieldName(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

bool isFoldedLine(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

bool equalsIgnoringCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool startsWithIgnoringCase(const std::string& s, const char* prefix) {
    return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Takes the bytes up to and including the next line feed into `line`; true when the line
// is finished. `taken` counts the bytes.
bool collectLine(std::string& line, const char*& p, size_t& left, size_t& taken) {
    const void* lf = std::memchr(p, '\n', left);
    size_t n = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - p) + 1 : left;
    line.append(p, n);
    p += n;
    left -= n;
    taken += n;
    return lf != nullptr;
}

}  // namespace

bool http_parse_content_length(std::string_view value, uint64_t& length) {
    // The field's value comes without its surrounding blanks; only those around the commas
    // of a list belong to it.
    if (value.empty() || isBlank(value.front()) || isBlank(value.back())) return false;
    bool first = true;
    uint64_t result = 0;
    for (;;) {
        const size_t comma = value.find(',');
        std::string_view member = value.substr(0, comma);
        while (!member.empty() && isBlank(member.front())) member.remove_prefix(1);
        while (!member.empty() && isBlank(member.back())) member.remove_suffix(1);
        uint64_t n = 0;
        if (!VPLConv_ParseDecimal(member, n) || (!first && n != result)) return false;
        result = n;
        first = false;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    length = result;
    return true;
}

// ---------------------------------------------------------------------------------------
// VPLUtil_TimeOrderedMap

VPLUtil_TimeOrderedMap::VPLUtil_TimeOrderedMap(const VPLUtil_TimeOrderedMap& other) : list_(other.list_) {
    rebuildIndex();
}

VPLUtil_TimeOrderedMap& VPLUtil_TimeOrderedMap::operator=(const VPLUtil_TimeOrderedMap& other) {
    if (this != &other) {
        list_ = other.list_;
        rebuildIndex();
    }
    return *this;
}

void VPLUtil_TimeOrderedMap::rebuildIndex() {
    index_.clear();
    for (auto it = list_.begin(); it != list_.end(); ++it) index_.insert(it);
}

VPLUtil_TimeOrderedMap::iterator VPLUtil_TimeOrderedMap::find(const std::string& key) {
    // The index compares the keys its iterators point to, so a probe needs a pair.
    list_type probe{{key, std::string()}};
    auto it = index_.find(probe.begin());
    return it == index_.end() ? list_.end() : *it;
}

VPLUtil_TimeOrderedMap::const_iterator VPLUtil_TimeOrderedMap::find(const std::string& key) const {
    return const_cast<VPLUtil_TimeOrderedMap*>(this)->find(key);
}

VPLUtil_TimeOrderedMap::iterator VPLUtil_TimeOrderedMap::insert(const value_type& pair) {
    auto it = find(pair.first);
    if (it != list_.end()) {
        it->second = pair.second;
        return it;
    }
    list_.push_back(pair);
    auto last = std::prev(list_.end());
    index_.insert(last);
    return last;
}

std::string& VPLUtil_TimeOrderedMap::operator[](const std::string& key) {
    auto it = find(key);
    if (it == list_.end()) it = insert({key, std::string()});
    return it->second;
}

void VPLUtil_TimeOrderedMap::erase(iterator position) {
    index_.erase(position);
    list_.erase(position);
}

// ---------------------------------------------------------------------------------------
// http_request

uint64_t http_request::take_body(std::string& out) {
    out = std::move(body_);
    body_.clear();
    uint64_t before = bodyTaken_;
    bodyTaken_ += out.size();
    return before;
}

size_t http_request::receive(const char* buffer, size_t length) {
    size_t taken = 0;
    const char* p = buffer;
    size_t left = length;
    while ((state_ == kRequestLine || state_ == kHeaders) && left > 0) {
        // Bound what a peer can make us keep before it has proved anything: a line may
        // hold HTTP_REQUEST_MAX_LINE bytes besides its CR LF, the head as a whole
        // HTTP_REQUEST_MAX_HEAD bytes.
        size_t window = std::min({left, HTTP_REQUEST_MAX_LINE + 2 - line_.size(), HTTP_REQUEST_MAX_HEAD - headBytes_});
        size_t windowLeft = window;
        size_t before = taken;
        bool finished = window > 0 && collectLine(line_, p, windowLeft, taken);
        left -= taken - before;
        headBytes_ += taken - before;
        if (!finished && left == 0) return taken;  // the line goes on in a later call
        if (!finished) return reject(taken, "line over the limit");
        stripLineEnd(line_);
        if (line_.size() > HTTP_REQUEST_MAX_LINE) return reject(taken, "line over the limit");
        // A CR or NUL left inside the line could end it for the device a relay passes the
        // head to.
        if (VPLHttp_HasLineBreakOrNul(line_)) return reject(taken, "CR or NUL inside a line");
        if (state_ == kRequestLine) {
            if (!line_.empty()) {
                parseRequestLine(line_);
                state_ = kHeaders;
            }
        } else if (!line_.empty()) {
            if (++headerLines_ > HTTP_REQUEST_MAX_HEADERS) return reject(taken, "too many header lines");
            // A continuation line could hide a field from one reader and not another.
            if (isFoldedLine(line_)) return reject(taken, "folded header line");
            add_header(line_);
            if (state_ == kRejected) return taken;
        } else {
            line_.clear();
            if (absoluteForm_) headers_.insert({"Host", authority_});
            if (method_ != "POST" && method_ != "PUT") {
                state_ = kComplete;
                return taken;
            }
            // add_header let only one clear number in.
            contentLength_ = 0;
            if (const std::string* cl = find_header("Content-Length")) http_parse_content_length(*cl, contentLength_);
            HTTP_TRACE(VPLTRACE_LEVEL_FINE, "Expect content length %llu", static_cast<unsigned long long>(contentLength_));
            state_ = kBody;
            if (contentLength_ == 0) state_ = kComplete;
            break;
        }
        line_.clear();
    }
    if (state_ == kBody && left > 0) {
        uint64_t want = contentLength_ - bodyReceived_;
        size_t n = static_cast<size_t>(std::min<uint64_t>(want, left));
        if (!discardBody_) body_.append(p, n);
        bodyReceived_ += n;
        taken += n;
    }
    if (state_ == kBody && bodyReceived_ == contentLength_) state_ = kComplete;
    return taken;
}

size_t http_request::reject(size_t taken, const char* why) {
    HTTP_TRACE(VPLTRACE_LEVEL_ERROR, "Request head refused (%s): line %zu, head %zu, headers %zu", why, line_.size(),
               headBytes_, headerLines_);
    state_ = kRejected;
    line_.clear();
    return taken;
}

void http_request::parseRequestLine(const std::string& line) {
    size_t first = line.find(' ');
    if (first == std::string::npos) {
        method_ = uri_ = version_ = line;
    } else {
        method_ = line.substr(0, first);
        size_t second = line.find(' ', first + 1);
        uri_ = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        version_ = line.substr(line.rfind(' ') + 1);
    }
    // Absolute form: the path and query are the target, the authority the host.
    for (const char* scheme : {"http://", "https://"}) {
        if (!startsWithIgnoringCase(uri_, scheme)) continue;
        const size_t start = std::strlen(scheme);
        const size_t end = uri_.find_first_of("/?", start);
        authority_ = uri_.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string rest = end == std::string::npos ? std::string() : uri_.substr(end);
        if (rest.empty() || rest[0] == '?') rest = "/" + rest;
        uri_ = rest;
        absoluteForm_ = true;
        break;
    }
    parseQuery();
}

void http_request::parseQuery() {
    size_t q = uri_.find('?');
    if (q == std::string::npos) return;
    const std::string& u = uri_;
    size_t pos = q + 1;
    auto store = [this](const std::string& key, const std::string& raw) {
        std::string decoded;
        if (!key.empty() && VPLHttp_DecodeUri(raw, decoded) == 0) query_[key] = decoded;
    };
    while (pos < u.size()) {
        size_t sep = u.find_first_of("=&;", pos);
        if (sep == std::string::npos) {
            store(u.substr(pos), "");
            return;
        }
        if (u[sep] != '=') {
            store(u.substr(pos, sep - pos), "");
            pos = sep + 1;
            continue;
        }
        std::string key = u.substr(pos, sep - pos);
        size_t vstart = sep + 1;
        if (vstart >= u.size()) {
            store(key, "");
            return;
        }
        size_t vend = u.find_first_of("=&;", vstart);
        if (vend == std::string::npos) {
            store(key, u.substr(vstart));
            return;
        }
        if (u[vend] != '=') {
            store(key, u.substr(vstart, vend - vstart));
            pos = vend + 1;
            continue;
        }
        // A second "=": the whole parameter is dropped.
        size_t next = u.find_first_of("&;", vend);
        if (next == std::string::npos) return;
        pos = next + 1;
    }
}

void http_request::add_header(const std::string& line) {
    std::string name, value;
    if (!splitHeader(line, name, value)) return;
    if (!validFieldName(name)) {
        reject(0, "malformed field name");
        return;
    }
    auto it = headers_.find(name);
    if (equalsIgnoringCase(name, "Content-Length")) {
        // The body's length must be one number, however often it is sent.
        uint64_t length = 0, earlier = 0;
        if (!http_parse_content_length(value, length) ||
            (it != headers_.end() && (!http_parse_content_length(it->second, earlier) || earlier != length))) {
            reject(0, "Content-Length is not one number");
            return;
        }
        if (it == headers_.end()) headers_.insert({name, std::to_string(length)});
        else it->second = std::to_string(length);
        return;
    }
    if (it == headers_.end()) {
        headers_.insert({name, value});
    } else {
        it->second += ",";
        it->second += value;
    }
}

const std::string* http_request::find_header(const std::string& name) const {
    auto it = headers_.find(name);
    return it == headers_.end() ? nullptr : &it->second;
}

const std::string* http_request::find_query(const std::string& name) const {
    auto it = query_.find(name);
    return it == query_.end() ? nullptr : &it->second;
}

void http_request::set_header(const std::string& name, const std::string& value) { headers_.insert({name, value}); }

bool http_request::erase_header(const std::string& name) {
    auto it = headers_.find(name);
    if (it == headers_.end()) return false;
    headers_.erase(it);
    return true;
}

std::string http_request::head_text() const {
    std::string out = method_ + " " + uri_ + " " + version_ + "\r\n";
    for (const auto& [name, value] : headers_) out += name + ": " + value + "\r\n";
    out += "\r\n";
    return out;
}

void http_request::dump(std::string& out) const { out = head_text() + body_; }

// ---------------------------------------------------------------------------------------
// Status lines

namespace {

const char* reasonPhrase(int code) {
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "File not found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: break;
    }
    switch (code / 100) {
    case 1: return "Informational";
    case 2: return "Success";
    case 3: return "Redirection";
    case 4: return "Client Error";
    case 5: return "Server Error";
    default: return nullptr;
    }
}

}  // namespace

std::string http_status_line(int code) {
    const char* reason = code >= 100 && code <= 599 ? reasonPhrase(code) : nullptr;
    if (reason == nullptr) return "HTTP/1.1 500 Internal Server Error";
    return "HTTP/1.1 " + std::to_string(code) + " " + reason;
}

bool http_status_has_no_body(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

// ---------------------------------------------------------------------------------------
// http_response

size_t http_response::add_input(const char* buffer, size_t length) {
    HTTP_TRACE(VPLTRACE_LEVEL_FINEST, "Accepting %lu bytes of data from buffer %p.", static_cast<unsigned long>(length),
               static_cast<const void*>(buffer));
    size_t taken = 0;
    const char* p = buffer;
    size_t left = length;
    while (left > 0) {
        if (statusLineSeen_ && headComplete_) {
            uint64_t want = contentLength_ - contentReceived_;
            size_t n = static_cast<size_t>(std::min<uint64_t>(want, left));
            HTTP_TRACE(VPLTRACE_LEVEL_FINEST, "Receiving content body. Got %llu/%llu bytes so far. Have %lu bytes available.",
                       static_cast<unsigned long long>(contentReceived_), static_cast<unsigned long long>(contentLength_),
                       static_cast<unsigned long>(left));
            append_content(p, n);
            p += n;
            left -= n;
            taken += n;
            if (contentReceived_ >= contentLength_) break;
            continue;
        }
        if (!collectLine(line_, p, left, taken)) break;
        stripLineEnd(line_);
        if (!line_.empty() && VPLHttp_HasLineBreakOrNul(line_)) {
            // The line is not used: passed on, it could end early for the reader after us.
            HTTP_TRACE(VPLTRACE_LEVEL_ERROR, "CR or NUL inside a response line {%s}", line_.c_str());
            malformed_ = true;
            statusLineSeen_ = true;
        } else if (statusLineSeen_ && isFoldedLine(line_)) {
            HTTP_TRACE(VPLTRACE_LEVEL_ERROR, "Folded response header line {%s}", line_.c_str());
            malformed_ = true;
        } else if (!statusLineSeen_) {
            HTTP_TRACE(VPLTRACE_LEVEL_FINEST, "Response {%s} received.", line_.c_str());
            if (const std::optional<int> code = VPLHttp_StatusCodeOf(line_)) code_ = *code;
            statusLineSeen_ = true;
        } else if (line_.empty()) {
            headComplete_ = true;
            contentLength_ = 0;
            const std::string* cl = find_header("Content-Length");
            if (cl != nullptr && !http_parse_content_length(*cl, contentLength_)) {
                // Where this body ends cannot be told: the head is not to be relayed.
                HTTP_TRACE(VPLTRACE_LEVEL_ERROR, "Content-Length {%s} is not one number", cl->c_str());
                malformed_ = true;
            }
            HTTP_TRACE(VPLTRACE_LEVEL_FINEST, "End of Headers received. %llu bytes of body expected.",
                       static_cast<unsigned long long>(contentLength_));
            line_.clear();
            if (contentLength_ == 0) break;
        } else {
            HTTP_TRACE(VPLTRACE_LEVEL_FINEST, "Header {%s} received.", line_.c_str());
            add_header(line_);
        }
        line_.clear();
    }
    HTTP_TRACE(VPLTRACE_LEVEL_FINEST, "%p: Accepted %lu/%lu bytes of data from buffer %p.", static_cast<void*>(this),
               static_cast<unsigned long>(taken), static_cast<unsigned long>(length), static_cast<const void*>(buffer));
    return taken;
}

void http_response::add_header(const std::string& line) {
    std::string name, value;
    if (!splitHeader(line, name, value)) return;
    if (!validFieldName(name)) {
        HTTP_TRACE(VPLTRACE_LEVEL_ERROR, "Malformed response field name {%s}", name.c_str());
        malformed_ = true;
        return;
    }
    set_header(name, value);
}

void http_response::set_header(const std::string& name, const std::string& value) {
    auto it = headers_.find(name);
    if (it == headers_.end()) {
        headers_.emplace(name, value);
    } else {
        it->second += ",";
        it->second += value;
    }
}

void http_response::replace_header(const std::string& name, const std::string& value) {
    auto it = headers_.find(name);
    if (it == headers_.end()) headers_.emplace(name, value);
    else it->second = value;
}

const std::string* http_response::find_header(const std::string& name) const {
    auto it = headers_.find(name);
    return it == headers_.end() ? nullptr : &it->second;
}

void http_response::append_content(const char* data, size_t length) {
    content_.append(data, length);
    contentReceived_ += length;
}

void http_response::header_text(std::string& out) const {
    out = http_status_line(code_) + "\r\n";
    for (const auto& [name, value] : headers_) out += name + ": " + value + "\r\n";
    out += "\r\n";
}
