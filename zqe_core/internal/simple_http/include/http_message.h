// The HTTP message records shared by the local HTTP service and the cloud-storage client:
// an incremental request parser (request line, headers, body by Content-Length) and a
// response that is either parsed incrementally or built field by field and turned back
// into a head text. No chunked coding and no continuation lines.
//
// Requests come from outside (the app, a cast device on the network), so the request
// parser bounds what it keeps: a line of more than HTTP_REQUEST_MAX_LINE bytes, a head
// of more than HTTP_REQUEST_MAX_HEAD bytes or more than HTTP_REQUEST_MAX_HEADERS header
// lines puts it in the rejected state, in which it takes no more bytes; the service
// answers 400 and closes the connection.
//
// The same happens to a head whose body length cannot be known exactly (RFC 9112 6.3),
// since reading it any way would let a body be taken for the next request: a field name
// that is empty or holds white space (a blank before the colon), a folded (continued)
// header line, or a Content-Length that is not one decimal number (such as "0x10" or
// "5,7", or two lines with different values; the same value repeated counts once). So
// does a line that holds a CR or a NUL besides its line end: a relay would pass it on to
// a reader that may end the line there.
//
// A target in absolute form ("http://host/path?q") is kept in origin form ("/path?q")
// and its authority replaces the Host header, as RFC 9112 3.2.2 asks of a server.
//
// Thread safety: plain values (REQUIRES: external synchronization).
#ifndef ZQE_HTTP_MESSAGE_H
#define ZQE_HTTP_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "util_mime_types.h"  // case_insensitive_less

#define HTTP_REQUEST_MAX_LINE (8 * 1024)
#define HTTP_REQUEST_MAX_HEAD (64 * 1024)
#define HTTP_REQUEST_MAX_HEADERS 100

// The value of a Content-Length field as RFC 9110 8.6 allows it: one decimal number
// (digits only, at most UINT64_MAX), or a comma-separated list of that same number
// (blanks around the commas allowed). The one reader of a Content-Length in the local
// service and its relays. False, with `length` unchanged, for anything else ("", "-1",
// "+3", "3abc", "0x10", " 3" or "3 " (the field's value comes without its surrounding
// blanks), "5,7", an overflow).
bool http_parse_content_length(std::string_view value, uint64_t& length);

// A map of text to text with case-insensitive keys that iterates in order of first
// insertion, so a request rebuilt for a relay keeps its header order.
class VPLUtil_TimeOrderedMap {
public:
    using value_type = std::pair<std::string, std::string>;
    using list_type = std::list<value_type>;
    using iterator = list_type::iterator;
    using const_iterator = list_type::const_iterator;

    VPLUtil_TimeOrderedMap() = default;
    VPLUtil_TimeOrderedMap(const VPLUtil_TimeOrderedMap& other);
    VPLUtil_TimeOrderedMap& operator=(const VPLUtil_TimeOrderedMap& other);

    // The pair whose key equals `key` ignoring case, or end().
    iterator find(const std::string& key);
    const_iterator find(const std::string& key) const;
    // An existing pair of an equal key gets the new value and keeps its place and key
    // text; otherwise the pair is appended. Returns the pair's position.
    iterator insert(const value_type& pair);
    // The existing value, or a new empty value appended under `key`.
    std::string& operator[](const std::string& key);
    void erase(iterator position);
    size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }

    iterator begin() { return list_.begin(); }
    iterator end() { return list_.end(); }
    const_iterator begin() const { return list_.begin(); }
    const_iterator end() const { return list_.end(); }

private:
    struct compare_keys {
        bool operator()(const iterator& a, const iterator& b) const { return case_insensitive_less()(a->first, b->first); }
    };
    void rebuildIndex();

    list_type list_;
    std::set<iterator, compare_keys> index_;
};

// One request, parsed from bytes by receive().
class http_request {
public:
    enum State { kRequestLine = 0, kHeaders = 1, kBody = 2, kComplete = 3, kRejected = 4 };

    http_request() = default;
    virtual ~http_request() = default;

    // Moves the stored body bytes into `out` (replacing it), adds their count to the
    // taken count and returns the taken count from before: the offset of the handed-out
    // bytes within the body.
    virtual uint64_t take_body(std::string& out);
    // Consumes bytes of the request and returns how many it took. Bytes after the end of
    // the request (or any byte in the rejected state) are not taken, so the caller can
    // hand them to the next request.
    virtual size_t receive(const char* buffer, size_t length);

    // True once the blank line after the headers was seen (states body and complete).
    bool head_done() const { return state_ == kBody || state_ == kComplete; }
    bool complete() const { return state_ == kComplete; }
    // True when a limit of the head was passed or its framing is malformed; the request
    // is then never complete.
    bool rejected() const { return state_ == kRejected; }
    int state() const { return state_; }

    // The value of a header (name compared ignoring case) / query parameter (exact
    // name), or null; valid until the request changes.
    const std::string* find_header(const std::string& name) const;
    const std::string* find_query(const std::string& name) const;
    size_t body_size() const { return body_.size(); }

    // The request line, the headers in arrival order and the blank line, each line ending
    // in CR LF; dump() adds the stored body.
    std::string head_text() const;
    void dump(std::string& out) const;

    const std::string& get_method() const { return method_; }
    const std::string& get_uri() const { return uri_; }
    // Replaces the request target (the query map is left as parsed).
    void set_uri(const std::string& uri) { uri_ = uri; }
    const std::string& get_version() const { return version_; }
    const VPLUtil_TimeOrderedMap& headers() const { return headers_; }
    // Sets or replaces a header, keeping its place when it exists.
    void set_header(const std::string& name, const std::string& value);
    // Removes a header; false when there was none.
    bool erase_header(const std::string& name);
    uint64_t content_length() const { return contentLength_; }

    // Parses one header line ("Name: value") as a received line is parsed (a malformed
    // field name or Content-Length rejects the request).
    void add_header(const std::string& line);

private:
    size_t reject(size_t taken, const char* why);
    void parseRequestLine(const std::string& line);
    void parseQuery();

    std::string line_;
    int state_ = kRequestLine;
    std::string body_;
    bool discardBody_ = false;
    uint64_t contentLength_ = 0;
    uint64_t bodyReceived_ = 0;
    uint64_t bodyTaken_ = 0;
    std::string method_;
    std::string uri_;
    std::string version_;
    VPLUtil_TimeOrderedMap headers_;
    std::map<std::string, std::string> query_;
    size_t headBytes_ = 0;
    size_t headerLines_ = 0;
    // The authority of an absolute-form target; it becomes the Host header.
    bool absoluteForm_ = false;
    std::string authority_;
};

// The status line of a code: "HTTP/1.1 <code> <reason>". Known codes carry their
// standard reason phrase; other codes of 100 to 599 a generic phrase of their class; any
// other number is sent as "HTTP/1.1 500 Internal Server Error".
std::string http_status_line(int code);

// True for statuses whose response never has a body: 1xx, 204 and 304.
bool http_status_has_no_body(int code);

// One response: parsed from bytes by add_input, or built by the setters.
class http_response {
public:
    http_response() = default;

    // Consumes response bytes (status line, headers, then body up to Content-Length)
    // and returns how many it took; the bytes after the body are left to the caller.
    size_t add_input(const char* buffer, size_t length);
    // Parses one header line into the headers (repeated names are joined). A field name
    // that is empty or holds white space, or a folded line, marks the head malformed;
    // add_input also marks it (and drops the line) for a line holding a CR or a NUL, and
    // for a Content-Length that is no one number (then no body is taken).
    void add_header(const std::string& line);
    // Whether a header line of the parsed head was malformed (see add_header): a relay
    // cannot tell where such a message ends.
    bool malformed() const { return malformed_; }

    int get_code() const { return code_; }
    void set_status_code(int code) { code_ = code; }
    // A new name stores the value; an existing one (any case) gets "," and the value
    // appended.
    void set_header(const std::string& name, const std::string& value);
    // Sets the value, replacing any earlier one.
    void replace_header(const std::string& name, const std::string& value);
    // Removes a header (no-op when absent).
    void erase_header(const std::string& name) { headers_.erase(name); }
    // The value (name compared ignoring case), or null.
    const std::string* find_header(const std::string& name) const;
    const std::map<std::string, std::string, case_insensitive_less>& headers() const { return headers_; }

    void append_content(const std::string& text) { append_content(text.data(), text.size()); }
    void append_content(const char* data, size_t length);
    // The body bytes received or appended and not taken by a consumer.
    std::string& content() { return content_; }
    const std::string& content() const { return content_; }

    bool head_complete() const { return headComplete_; }
    // Marks the head complete without parsing (the head was built by the setters).
    void set_head_complete() { headComplete_ = true; statusLineSeen_ = true; }
    uint64_t content_length() const { return contentLength_; }
    uint64_t content_received() const { return contentReceived_; }

    // The status line and the headers in the map's (case-insensitive) order, then a blank
    // line; every line ends in CR LF.
    void header_text(std::string& out) const;

private:
    int code_ = 500;
    std::map<std::string, std::string, case_insensitive_less> headers_;
    std::string content_;
    bool statusLineSeen_ = false;
    bool headComplete_ = false;
    uint64_t contentLength_ = 0;
    uint64_t contentReceived_ = 0;
    std::string line_;
    bool malformed_ = false;
};

#endif
