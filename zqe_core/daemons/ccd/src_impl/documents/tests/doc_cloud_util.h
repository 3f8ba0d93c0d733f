// The loopback cloud as the document tests use it: the user's "Cloud Doc" dataset and
// the fake daemon signed in as one of the user's devices.
#ifndef ZQE_DOC_CLOUD_UTIL_H
#define ZQE_DOC_CLOUD_UTIL_H

#include "cloud_fixture.h"
#include "doc_test_util.h"

namespace doc_test {

// Adds the user's "Cloud Doc" dataset through the directory proxy; its id, 0 on failure.
inline uint64_t AddCloudDocDataset(VPLSoapProxy* vsds, const vplex::vsDirectory::SessionInfo& session,
                                   uint64_t userId) {
    vplex::vsDirectory::AddDataSetInput in;
    *in.mutable_session() = session;
    in.set_userid(userId);
    in.set_datasetname("Cloud Doc");
    in.set_datasettypeid(vplex::vsDirectory::USER);
    vplex::vsDirectory::AddDataSetOutput out;
    if (VPLVsDirectory_AddDataSet(vsds, zqe_cloud_test::kTimeout, in, &out) != 0) return 0;
    return out.datasetid();
}

// Makes `daemon` the signed-in device `d`, with the "Cloud Doc" dataset at host:port.
inline void SignInAs(FakeDocDaemon& daemon, const zqe_cloud_test::Device& d, uint64_t dataset,
                     const std::string& host, uint16_t port) {
    daemon.userId = d.userId;
    daemon.sessionHandle = d.sessionHandle;
    daemon.serviceTicket = d.vsTicket;
    daemon.deviceId = d.deviceId;
    daemon.addDataset(dataset, "Cloud Doc", host, port);
}

}  // namespace doc_test

#endif
