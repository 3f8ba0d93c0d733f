// The storage client's test bench: a test CA that the HTTP client trusts, scripted HTTPS
// servers on 127.0.0.1 playing the storage service and the object store, and a fake of
// the daemon core behind the VcsDaemonServices seam.
#ifndef ZQE_VCS_TEST_FIXTURE_H
#define ZQE_VCS_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "https_server.h"
#include "test_ca.h"
#include "test_support.h"
#include "vcs.h"
#include "vcs_daemon.h"
#include "vplex_http2.h"

namespace vcs_test {

// The daemon core as the storage client sees it: one signed-in user, a dataset list and
// this device's id. Thread-safe.
class FakeDaemon : public VcsDaemonServices {
public:
    int getSession(uint64_t userId, uint64_t& sessionHandle, std::string& serviceTicket) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!signedIn || userId != this->userId) return CCD_ERROR_NOT_INIT;
        sessionHandle = this->sessionHandle;
        serviceTicket = this->serviceTicket;
        return 0;
    }
    int listOwnedDatasets(uint64_t userId, ccd::ListOwnedDatasetsOutput& out, bool onlyCached) override {
        std::lock_guard<std::mutex> lock(mutex_);
        listCalls.push_back(onlyCached);
        if (userId != this->userId) return CCD_ERROR_NOT_FOUND;
        if (onlyCached && failCachedList) return CCD_ERROR_NOT_INIT;
        out.Clear();
        for (const auto& d : datasets) out.add_dataset_details()->CopyFrom(d);
        return 0;
    }
    int getDeviceId(uint64_t& deviceId) override {
        deviceId = this->deviceId;
        return 0;
    }
    bool debugVcsHttp() override { return debug; }
    bool debugQxsHttp() override { return debug; }
    VPLTime_t streamDrainTimeout() override { return drainTimeout; }

    void addDataset(uint64_t id, const std::string& name, uint16_t port, const std::string& host = "127.0.0.1") {
        vplex::vsDirectory::DatasetDetail d;
        d.set_datasetid(id);
        d.set_datasetname(name);
        d.set_storageclusterhostname(host);
        d.set_storageclusterport(port);
        std::lock_guard<std::mutex> lock(mutex_);
        datasets.push_back(d);
    }

    uint64_t userId = 1001;
    uint64_t sessionHandle = 987654321012345ULL;
    std::string serviceTicket = std::string("tick\x01\xfe", 6);  // raw bytes
    uint64_t deviceId = 5005;
    bool signedIn = true;
    bool failCachedList = false;
    bool debug = true;
    VPLTime_t drainTimeout = 30ULL * 1000 * 1000;
    std::vector<vplex::vsDirectory::DatasetDetail> datasets;
    std::vector<bool> listCalls;

private:
    std::mutex mutex_;
};

// Base fixture: trusts a fresh test CA and runs one storage server.
class VcsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        caFile_ = dir_.sub("ca.pem");
        ASSERT_TRUE(ca_.WriteCertFile(caFile_));
        ASSERT_EQ(VPLHttp2::SetCaFile(caFile_), 0);
        server_ = StartServer();
        ASSERT_TRUE(server_);
        VCS_SetDaemonServices(&daemon_);
    }
    void TearDown() override {
        VCS_SetDaemonServices(nullptr);
        for (auto& s : extraServers_) s->Stop();
        if (server_) server_->Stop();
        VPLHttp2::SetCaFile("");
    }

    std::unique_ptr<fake::HttpsServer> StartServer() {
        auto server = std::make_unique<fake::HttpsServer>(fake::HttpsServer::Options{true, ca_.Issue()});
        if (!server->Start()) return nullptr;
        return server;
    }

    // The session of the fake user against server_.
    VcsSession Session(uint64_t deviceId = 5005) const {
        return VcsSession(daemon_.userId, deviceId, server_->Url(""), daemon_.sessionHandle, daemon_.serviceTicket);
    }

    // Names and values of the request's headers that the storage client sets (those
    // starting "X-qx-", "contentType" and "Content-Type"), in the order sent.
    static std::vector<std::string> ClientHeaders(const fake::HttpRequest& request) {
        std::vector<std::string> out;
        for (const auto& [name, value] : request.headers) {
            if (name.rfind("X-qx-", 0) == 0 || name == "Content-Type" || name == "contentType")
                out.push_back(name + "=" + value);
        }
        return out;
    }

    zqe_test::TempDir dir_{"vcs_test"};
    fake::TestCa ca_;
    std::string caFile_;
    std::unique_ptr<fake::HttpsServer> server_;
    std::vector<std::unique_ptr<fake::HttpsServer>> extraServers_;
    FakeDaemon daemon_;
};

inline fake::HttpReply Json(std::string body, int status = 200) {
    return fake::HttpReply::Text(status, std::move(body), "application/json");
}

}  // namespace vcs_test

#endif
