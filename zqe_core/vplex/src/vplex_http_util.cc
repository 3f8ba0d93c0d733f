#include "vplex_http_util.h"

#include <climits>
#include <cstring>
#include <new>

#include "vpl_error.h"
#include "vplex_trace.h"

#define HTTP_LOG(level, ...) VPLTRACE_LOG_KEPT((level), VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_XML, __VA_ARGS__)

namespace {

// Values that must never reach the log. Header names appear as the peer sent them, so
// both spellings of the ticket header are listed. The identity service's key answers
// and the relay and device key queries carry login blobs as EncryptedSessionKey, and a
// blob is as secret as the key beside it. No opening marker is a prefix of another, so
// at any position at most one can match.
struct MaskPair {
    std::string_view open;
    std::string_view close;
};
constexpr MaskPair kMaskPairs[] = {
    {"<accessTicket>", "</accessTicket>"},
    {"<devSpecAccessTicket>", "</devSpecAccessTicket>"},
    {"<EncryptedSessionKey>", "</EncryptedSessionKey>"},
    {"<Password>", "</Password>"},
    {"<PlatformKey>", "</PlatformKey>"},
    {"<RenewalToken>", "</RenewalToken>"},
    {"<SecretDeviceCredentials>", "</SecretDeviceCredentials>"},
    {"<ServerKey>", "</ServerKey>"},
    {"<ServiceTicket>", "</ServiceTicket>"},
    {"<serviceTicket>", "</serviceTicket>"},
    {"<SessionKey>", "</SessionKey>"},
    {"<SessionSecret>", "</SessionSecret>"},
    {"<WeakToken>", "</WeakToken>"},
    {"<persistentCredentials>", "</persistentCredentials>"},
    {"serPwd=", "&"},
    {"x-qx-serviceTicket: ", "\n"},
    {"X-qx-serviceTicket: ", "\n"},
};
constexpr int kMaskPairCount = sizeof kMaskPairs / sizeof kMaskPairs[0];

// The length of the longest tail of `text` that is a proper beginning of `marker`.
size_t PartialMarkerTail(std::string_view text, std::string_view marker) {
    for (size_t k = std::min(text.size(), marker.size() - 1); k > 0; --k)
        if (text.substr(text.size() - k) == marker.substr(0, k)) return k;
    return 0;
}

// The secret filter over `text`, starting inside the value of pair `open` (-1: outside).
// Each masked value becomes one "*" (an empty value stays empty). Unless `final`, a
// tail that may be the beginning of a marker is not filtered yet but moved to `held`.
// Returns the number of bytes the masking took away.
size_t MaskSecrets(std::string_view text, int& open, bool final, std::string& out, std::string& held) {
    size_t removed = 0;
    size_t i = 0;
    held.clear();
    for (;;) {
        if (open >= 0) {
            std::string_view close = kMaskPairs[open].close;
            size_t j = text.find(close, i);
            if (j != std::string_view::npos) {
                if (j > i) {
                    out += '*';
                    removed += j - i - 1;
                }
                out.append(close);
                i = j + close.size();
                open = -1;
                continue;
            }
            size_t valueEnd = text.size() - (final ? 0 : PartialMarkerTail(text.substr(i), close));
            if (valueEnd > i) {
                out += '*';
                removed += valueEnd - i - 1;
            }
            held.assign(text.substr(valueEnd));
            return removed;
        }
        size_t best = std::string_view::npos;
        int bestPair = -1;
        for (int p = 0; p < kMaskPairCount; ++p) {
            size_t j = text.find(kMaskPairs[p].open, i);
            if (j < best) {
                best = j;
                bestPair = p;
            }
        }
        if (bestPair >= 0) {
            size_t valueStart = best + kMaskPairs[bestPair].open.size();
            out.append(text.substr(i, valueStart - i));
            i = valueStart;
            open = bestPair;
            continue;
        }
        size_t keep = 0;
        if (!final)
            for (const MaskPair& pair : kMaskPairs) keep = std::max(keep, PartialMarkerTail(text.substr(i), pair.open));
        out.append(text.substr(i, text.size() - keep - i));
        held.assign(text.substr(text.size() - keep));
        return removed;
    }
}

bool IsPrintable(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r'; }

void PrintFiltered(const char* label, const std::string& copy, bool shortened) {
    size_t printed = copy.size();
    const char* suffix = "";
    for (size_t i = 0; i < copy.size(); ++i) {
        if (!IsPrintable(static_cast<unsigned char>(copy[i]))) {
            printed = i;
            suffix = "[[binary data]]";
            break;
        }
    }
    if (*suffix == '\0') {
        if (printed > 0 && copy[printed - 1] == '\n') --printed;
        if (printed > 0 && copy[printed - 1] == '\r') --printed;
    }
    HTTP_LOG(VPLTRACE_LEVEL_ALL, "HTTP %s: len=%lu%s, text=%.*s%s", label, static_cast<unsigned long>(copy.size()),
             shortened ? " (filtered)" : "", static_cast<int>(std::min<size_t>(printed, INT_MAX)), copy.data(),
             suffix);
}

// Filters and prints one piece; false when memory ran out (nothing was logged then).
bool LogPiece(const char* label, std::string_view text, int& open, bool final, std::string& held) {
    try {
        std::string copy;
        copy.reserve(text.size() + 1);
        std::string rest;
        size_t removed = MaskSecrets(text, open, final, copy, rest);
        held.swap(rest);
        PrintFiltered(label, copy, removed > 0);
        return true;
    } catch (const std::bad_alloc&) {
        HTTP_LOG(VPLTRACE_LEVEL_ERROR, "Failed to malloc memory");
        return false;
    }
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void VPLHttp_EncodeUri(std::string& out, std::string_view in, const char* extraSafeChars) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(in.size() * 3);
    for (unsigned char c : in) {
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' ||
                    (c != '\0' && extraSafeChars != nullptr && std::strchr(extraSafeChars, c) != nullptr);
        if (safe) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    out.swap(encoded);
}

int VPLHttp_DecodeUri(std::string_view in, std::string& out) {
    enum { kPlain, kFirstDigit, kSecondDigit } state = kPlain;
    std::string decoded;
    decoded.reserve(in.size());
    int high = 0;
    for (unsigned char c : in) {
        if (state == kPlain) {
            if (c == '%') {
                state = kFirstDigit;
            } else {
                decoded += c == '+' ? ' ' : static_cast<char>(c);
            }
            continue;
        }
        int digit = HexValue(c);
        if (digit < 0) {
            HTTP_LOG(VPLTRACE_LEVEL_ERROR, "Unexpected non-hex digit %c", c);
            return VPL_ERR_INVALID;
        }
        if (state == kFirstDigit) {
            high = digit;
            state = kSecondDigit;
        } else {
            decoded += static_cast<char>(high * 16 + digit);
            state = kPlain;
        }
    }
    if (state != kPlain) {
        std::string uri(in);
        HTTP_LOG(VPLTRACE_LEVEL_ERROR, "Unexpected end: uri %s", uri.c_str());
        return VPL_ERR_INVALID;
    }
    out.swap(decoded);
    return VPL_OK;
}

void VPLHttp_SplitUri(std::string_view uri, std::vector<std::string>& segments) {
    segments.clear();
    if (uri.empty() || uri[0] != '/') return;
    size_t start = 1;
    for (size_t i = 1;; ++i) {
        if (i == uri.size()) {
            segments.emplace_back(uri.substr(start));
            return;
        }
        if (uri[i] == '/') {
            segments.emplace_back(uri.substr(start, i - start));
            start = i + 1;
        } else if (uri[i] == '?') {
            if (i > start) segments.emplace_back(uri.substr(start, i - start));
            return;
        }
    }
}

std::optional<int> VPLHttp_StatusCodeOf(std::string_view statusLine) {
    const size_t space = statusLine.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view rest = statusLine.substr(space + 1);
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return std::nullopt;
    int code = 0;
    for (char c : rest.substr(0, 3)) {
        if (c < '0' || c > '9') return std::nullopt;
        code = code * 10 + (c - '0');
    }
    return code;
}

bool VPLHttp_HasLineBreakOrNul(std::string_view text) {
    // From sixteen bytes on, three searches of the C library (each looking at many
    // bytes at a time) cost less than one look at each byte.
    if (text.size() >= 16) {
        for (const char c : {'\r', '\n', '\0'})
            if (std::memchr(text.data(), c, text.size()) != nullptr) return true;
        return false;
    }
    // One look at each byte (a search of the three for every byte costs some twenty
    // instructions a byte): all three lie at or below CR, which most bytes do not.
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= '\r' && (c == '\r' || c == '\n' || c == '\0')) return true;
    return false;
}

void VPL_LogHttpBuffer(const char* label, const void* buf, size_t len) {
    int open = -1;
    std::string held;
    LogPiece(label, std::string_view(static_cast<const char*>(buf), buf ? len : 0), open, true, held);
}

VPLHttp_LogStream::VPLHttp_LogStream(const char* label) : label_(label) {}

VPLHttp_LogStream::~VPLHttp_LogStream() { Finish(); }

void VPLHttp_LogStream::Log(const void* piece, size_t len) {
    std::string_view bytes(static_cast<const char*>(piece), piece ? len : 0);
    if (held_.empty()) {
        LogPiece(label_, bytes, open_, false, held_);
        return;
    }
    try {
        std::string text = held_;
        text.append(bytes);
        LogPiece(label_, text, open_, false, held_);
    } catch (const std::bad_alloc&) {
        HTTP_LOG(VPLTRACE_LEVEL_ERROR, "Failed to malloc memory");
    }
}

void VPLHttp_LogStream::Finish() {
    if (!held_.empty()) {
        std::string text;
        text.swap(held_);
        LogPiece(label_, text, open_, true, held_);
    }
    open_ = -1;
}
