// The cloud-document handler, first segment "clouddoc": the user's documents in the
// dataset "Cloud Doc" of the cloud storage service.
//   GET /clouddoc/dir, /clouddoc/filemetadata/<path>, /clouddoc/preview/<path>,
//   DELETE and POST (move) /clouddoc/file/<path>
//                        relayed at once to the dataset's storage server over HTTPS
//                        (HsToHttpAdapter), the app's session headers kept
//   GET /clouddoc/file/<path>?compId&revision
//                        read straight from the object store address the service hands
//                        out, with only that address's headers and the app's Range
//   /clouddoc/async[/<id>]  the document request queue (DocTarnwell): list, status,
//                        cancel, and POST to queue an upload, rename or delete
//   GET /clouddoc/conflict/..., POST /clouddoc/copyback
// Session headers are checked first. Created by Dispatch for one request.
#ifndef ZQE_HTTPSVC_CCD_HANDLER_CLOUDDOC_HPP
#define ZQE_HTTPSVC_CCD_HANDLER_CLOUDDOC_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "HttpSvc_Ccd_Dispatcher.hpp"

namespace HttpSvc {
namespace Ccd {

class Handler_clouddoc : public Handler {
public:
    explicit Handler_clouddoc(HttpStream* hs);
    ~Handler_clouddoc() override;
    int _Run() override;

private:
    int run_async();
    int run_async_delete();
    int run_async_get();
    int run_async_post();
    int run_dir();
    int run_file();
    int run_file_delete();
    int run_file_get();
    int run_file_post();
    int run_filemetadata();
    int run_preview();
    int run_conflict();
    int run_copyback();

    // Relays the stream to `target` at the storage service.
    int relayStream(const std::string& target);
    // 0 and the id / "host:port"; otherwise answered 500 and the error.
    int getDatasetId(uint64_t& id);
    int getServer(std::string& server);
    // 0 when the query has `key`; otherwise answered 400 and the error.
    int checkQueryPresent(const std::string& key);
    bool methodIs(const char* method);

    std::vector<std::string> uri_tokens;
};

}  // namespace Ccd
}  // namespace HttpSvc

#endif
