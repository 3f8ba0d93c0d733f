// The remote-file handler, first segment "rf" or "media_rf" (served alike; the segment
// travels unchanged to the hosting device):
//   /rf/async[/<id>]          background uploads (GET list or status, POST queue, DELETE
//                             cancel) through the registered AsyncAgent
//   /rf/dataset, /rf/device   the user's datasets / linked devices from the cache, as JSON
//   /rf/dir|file|filemetadata/<dataset id>/..., /rf/whitelist/<dataset id>...
//                             relayed over the tunnel transport to the device that hosts
//                             the dataset (its clusterId), without the session headers
// Session headers are checked first. Created by Dispatch for one request.
#ifndef ZQE_HTTPSVC_CCD_HANDLER_RF_HPP
#define ZQE_HTTPSVC_CCD_HANDLER_RF_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "HttpSvc_Ccd_Dispatcher.hpp"

namespace HttpSvc {
namespace Ccd {

class AsyncAgent;

class Handler_rf : public Handler {
public:
    explicit Handler_rf(HttpStream* hs);
    ~Handler_rf() override;  // releases the agent reference it took
    int _Run() override;

    // Registers the agent the async requests use (a reference is taken; the previous
    // agent's is released); null empties the slot. Thread-safe.
    static void SetAsyncAgent(AsyncAgent* agent);

private:
    int process_async();
    int process_async_delete();
    int process_async_get();
    int process_async_post();
    int process_dataset();
    int process_device();
    int process_dir();
    int process_file();
    int process_filemetadata();
    int process_whitelist();
    int relayToHost(size_t minSegments);
    // The device hosting the dataset, or 0 after answering the request.
    uint64_t findDeviceHostingDataset(uint64_t datasetId);

    std::vector<std::string> uri_tokens;
    AsyncAgent* asyncAgent = nullptr;
};

}  // namespace Ccd
}  // namespace HttpSvc

#endif
