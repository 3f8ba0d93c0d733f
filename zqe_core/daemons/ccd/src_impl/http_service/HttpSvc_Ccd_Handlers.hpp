// Handlers of the local HTTP service that pass requests on instead of answering them:
//   /cmd/<device: 16 hex digits>/...           to that device's daemon, tunnel service "cmd"
//   /ds/datasetchanges/<dataset id>...         to the dataset's storage service over HTTPS,
//                                              as /vcs/datasetchanges/...
//   /mediafile/tag/<device: decimal>/<oid>...  to that device's daemon, tunnel service
//                                              "mediafile", with the object's collection
// Each checks the session headers first; the session headers stay on this device when a
// request goes to another device. Created by Dispatch for one request.
#ifndef ZQE_HTTPSVC_CCD_HANDLERS_HPP
#define ZQE_HTTPSVC_CCD_HANDLERS_HPP

#include "HttpSvc_Ccd_Dispatcher.hpp"

namespace HttpSvc {
namespace Ccd {

class Handler_cmd : public Handler {
public:
    explicit Handler_cmd(HttpStream* hs);
    ~Handler_cmd() override;
    int _Run() override;
};

class Handler_ds : public Handler {
public:
    explicit Handler_ds(HttpStream* hs);
    ~Handler_ds() override;
    int _Run() override;
};

class Handler_mediafile : public Handler {
public:
    explicit Handler_mediafile(HttpStream* hs);
    ~Handler_mediafile() override;
    int _Run() override;
};

}  // namespace Ccd
}  // namespace HttpSvc

#endif
