#include "cloud_services.h"

namespace zqe_cloud {

fake::HttpReply HandleVcs(CloudContext&, const fake::HttpRequest&) {
    return fake::HttpReply::Text(404, "{\"error\":\"not found\"}", "application/json");
}

fake::HttpReply HandleOps(CloudContext&, const fake::HttpRequest&) {
    return fake::HttpReply::Text(404, "{\"error\":\"not found\"}", "application/json");
}

}  // namespace zqe_cloud
