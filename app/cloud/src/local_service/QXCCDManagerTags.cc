// The manager's own requests to the daemon's loopback service: the tag edits the photo
// layer asks for on the media server, the mini media server's pins and device
// information, and the cast addresses built from them. All go out through the
// local-service client, which adds the session header fields; only the same-network
// probe of the cloud PC goes straight to the PC, with no header at all.
#include <arpa/inet.h>

#include <cinttypes>

#include "base/QXPAppLog.h"
#include "cloud/QXAddresses.h"
#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXLocalReply.h"
#include "foundation/NSString.h"
#include "net/Reachability.h"

namespace {

// The probe gives the cloud PC this long to answer a HEAD.
constexpr double kProbeTimeout = 0.3;

// One JSON object of string members, in the order given, with the standard escaping
// (text that is no UTF-8 has its bad bytes replaced rather than failing the edit).
std::string jsonObjectOf(std::initializer_list<std::pair<const char*, std::string>> members) {
    // Starting from an explicit object makes an empty member list come out as {} and not as null.
    // A key given twice keeps its first place and takes the later value.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, value] : members) object[key] = value;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Requests and tag edits

std::optional<NSMutableURLRequest> QXCCDManager::getEditTagRequestForObject(const std::string& objectId) {
    // No result means that no request could be formed; sendTagEdit takes that as its cue to send
    // nothing and leave formed false.
    const std::optional<std::string> base = ccdhiCommander_->localUrl();
    if (!base || base->empty()) {
        QXPAppLog("No local service address: no tag edit for %@", objectId);
        return std::nullopt;
    }
    // The object id is one path segment: an id holding "/" or "?", or one that is "." or
    // "..", cannot reach another path on the media server.
    const std::optional<NSURL> url = NSURL::URLWithString(*base + QXTagEditPath(mediaServerDeviceId(), objectId));
    if (!url) return std::nullopt;
    // Only the address and the method are settled here. The body, which also names the command, is
    // put in by sendTagEdit, so a request from here is not complete by itself.
    NSMutableURLRequest request(*url);
    request.setHTTPMethod("POST");
    return request;
}

namespace {

// The outcome of one tag edit, to be read in this order: formed false means nothing was sent;
// formed without a response means a transport failure, described by error; with a response, its
// status decides.
struct TagExchange {
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    std::string data;
    bool formed = false;
};

// Takes the request by value because it fills in the body and then gives the request away to the
// client. The call blocks until the exchange has ended.
TagExchange sendTagEdit(QXCCDHICommander& client, std::optional<NSMutableURLRequest> request, const std::string& body) {
    TagExchange x;
    QXPAppLog("tag edit body: %@", body);
    if (!request) return x;
    x.formed = true;
    request->setHTTPBody(body);
    // Read before the send: the request is moved into the client there, and the log line below
    // still needs its address.
    const std::string address = request->URL().absoluteString();
    x.data = client.sendRequest_returningResponse_error(std::move(*request), &x.response, &x.error);
    QXPAppLog("url: %@, error: %@ (%ld), length: %lu, reply: %@, status: %ld", address, x.error.localizedDescription,
              x.error.code, static_cast<unsigned long>(x.data.size()), x.data,
              x.response ? x.response->statusCode() : 0L);
    return x;
}

// The result of a delete: 0, the transport error's code, or the status.
int deleteResultOf(const TagExchange& x) {
    // The caller can tell the failures apart by sign: NSURLErrorBadURL and the other URL loading
    // codes are negative, HTTP statuses positive. Only 200 becomes 0, so a 404 comes back as 404
    // and even a 204 as 204.
    if (!x.formed) return static_cast<int>(NSURLErrorBadURL);
    if (!x.response) return static_cast<int>(x.error.code);
    return x.response->statusCode() == 200 ? 0 : static_cast<int>(x.response->statusCode());
}

}  // namespace

// The object id goes out twice, as a segment of the request path and as a member of the body.
int QXCCDManager::deleteMedia_objectId(const std::string& mediaType, const std::string& objectId) {
    const std::string body = jsonObjectOf({{"mediatype", mediaType}, {"command", "delete"}, {"objectid", objectId}});
    return deleteResultOf(sendTagEdit(*ccdhiCommander_, getEditTagRequestForObject(objectId), body));
}

// Unlike deleteMedia_objectId, the body names the folder as destination and carries no object id;
// the id given here only shapes the request path.
int QXCCDManager::deleteFolder_collection_objectId(const std::string& mediaType, const std::string& collection,
                                                   const std::string& objectId) {
    const std::string body =
        jsonObjectOf({{"mediatype", mediaType}, {"command", "delete_folder"}, {"destination", collection}});
    return deleteResultOf(sendTagEdit(*ccdhiCommander_, getEditTagRequestForObject(objectId), body));
}

// Returns 0 on status 200, the status itself on another one, and -1 both when no request could be
// formed and when no response came. The deletes differ here: they pass on the transport error's
// code.
int QXCCDManager::rotateImage_objectId_orientation_format(const std::string& mediaType, const std::string& objectId,
                                                          int orientation, const std::string& format) {
    // All members are strings, the orientation too: 6 is sent as "6", not as a JSON number.
    const std::string body = jsonObjectOf({{"mediatype", mediaType},
                                           {"command", "metadata_edit"},
                                           {"objectid", objectId},
                                           {"orientation", std::to_string(orientation)},
                                           {"type", format}});
    const TagExchange x = sendTagEdit(*ccdhiCommander_, getEditTagRequestForObject(objectId), body);
    if (!x.formed) return -1;
    if (!x.response) {
        QXPAppLog("rotation failed: %@", x.error.localizedDescription);
        return -1;
    }
    const long status = x.response->statusCode();
    if (status == 200) return 0;
    // The text from httpErrorParser goes to the log only; a 504 is logged as "Error:Connection
    // timed out" and returned as 504.
    QXPAppLog("resultResponse.statusCode != 200, ResultError: %@",
              NSString::stringWithFormat("Error:%@", httpErrorParser(status)));
    return static_cast<int>(status);
}

// The shared sender for the mini media server calls. True means status 200 and nothing else; no
// address, no response and any other status all give false, so callers cannot tell these apart
// except in the log. The path is joined to the base as it stands, which leaves any escaping to the
// caller.
bool QXCCDManager::sendVistelRequest_withHttpMethod_andBody_returnResult(const std::string& path,
                                                                         const std::string& method,
                                                                         const std::optional<std::string>& body,
                                                                         std::string* result) {
    const std::optional<std::string> base = ccdhiCommander_->localUrl();
    // An empty base counts as none, since the path alone names no host to send to.
    const std::optional<NSURL> url = base && !base->empty() ? NSURL::URLWithString(*base + path) : std::nullopt;
    if (!url) {
        QXPAppLog("No request for %@ %@: no local service address", method, path);
        return false;
    }
    NSMutableURLRequest request(*url);
    request.setHTTPMethod(method);
    // No body and an empty body are different things here: nullopt leaves the request's body
    // unset, while an empty string is set as one.
    if (body) request.setHTTPBody(*body);
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    std::string data = ccdhiCommander_->sendRequest_returningResponse_error(std::move(request), &response, &error);
    QXPAppLog("url: %@, error: %@ (%ld), length: %lu, reply: %@, status: %ld", url->absoluteString(),
              error.localizedDescription, error.code, static_cast<unsigned long>(data.size()), data,
              response ? response->statusCode() : 0L);
    if (!response) {
        QXPAppLog("request failed: %@", error.localizedDescription);
        return false;
    }
    if (response->statusCode() != 200) return false;
    // Written only on success, so after a failure the caller's string is as it was before. Callers
    // that need no reply pass null.
    if (result) *result = std::move(data);
    return true;
}

std::string QXCCDManager::httpErrorParser(long status) {
    // Three values have a text of their own; every other status, 404 and 500 included, reads
    // "Unknown error".
    switch (status) {
        case 0:
            return "The Internet connection appears to be offline.";
        case 420:
            return "vssQueryError";
        case 504:
            return "Connection timed out";
        default:
            return "Unknown error";
    }
}

// Rewrites the text in place without first trying whether it parses, so it is meant for text that
// has already failed: in valid JSON it would turn the escape \n into a backslash and an n. A null
// pointer is ignored.
void QXCCDManager::fixIncorrectJSONString(std::string* text) {
    if (text) *text = QXRepairedJSONText(*text, QXReplyRepair::FixIncorrectJSON);
}

// ---------------------------------------------------------------------------------------
// The mini media server

bool QXCCDManager::getNetowrkInfoOfCloudPcAndReturnIps_andPort(std::optional<std::vector<std::string>>* ips,
                                                               NSValueBox* port) {
    // True says only that the reply was a JSON object. The list and the port may still be missing
    // from it, so the caller has to check both outputs.
    std::string reply;
    const std::string path = NSString::stringWithFormat("/minidms/deviceinfo/%llu",
                                                        static_cast<unsigned long long>(mediaServerDeviceId()));
    if (!sendVistelRequest_withHttpMethod_andBody_returnResult(path, "GET", std::nullopt, &reply)) return false;
    bool ok = false;
    const NSValueBox info = NSValueBox::JSONObjectWithData(reply, &ok);
    if (!ok || !info.dictionary()) {
        QXPAppLog("cloud PC network information is no JSON object");
        return false;
    }
    const NSValueBox& list = info["network_info_list"];
    // Without a list *ips stays untouched. A list that is there but is no array, or holds no
    // string addresses, gives an empty vector instead.
    if (!list.isNil()) {
        std::vector<std::string> found;
        if (const NSArray* entries = list.array())
            for (const NSValueBox& entry : *entries)
                if (const std::string* ip = entry["ip"].string()) found.push_back(*ip);
        if (ips) *ips = std::move(found);
    }
    // Handed on unchecked; isCloudPcInTheSameDomain turns it into a number in range before using
    // it.
    if (port) *port = info["port"];
    return true;
}

bool QXCCDManager::addWhitelistWithFile_andObjectId(const std::optional<std::string>& path,
                                                    const std::optional<std::string>& objectId) {
    // Pins a local file with a PUT to its pin path, the same path getUrlOfWhitelistWithFile later
    // reads. Without a file path there is nothing to pin and no request goes out.
    if (!path) return false;
    const QXDevicePtr local = localDevice();
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // With no local device known the id is sent as 0, whereas a missing object id is left out of
    // the body altogether.
    body["sourceDeviceId"] = local ? local->deviceId : 0;
    if (objectId) body["sourceObjectId"] = *objectId;
    return sendVistelRequest_withHttpMethod_andBody_returnResult(
        QXPinPath(*path), "PUT",
        body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), nullptr);
}

// Reads back the address of a pinned file, so the pin has to be made first, as
// getPublicUrlWithContentUrl_localPath_contentId does. A failed request, a reply that is no JSON
// and a url member that is no string all give nullopt.
std::optional<std::string> QXCCDManager::getUrlOfWhitelistWithFile(const std::string& path) {
    std::string reply;
    if (!sendVistelRequest_withHttpMethod_andBody_returnResult(QXPinPath(path), "GET", std::nullopt,
                                                               &reply))
        return std::nullopt;
    bool ok = false;
    const NSValueBox answer = NSValueBox::JSONObjectWithData(reply, &ok);
    if (!ok) return std::nullopt;
    if (const std::string* url = answer["url"].string()) return *url;
    return std::nullopt;
}

std::string QXCCDManager::getDeviceIpAddress() {
    // A failure comes back as the word "error" and not as an empty string, so testing the result
    // for emptiness does not detect it.
    const std::string address = NetInterface_PrimaryIPv4Address();
    return address.empty() ? std::string("error") : address;
}

// ---------------------------------------------------------------------------------------
// Same-network probe and cast addresses

bool QXCCDManager::isInTheSameDomainForIp_andPort(const std::string& ip, int port) {
    // Two stages: the system's view of whether the address is reachable over Wi-Fi, then a real
    // HEAD request to the PC. Both must succeed.
    QXPAppLog("Trying to ping cloud pc with ip: %@ and port: %d", ip, port);
    in_addr address{};
    const std::optional<std::string> origin = QXAddressOnHost("http://" + ip + "/", ip, port);
    // inet_pton returns 1 only for a well-formed dotted IPv4 address, and it fills the value in
    // network byte order, the form s_addr holds.
    if (!origin || inet_pton(AF_INET, ip.c_str(), &address) != 1) {
        QXPAppLog("It's not reachable with Wifi");
        return false;
    }
    // Asked before any traffic, so that a device off Wi-Fi does not wait out the probe's timeout.
    const std::shared_ptr<Reachability> reachability = Reachability::reachabilityWithAddress(address.s_addr);
    if (!reachability || !reachability->isReachableViaWiFi()) {
        QXPAppLog("It's not reachable with Wifi");
        return false;
    }
    QXPAppLog("It's reachable with Wifi, trying to create a socket.");
    const std::optional<NSURL> url = NSURL::URLWithString(*origin);
    if (!url) return false;
    NSMutableURLRequest request(*url, kProbeTimeout);
    request.setHTTPMethod("HEAD");
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    const std::string data = NSURLConnection::sendSynchronousRequest_returningResponse_error(request, &response, &error);
    QXPAppLog("url: %@, error: %@ (%ld), length: %lu, reply: %@, status: %ld", url->absoluteString(),
              error.localizedDescription, error.code, static_cast<unsigned long>(data.size()), data,
              response ? response->statusCode() : 0L);
    // Any HTTP status will do, a 404 as well: the question is whether something answers at this
    // address, not what it says.
    if (!response || error) {
        QXPAppLog("It's not reachable with Wifi");
        return false;
    }
    QXPAppLog("It's reachable with Wifi");
    return true;
}

// Answers from the cache once a probe has begun, and a negative answer is kept just like a
// positive one. Only after resetCastAddresses clears the flag is the PC probed again.
bool QXCCDManager::isCloudPcInTheSameDomain() {
    uint64_t epoch = 0;
    {
        // The lock covers the check and the claim but not the probe, so other threads are not held
        // up by network waits.
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (isCloudPcDoaminCacheValidated_.load()) return isCloudPcInTheSameDomain_.load();
        // Set before the probe: a caller that comes during it gets the previous answer.
        isCloudPcDoaminCacheValidated_.store(true);
        // Taken under the same lock as the claim, so that any later reset shows up as a different
        // number. If it is 4 here and a reset makes it 5, the result of this probe is dropped.
        epoch = castAddressEpoch_.load();
    }
    std::optional<std::vector<std::string>> ips;
    NSValueBox portValue;
    const bool informed = getNetowrkInfoOfCloudPcAndReturnIps_andPort(&ips, &portValue);
    // The port as a number in range, the address as a dotted IPv4 one: nothing of the
    // reply's text goes into an address as it came.
    const std::optional<int> port = QXPortOf(portValue);
    if (informed && ips && port) {
        // The first address that answers wins. Each silent one can cost the full timeout, so five
        // of them may hold the calling thread for about 1.5 seconds.
        for (const std::string& given : *ips) {
            const std::optional<std::string> ip = QXIPv4AddressOf(given);
            if (!ip || !isInTheSameDomainForIp_andPort(*ip, *port)) continue;
            std::lock_guard<std::recursive_mutex> lock(lock_);
            // Reset while probing: the answer belongs to a server or user no longer ours.
            if (castAddressEpoch_.load() != epoch) return false;
            // The flag and the address change under one lock, so a reader holding it finds an
            // address whenever this probe's yes is in place.
            isCloudPcInTheSameDomain_.store(true);
            cachedCloudPc_ = std::make_pair(*ip, *port);
            QXPAppLog("Cloud PC is in the same doamin now!");
            return true;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // After a reset the flag belongs to a newer probe, which may already have stored a yes; this
    // older one must not overwrite it.
    if (castAddressEpoch_.load() == epoch) isCloudPcInTheSameDomain_.store(false);
    QXPAppLog("Cloud PC isn't in the same doamin!");
    return false;
}

std::optional<std::string> QXCCDManager::getPublicUrlWithContentUrl_localPath_contentId(
    const std::optional<std::string>& contentUrl, const std::optional<std::string>& localPath,
    const std::optional<std::string>& contentId) {
    QXPAppLog("content url: %@, local path: %@, content id: %@", contentUrl.value_or("(null)"),
              localPath.value_or("(null)"), contentId.value_or("(null)"));
    // The direct route to the PC needs a content id to be present, though its value is not used in
    // the address. The probe stands last in the condition because it may block on the network.
    if (contentUrl && contentId && isCloudPcInTheSameDomain()) {
        std::optional<std::pair<std::string, int>> pc;
        {
            // Copied under the lock, since a reset may clear the pair after the probe has
            // answered. The code then falls through to this device's own service.
            std::lock_guard<std::recursive_mutex> lock(lock_);
            pc = cachedCloudPc_;
        }
        if (pc) {
            if (const std::optional<std::string> url = QXAddressOnHost(*contentUrl, pc->first, pc->second)) {
                QXPAppLog("Public url of cloud pc = %@", *url);
                return url;
            }
        }
    }
    // The content address serves when there is no local path or the pin is refused. Once a pin
    // succeeds, its own address replaces it, and if that cannot be read the result is nullopt.
    std::optional<std::string> start = contentUrl;
    if (localPath && addWhitelistWithFile_andObjectId(localPath, contentId)) start = getUrlOfWhitelistWithFile(*localPath);
    if (!start) {
        QXPAppLog("Public url of client mini-DMS = (null)");
        return std::nullopt;
    }
    // The loopback service's address, as this device's on the network.
    const std::optional<std::string> url =
        QXAddressOnHost(*start, getDeviceIpAddress(), localHttpPort().value_or(0));
    QXPAppLog("Public url of client mini-DMS = %@", url.value_or("(null)"));
    return url;
}

void QXCCDManager::resetCastAddresses() {
    // All four values change under one lock. Raising the epoch is what makes a probe already under
    // way discard its answer; clearing the flags alone would let it store an address of the former
    // server.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    castAddressEpoch_.fetch_add(1);
    isCloudPcDoaminCacheValidated_.store(false);
    isCloudPcInTheSameDomain_.store(false);
    cachedCloudPc_.reset();
}

void QXCCDManager::resetCastAddressesOnServerChange(const QXDevicePtr& before, const QXDevicePtr& after) {
    // No device counts as id 0. Going from device 7 to none resets, while a new object with the
    // same id keeps the cache.
    const uint64_t was = before ? before->deviceId : 0;
    const uint64_t now = after ? after->deviceId : 0;
    if (was != now) resetCastAddresses();
}

std::optional<std::string> QXCCDManager::cachedCloudPcIpAndPort() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!cachedCloudPc_) return std::nullopt;
    return cachedCloudPc_->first + ":" + std::to_string(cachedCloudPc_->second);
}
