// The request and response records of one loopback HTTP exchange, as far as the storage
// client reads and fills them (an object download names its object with an
// http_request and hands its status, headers and, in stream mode, its body back in an
// http_response). The local HTTP service shares these records.
//
// Thread safety: plain values (REQUIRES: external synchronization; an
// AsyncTransferRequest guards its response with its own mutex).
#ifndef ZQE_VCS_HTTP_MESSAGE_H
#define ZQE_VCS_HTTP_MESSAGE_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// A parsed request: its URI (path and query, percent-encoded as it came) and its headers
// in arrival order.
class http_request {
public:
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;

    // Appends one header.
    void add_header(std::string name, std::string value);
    // The value of the first header named `name` (compared without regard to ASCII case),
    // or null. The pointer lives as long as the request is not changed.
    const std::string* find_header(const std::string& name) const;
};

// A reply record: status 500, no headers and an empty body until set.
class http_response {
public:
    int status_code() const { return status_; }
    void set_status_code(int status) { status_ = status; }
    // Sets a header; a repeated name (any case) gets "," and the new value appended.
    void set_header(const std::string& name, const std::string& value);
    // The value of header `name` (any case), or null.
    const std::string* find_header(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

    // Appends body bytes; content_length() counts every byte ever appended.
    void append_content(const char* data, size_t length);
    // The body bytes not yet taken by a consumer.
    std::string& content() { return content_; }
    const std::string& content() const { return content_; }
    unsigned long long content_length() const { return contentLength_; }

private:
    int status_ = 500;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string content_;
    unsigned long long contentLength_ = 0;
};

#endif
