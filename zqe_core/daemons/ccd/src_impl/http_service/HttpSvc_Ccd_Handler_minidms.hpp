// The mini media server handler, first segment "minidms":
//   /minidms/protocolinfo           the DLNA protocol information the service offers
//   GET|PUT|DELETE /minidms/pin/<local path>
//                                   the pinned-media store: a PUT records a local file as
//                                   the copy of a media server's object (JSON body
//                                   {"sourceDeviceId", ["sourceObjectId"]}), a GET gives
//                                   the /mm/ content address that streams it, a DELETE
//                                   forgets it
//   /minidms/deviceinfo/<device id> relayed over the tunnel transport to that media server
// The local path is percent-decoded, its backslashes turned into "/", and given a
// leading "/". Session headers are checked first. Created by Dispatch for one request.
#ifndef ZQE_HTTPSVC_CCD_HANDLER_MINIDMS_HPP
#define ZQE_HTTPSVC_CCD_HANDLER_MINIDMS_HPP

#include <string>
#include <vector>

#include "HttpSvc_Ccd_Dispatcher.hpp"

namespace HttpSvc {
namespace Ccd {

class Handler_minidms : public Handler {
public:
    explicit Handler_minidms(HttpStream* hs);
    ~Handler_minidms() override;
    int _Run() override;

    // The store key of a decoded local path.
    static std::string normalize_path(const std::string& path);
    // The object id of a path pinned without one: SHA-1 of the path, 40 lower-case hex
    // digits. 0 or the digest's error.
    static int calculate_hash(const std::string& path, std::string& out);
    // "http://127.0.0.1:<port>/mm/<device %016llx>/c/<b64>[/<b64>.<extension>]".
    static int generate_url(uint16_t port, uint64_t deviceId, const std::string& objectId, const std::string& path,
                            std::string& out);

private:
    int process_protocolinfo();
    int process_pin();
    int process_pin_get();
    int process_pin_put();
    int process_pin_delete();
    int process_deviceinfo();
    // The normalised local path of a pin request, or false after answering 400.
    bool pinPath(std::string& path);

    std::vector<std::string> uri_tokens;
};

}  // namespace Ccd
}  // namespace HttpSvc

#endif
