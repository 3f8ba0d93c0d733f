/*
 * Helpers of the daemon core for hashing, service tickets, file reading, log masking, byte ranges
 * and storage records. Most stand alone, but a few work in chains. Query_DeriveServiceTickets
 * encodes the session secret and hashes it once per service through Util_GetServiceTicket.
 * Util_LogSensitiveString sends its text through Util_MaskSensitiveText, which runs maskValues
 * once per known key.
 */
#include "ccd_util.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ccd_error.h"
#include "csl.h"
#include "device_credential_store.hpp"
#include "file_utils.h"
#include "log.h"
#include "vpl_time.h"
#include "vssi_wrap.h"

// The ticket is SHA-1 over the secret followed directly by the service id without its NUL, so the
// order of the two inputs matters. The result is 20 raw digest bytes, not text: it may hold zero
// bytes, so use its length.
int Util_GetServiceTicket(ServiceTicketBuf* ticket, const char* serviceId, const void* secret, size_t secretLen) {
    LOG_DEBUG("Util_GetServiceTicket");
    if (ticket == nullptr || serviceId == nullptr || secret == nullptr) {
        LOG_ERROR("ticket = NULL | serviceId = NULL | secret = NULL)");
        return CCD_ERROR_PARAMETER;
    }
    CSL_ShaContext sha;
    uint8_t digest[CSL_SHA1_DIGESTSIZE];
    if (CSL_ResetSha(&sha) != CSL_OK || CSL_InputSha(&sha, secret, secretLen) != CSL_OK ||
        CSL_InputSha(&sha, serviceId, strlen(serviceId)) != CSL_OK || CSL_ResultSha(&sha, digest) != CSL_OK) {
        LOG_ERROR("SHA-1 of the service ticket failed");
        return CCD_ERROR_INTERNAL;
    }
    ticket->data.assign(reinterpret_cast<const char*>(digest), sizeof(digest));
    return 0;
}

int Util_Sha1Hex(std::string_view bytes, std::string* hex) {
    CSL_ShaContext ctx;
    uint8_t digest[CSL_SHA1_DIGESTSIZE];
    int rc = CSL_ResetSha(&ctx);
    if (rc != 0) {
        LOG_ERROR("CSL_ResetSha should never fail:%d", rc);
        return rc;
    }
    rc = CSL_InputSha(&ctx, bytes.data(), bytes.size());
    if (rc != 0) {
        LOG_ERROR("CSL_InputSha should never fail:%d", rc);
        return rc;
    }
    rc = CSL_ResultSha(&ctx, digest);
    if (rc != 0) {
        LOG_ERROR("CSL_ResultSha should never fail:%d", rc);
        return rc;
    }
    static const char kHex[] = "0123456789abcdef";
    hex->clear();
    // High half first: byte 0x3f gives "3f", and 0x05 keeps its zero as "05", so the result has 40
    // characters.
    for (uint8_t b : digest) {
        hex->push_back(kHex[b >> 4]);
        hex->push_back(kHex[b & 0xF]);
    }
    return 0;
}

// Returns the byte count, or the reader's negative code with `bytes` emptied. The buffer is
// released with free(), so a `read` passed in must allocate with malloc. Zero bytes in the file
// survive, because the string is built from the count.
int Util_ReadFileToString(const std::string& path, std::string* bytes, UtilFileReader read) {
    void* buf = nullptr;
    const int n = (read != nullptr ? read : Util_ReadFile)(path.c_str(), &buf, 0);
    if (n < 0) {
        bytes->clear();
        return n;
    }
    bytes->assign(static_cast<const char*>(buf), static_cast<size_t>(n));
    free(buf);
    return n;
}

// The hash input is the base64 text of the session secret; hashing the raw bytes would give other
// tickets. If a step fails, the tickets stored by earlier steps stay in `session`.
int Query_DeriveServiceTickets(ccd::UserSession* session) {
    char* secret = nullptr;
    size_t secretLen = 0;
    int rc = Util_EncodeBase64(session->session_secret().data(), session->session_secret().size(), &secret,
                               &secretLen, false, false);
    if (rc != 0) return rc;
    std::unique_ptr<char, decltype(&free)> owned(secret, &free);
    ServiceTicketBuf ticket;
    struct Step {
        const char* serviceId;
        void (*store)(ccd::UserSession*, const std::string&);
    };
    // Ties each service id to the session fields its ticket goes into. The first entry stores one
    // ticket in two fields, so vs and rf get equal values.
    static const Step kSteps[] = {
        {CCD_SERVICE_ID_VS,
         [](ccd::UserSession* s, const std::string& t) {
             s->set_vs_ticket(t);
             s->set_rf_ticket(t);
         }},
        {CCD_SERVICE_ID_CS, [](ccd::UserSession* s, const std::string& t) { s->set_cs_ticket(t); }},
        {CCD_SERVICE_ID_IAS, [](ccd::UserSession* s, const std::string& t) { s->set_ias_ticket(t); }},
        {CCD_SERVICE_ID_OPS, [](ccd::UserSession* s, const std::string& t) { s->set_ops_ticket(t); }},
        {CCD_SERVICE_ID_EC, [](ccd::UserSession* s, const std::string& t) { s->set_ec_ticket(t); }},
    };
    for (const Step& step : kSteps) {
        rc = Util_GetServiceTicket(&ticket, step.serviceId, secret, secretLen);
        if (rc != 0) return rc;
        step.store(session, ticket.data);
    }
    return 0;
}

int Util_GetLocalDeviceId(uint64_t* id) {
    const int rc = DeviceCredentialStore::Instance().GetDeviceId(id);
    if (rc != 0) LOG_ERROR("Failed to get the local device id: %d", rc);
    return rc;
}

int Util_InitVsCore(uint64_t deviceId) {
    LOG_INFO("vssi_wrap_start");
    const int rc = vssi_wrap_start(deviceId);
    if (rc != 0) LOG_ERROR("vssi_wrap_start:%d", rc);
    return 0;
}

int Util_CloseVsCore() {
    LOG_INFO("vssi_wrap_stop begin");
    vssi_wrap_stop();
    LOG_INFO("vssi_wrap_stop end");
    return 0;
}

void Util_MakeMessageId(std::string* out) {
    *out = "ccd-" + std::to_string(VPLTime_GetWallClockTime() / 1000);
}

namespace {

// Replaces each value between `key` and the next `term` by one "*", which hides its length too; a
// value without a `term` runs to the end of the text. With key "serPwd=" and term "&",
// "serPwd=abc&x=1" has its value at 7 up to 10, becomes "serPwd=*&x=1", and the search goes on
// from 9, just past the "&".
void maskValues(std::string& text, const std::string& key, const std::string& term) {
    size_t cursor = 0;
    while (cursor < text.size()) {
        const size_t found = text.find(key, cursor);
        if (found == std::string::npos) return;
        const size_t valueStart = found + key.size();
        if (valueStart >= text.size()) return;
        size_t valueEnd = text.find(term, valueStart);
        if (valueEnd == std::string::npos) valueEnd = text.size();
        // An empty value stays as it is. When the term was missing, the cursor lands past the end
        // and the loop stops.
        size_t next = valueStart;
        if (valueEnd > valueStart) {
            text.replace(valueStart, valueEnd - valueStart, "*");
            next = valueStart + 1;
        }
        cursor = next + term.size();
    }
}

}  // namespace

std::string Util_MaskSensitiveText(const std::string& text) {
    // The search is case-sensitive: "accessTicket: " does not match inside "devSpecAccessTicket:
    // ", and the x- and X- spellings need an entry each.
    static const std::pair<const char*, const char*> kPairs[] = {
        {"accessTicket: ", "\n"},        {"devSpecAccessTicket: ", "\n"}, {"password: ", "\n"},
        {"service_ticket: ", "\n"},      {"serPwd=", "&"},                {"x-qx-serviceTicket: ", "\n"},
        {"X-qx-serviceTicket: ", "\n"},
    };
    std::string masked = text;
    for (const auto& [key, term] : kPairs) maskValues(masked, key, term);
    return masked;
}

// Only `text` is masked; `prefix` and `suffix` are logged as given, so a secret must not be put
// there. Null strings count as empty. The file, line and function are the caller's, so the log
// points to the call.
void Util_LogSensitiveString(const char* prefix, const char* text, const char* suffix, const char* file,
                             int line, const char* function) {
    const std::string masked = Util_MaskSensitiveText(text != nullptr ? text : "");
    LOGPrint(LOG_LEVEL_INFO, file, line, function, "%s%.*s%s", prefix != nullptr ? prefix : "",
             static_cast<int>(masked.size()), masked.data(), suffix != nullptr ? suffix : "");
}

// Turns an HTTP byte range into inclusive offsets, which count only when the result is 0. For a
// 1000-byte file, "bytes=0-99" gives 0 to 99, "bytes=900-" and "bytes=-100" both give 900 to 999,
// and a null range gives 0 to 999. The "bytes=" may be left out, but no other unit is taken.
int Util_ParseRange(const std::string* range, uint64_t fileSize, uint64_t* start, uint64_t* end) {
    const uint64_t last = fileSize - 1;
    if (range == nullptr) {
        *start = 0;
        *end = last;
        return 0;
    }
    std::string list = *range;
    const size_t eq = range->find('=');
    if (eq != std::string::npos) {
        if (range->compare(0, eq, "bytes") != 0) return -1;
        list = range->substr(eq + 1);
    }
    // Commas pass this check: for "0-99,200-299" the second number is read from "99,200-299",
    // where strtoull stops at the comma, so the answer is 0 to 99.
    if (list.find_first_not_of("0123456789-,") != std::string::npos) return -1;
    const size_t dash = list.find('-');
    if (dash == std::string::npos) return -1;
    const std::string first = list.substr(0, dash);
    const std::string second = list.substr(dash + 1);
    if (!first.empty()) {
        *start = strtoull(first.c_str(), nullptr, 10);
        if (*start > last) {
            LOG_ERROR("Range \"%s\" starts past EOF(%llu)", range->c_str(), static_cast<unsigned long long>(fileSize));
            return -1;
        }
        *end = last;
        // An end past the file is cut to the last byte: "900-5000" of 1000 bytes gives 900 to 999.
        // strtoull returns its largest value on overflow, so a huge number is cut the same way.
        if (!second.empty()) {
            const uint64_t value = strtoull(second.c_str(), nullptr, 10);
            if (value < last) *end = value;
        }
        // A reversed range such as "500-200" is answered with the whole file, as if none had been
        // asked for.
        if (*end < *start) {
            *start = 0;
            *end = last;
        }
        return 0;
    }
    if (second.empty()) return -1;
    const uint64_t n = strtoull(second.c_str(), nullptr, 10);
    // The last 0 bytes select nothing: unsatisfiable, not "from the end to before it".
    if (n == 0) return -1;
    *start = n < fileSize ? fileSize - n : 0;
    *end = last;
    return 0;
}

// Only fields present in `in` are set, so an unset field stays unset instead of becoming a set
// default. Clearing first drops what an earlier address left in `out`.
void Util_CopyUserStorageAddress(vplex::vsDirectory::UserStorageAddress* out,
                                 const vplex::vsDirectory::GetUserStorageAddressOutput& in) {
    out->Clear();
    if (in.has_directaddress()) out->set_direct_address(in.directaddress());
    if (in.has_directport()) out->set_direct_port(in.directport());
    if (in.has_proxyaddress()) out->set_proxy_address(in.proxyaddress());
    if (in.has_proxyport()) out->set_proxy_port(in.proxyport());
    if (in.has_internaldirectaddress()) out->set_internal_direct_address(in.internaldirectaddress());
    if (in.has_directsecureport()) out->set_direct_secure_port(in.directsecureport());
    if (in.has_accesshandle()) out->set_access_handle(in.accesshandle());
    if (in.has_accessticket()) out->set_access_ticket(in.accessticket());
}

namespace {
// Equal when both fields are unset, or both are set to the same value: an unset port and a port
// set to 0 differ.
template <typename M, typename Has, typename Get>
bool sameField(const M& a, const M& b, Has has, Get get) {
    if ((a.*has)() != (b.*has)()) return false;
    return !(a.*has)() || (a.*get)() == (b.*get)();
}
}  // namespace

// Compares the same eight fields that Util_CopyUserStorageAddress fills. A field added there
// belongs here too, or a change to it goes unnoticed.
bool Util_UserStorageAddressEquals(const vplex::vsDirectory::UserStorageAddress& a,
                                   const vplex::vsDirectory::UserStorageAddress& b) {
    using A = vplex::vsDirectory::UserStorageAddress;
    return sameField(a, b, &A::has_direct_address, &A::direct_address) &&
           sameField(a, b, &A::has_direct_port, &A::direct_port) &&
           sameField(a, b, &A::has_proxy_address, &A::proxy_address) &&
           sameField(a, b, &A::has_proxy_port, &A::proxy_port) &&
           sameField(a, b, &A::has_internal_direct_address, &A::internal_direct_address) &&
           sameField(a, b, &A::has_direct_secure_port, &A::direct_secure_port) &&
           sameField(a, b, &A::has_access_handle, &A::access_handle) &&
           sameField(a, b, &A::has_access_ticket, &A::access_ticket);
}

// Reads the flags without asking whether they are set, so by protobuf's rules an unset flag equals
// one set to its default. Other fields, such as storageclusterid, may differ.
bool Util_UserStorageFeaturesEqual(const vplex::vsDirectory::UserStorage& a,
                                   const vplex::vsDirectory::UserStorage& b) {
    return a.featuremediaserverenabled() == b.featuremediaserverenabled() &&
           a.featurevirtdriveenabled() == b.featurevirtdriveenabled() &&
           a.featureremotefileaccessenabled() == b.featureremotefileaccessenabled() &&
           a.featurefsdatasettypeenabled() == b.featurefsdatasettypeenabled() &&
           a.featurevirtsyncenabled() == b.featurevirtsyncenabled();
}

// Returns the first match, or nullptr. The result points into `nodes` and is no copy, so it must
// not be used once that container is changed or destroyed.
const ccd::CachedStorageNode* Util_FindCachedStorageNode(
    uint64_t deviceId, const google::protobuf::RepeatedPtrField<ccd::CachedStorageNode>& nodes) {
    for (const auto& n : nodes) {
        if (n.device_id() == deviceId) return &n;
    }
    return nullptr;
}

const vplex::vsDirectory::DeviceInfo* Util_FindDeviceInfo(
    uint64_t deviceId, const google::protobuf::RepeatedPtrField<vplex::vsDirectory::DeviceInfo>& devices) {
    for (const auto& d : devices) {
        if (d.deviceid() == deviceId) return &d;
    }
    return nullptr;
}

// Matches by cluster id, not device id; the result is borrowed from `storage` in the same way.
const vplex::vsDirectory::UserStorage* Util_FindUserStorage(
    uint64_t storageClusterId, const google::protobuf::RepeatedPtrField<vplex::vsDirectory::UserStorage>& storage) {
    for (const auto& s : storage) {
        if (s.storageclusterid() == storageClusterId) return &s;
    }
    return nullptr;
}
