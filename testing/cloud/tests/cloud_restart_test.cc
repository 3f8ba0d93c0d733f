// What survives: a restart of the cloud on its data folder keeps users, devices,
// datasets, sessions, storage nodes and objects; the program killed at a random moment while a device
// uploads loses no committed object and corrupts none. And injected faults: each is
// seen by the next call only, and the service recovers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <chrono>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "cloud_fixture.h"
#include "vpl_error.h"
#include "vplex_error.h"

namespace zqe_cloud_test {
namespace {

namespace vsd = vplex::vsDirectory;
using json = nlohmann::ordered_json;

std::string Sha1Hex(const std::string& s) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    char hex[41];
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

class CloudRestartTest : public CloudTest {
protected:
    // The storage call of `method` on `path` at the cloud whose vcs port is `vcsPort`.
    json Vcs(const Device& d, uint16_t vcsPort, const std::string& method, const std::string& path,
             const std::string& body = "", int* status = nullptr, int* rc = nullptr) {
        VPLHttp2 http;
        http.SetUri("https://" + cloud_->ClusterHost(1) + ":" + std::to_string(vcsPort) + path);
        http.SetTimeout(kTimeout);
        for (const auto& [k, v] : StorageHeaders(d)) http.AddRequestHeader(k, v);
        std::string response;
        const int result = method == "GET" ? http.Get(response) : http.Post(body, response);
        if (rc) *rc = result;
        if (status) *status = http.GetStatusCode();
        return json::parse(response, nullptr, false);
    }
    uint64_t AddDataset(const Device& d, const std::string& name) {
        vsd::AddDataSetInput in;
        *in.mutable_session() = Session(d);
        in.set_userid(d.userId);
        in.set_datasetname(name);
        in.set_datasettypeid(vsd::FS);
        vsd::AddDataSetOutput out;
        EXPECT_EQ(VPLVsDirectory_AddDataSet(vsds_, kTimeout, in, &out), 0);
        return out.datasetid();
    }
    int CloudInfo(const Device& d, vsd::GetCloudInfoOutput* out = nullptr) {
        vsd::GetCloudInfoInput in;
        *in.mutable_session() = Session(d);
        in.set_userid(d.userId);
        in.set_deviceid(d.deviceId);
        vsd::GetCloudInfoOutput local;
        return VPLVsDirectory_GetCloudInfo(vsds_, kTimeout, in, out ? out : &local);
    }
};

TEST_F(CloudRestartTest, RestartKeepsUsersDevicesDatasetsSessionsAndObjects) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device d = SignIn("kim", "pw");
    Link(d, "phone");
    const uint64_t dataset = AddDataset(d, "Files");
    const std::string bytes = std::string(70000, 'z') + "end";
    json commit;
    ASSERT_EQ(Upload(d, cloud_->Ports().vcs, dataset, "docs/z.bin", bytes, &commit), 0);
    const std::string compId = std::to_string(commit.at("compId").get<uint64_t>());
    zqe_cloud::StorageNode node{d.deviceId, "node", {{"DIRECT_INTERNAL", "127.0.0.1", 40000, "PORT_VISTEL"}}, false, false};
    const std::optional<zqe_cloud::StorageNodeAccess> access0 = cloud_->RegisterStorageNode("kim", node);
    ASSERT_TRUE(access0);
    const json before = *cloud_->DescribeUser("kim");

    StopCloud();
    StartCloud();
    EXPECT_EQ(*cloud_->DescribeUser("kim"), before);
    vsd::GetCloudInfoOutput info;
    ASSERT_EQ(CloudInfo(d, &info), 0);  // the session lives on
    ASSERT_EQ(info.devices_size(), 1);
    ASSERT_EQ(info.datasets_size(), 1);
    EXPECT_EQ(info.datasets(0).storageclusterport(), cloud_->Ports().vcs);  // the new port
    ASSERT_EQ(info.storageassignments_size(), 2);  // the cloud's and the storage node
    EXPECT_EQ(info.storageassignments(1).accesshandle(), access0->accessHandle);
    int status = 0;
    json meta = Vcs(d, cloud_->Ports().vcs, "GET",
                    "/vcs/filemetadata/" + std::to_string(dataset) + "/docs/z.bin?compId=" + compId, "", &status);
    ASSERT_EQ(status, 200);
    json access = Vcs(d, cloud_->Ports().vcs, "GET",
                      "/vcs/accessinfo/" + std::to_string(dataset) + "/docs/z.bin?compId=" +
                          std::to_string(meta.at("compId").get<uint64_t>()) + "&revision=1&method=GET");
    VPLHttp2 http;
    http.SetUri(access.at("accessUrl").get<std::string>());
    for (auto& [k, v] : access.at("header").items()) http.AddRequestHeader(k, v.get<std::string>());
    std::string back;
    ASSERT_EQ(http.Get(back), 0);
    EXPECT_EQ(back, bytes);
    // The CA stays the one the daemon already trusts.
    Device again = SignIn("kim", "pw");
    EXPECT_EQ(again.userId, d.userId);
}

// A cloud that comes back as a real one does, on its old addresses: the devices' proxies
// and sessions keep working without being told anything.
TEST_F(CloudRestartTest, RestartOnTheEarlierPortsKeepsEveryAddress) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device d = SignIn("kim", "pw");
    Link(d, "phone");
    const zqe_cloud::ServicePorts before = cloud_->Ports();
    const json services = cloud_->ServicesJson();
    const std::string data = cloud_->DataDir();
    cloud_->Stop();  // the proxies stay, pointing where the cloud was

    zqe_cloud::CloudOptions options{data};
    options.ports = before;
    cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(options);
    ASSERT_TRUE(cloud_->Start()) << cloud_->LastError();
    EXPECT_EQ(cloud_->ServicesJson(), services);
    EXPECT_EQ(json::parse(zqe_test::ReadFile(data + "/services.json")), services);
    EXPECT_EQ(CloudInfo(d), 0);  // the old proxy, the old session
    EXPECT_EQ(SignIn("kim", "pw").userId, d.userId);

    // A port that is taken fails the start and leaves nothing listening.
    zqe_cloud::CloudOptions clash{dir_.sub("other")};
    clash.ports.vcs = before.vcs;
    zqe_cloud::LoopbackCloud second(clash);
    EXPECT_FALSE(second.Start());
    EXPECT_FALSE(second.LastError().empty());
    EXPECT_EQ(CloudInfo(d), 0);
}

// The same cloud stopped and started again, as a test of "the cloud went away and came
// back" does it: while down its ports refuse connections and stay its own; back up it
// listens where it did, so the devices' proxies and sessions work without being told.
TEST_F(CloudRestartTest, StoppedAndStartedAgainItListensOnItsPorts) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device d = SignIn("kim", "pw");
    Link(d, "phone");
    const zqe_cloud::ServicePorts before = cloud_->Ports();
    const json services = cloud_->ServicesJson();
    cloud_->Stop();

    const uint16_t tcp[] = {before.ias, before.nus, before.vsds, before.vcs, before.ops,
                            before.ans, before.pxd, before.web, before.control};
    for (uint16_t port : tcp) {
        SCOPED_TRACE(port);
        // Refused, as by a server that is down.
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(c, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const int connected = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int err = errno;
        EXPECT_NE(connected, 0);
        EXPECT_EQ(err, ECONNREFUSED);
        // And not to be had by another socket meanwhile.
        const int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(b, 0);
        EXPECT_NE(bind(b, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the stopped cloud's port was free";
        close(b);
        close(c);
    }
    EXPECT_NE(CloudInfo(d), 0);

    ASSERT_TRUE(cloud_->Start()) << cloud_->LastError();
    EXPECT_EQ(cloud_->ServicesJson(), services);
    EXPECT_EQ(CloudInfo(d), 0);  // the old proxy, the old session
    EXPECT_EQ(SignIn("kim", "pw").userId, d.userId);
    // And again: a restart is not a one-off.
    cloud_->Stop();
    ASSERT_TRUE(cloud_->Start()) << cloud_->LastError();
    EXPECT_EQ(cloud_->ServicesJson(), services);
    EXPECT_EQ(CloudInfo(d), 0);
}

TEST(PortsOfServicesTest, ReadsEveryPortAndRefusesAnythingElse) {
    const json good = {{"ias", "127.0.0.1:1"},      {"nus", "127.0.0.1:2"},  {"vsds", "127.0.0.1:3"},
                       {"vcs", "127.0.0.1:4"},      {"ops", "127.0.0.1:5"},  {"ans", "127.0.0.1:6"},
                       {"pxd", "127.0.0.1:7"},      {"control", "127.0.0.1:8"}, {"ans_udp", "127.0.0.1:65535"},
                       {"web", "127.0.0.1:9"},      {"domain", "norvelcloud.com"}};
    const std::optional<zqe_cloud::ServicePorts> p = zqe_cloud::PortsOfServices(good);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ias, 1);
    EXPECT_EQ(p->nus, 2);
    EXPECT_EQ(p->vsds, 3);
    EXPECT_EQ(p->vcs, 4);
    EXPECT_EQ(p->ops, 5);
    EXPECT_EQ(p->ans, 6);
    EXPECT_EQ(p->pxd, 7);
    EXPECT_EQ(p->control, 8);
    EXPECT_EQ(p->ansUdp, 65535);
    EXPECT_EQ(p->web, 9);
    const std::pair<const char*, json> bad[] = {
        {"vcs", "127.0.0.1:0"},     {"vcs", "127.0.0.1:65536"}, {"vcs", "127.0.0.1:"},   {"vcs", "10.0.0.1:80"},
        {"vcs", "127.0.0.1:8x"},    {"vcs", "127.0.0.1:-8"},    {"vcs", 4},               {"vcs", "127.0.0.1:0000080"},
    };
    for (const auto& [key, value] : bad) {
        json s = good;
        s[key] = value;
        EXPECT_FALSE(zqe_cloud::PortsOfServices(s)) << value.dump();
    }
    json missing = good;
    missing.erase("ans_udp");
    EXPECT_FALSE(zqe_cloud::PortsOfServices(missing));
    EXPECT_FALSE(zqe_cloud::PortsOfServices(json::array()));
}

TEST_F(CloudRestartTest, InjectedFaultsHitTheNextCallsOnlyAndTheServiceRecovers) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device d = SignIn("kim", "pw");
    Link(d, "phone");
    const uint64_t dataset = AddDataset(d, "Files");

    cloud_->InjectFault(zqe_cloud::Fault::Error("vsds", "GetCloudInfo", 2202));
    EXPECT_EQ(CloudInfo(d), -32202);
    EXPECT_EQ(CloudInfo(d), 0);

    cloud_->InjectFault(zqe_cloud::Fault::Cut("vsds", "GetCloudInfo"));
    EXPECT_EQ(CloudInfo(d), VPLEX_ERR_TRUNCATED);
    EXPECT_EQ(CloudInfo(d), 0);

    cloud_->InjectFault(zqe_cloud::Fault::Drop("vsds", "GetCloudInfo", 2));
    EXPECT_LT(CloudInfo(d), 0);
    EXPECT_LT(CloudInfo(d), 0);
    EXPECT_EQ(CloudInfo(d), 0);

    // Through the control interface: a storage status, then an ERRCODE body.
    const std::string control = "http://127.0.0.1:" + std::to_string(cloud_->Ports().control) + "/faults";
    std::string body;
    int status = 0;
    ASSERT_EQ(HttpPost(control, R"({"service":"vcs","operation":"getdatasetinfo","count":1,"error":503})", &body, &status), 0);
    ASSERT_EQ(status, 200) << body;
    ASSERT_EQ(HttpPost(control, R"({"service":"vcs","operation":"getdatasetinfo","error":1234})", &body, &status), 0);
    ASSERT_EQ(HttpPost(control, R"({"service":"ias","operation":"Login","delay_ms":30})", &body, &status), 0);
    const std::string path = "/vcs/getdatasetinfo/" + std::to_string(dataset);
    Vcs(d, cloud_->Ports().vcs, "POST", path, "", &status);
    EXPECT_EQ(status, 503);
    std::string raw;
    {
        VPLHttp2 http;
        http.SetUri("https://" + cloud_->ClusterHost(1) + ":" + std::to_string(cloud_->Ports().vcs) + path);
        for (const auto& [k, v] : StorageHeaders(d)) http.AddRequestHeader(k, v);
        ASSERT_EQ(http.Post("", raw), 0);
        EXPECT_EQ(raw, "ERRCODE(1234)");
    }
    // A stall: half the answer, then silence until the client gives up.
    ASSERT_EQ(HttpPost(control, R"({"service":"vcs","operation":"getdatasetinfo","stall":true})", &body, &status), 0);
    ASSERT_EQ(status, 200) << body;
    {
        VPLHttp2 http;
        http.SetUri("https://" + cloud_->ClusterHost(1) + ":" + std::to_string(cloud_->Ports().vcs) + path);
        http.SetTimeout(1000 * 1000);  // one second
        for (const auto& [k, v] : StorageHeaders(d)) http.AddRequestHeader(k, v);
        EXPECT_EQ(http.Post("", raw), VPL_ERR_TIMEOUT);
        EXPECT_EQ(http.GetStatusCode(), 200);
    }
    EXPECT_EQ(cloud_->FaultsTaken("vcs", "getdatasetinfo"), 3);
    json ok = Vcs(d, cloud_->Ports().vcs, "POST", path, "", &status);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(ok.contains("currentVersion"));
    // A garbled answer: complete, with its status, but only the first half of the body.
    ASSERT_EQ(HttpPost(control, R"({"service":"vcs","operation":"getdatasetinfo","garble":true})", &body, &status), 0);
    ASSERT_EQ(status, 200) << body;
    {
        VPLHttp2 http;
        http.SetUri("https://" + cloud_->ClusterHost(1) + ":" + std::to_string(cloud_->Ports().vcs) + path);
        for (const auto& [k, v] : StorageHeaders(d)) http.AddRequestHeader(k, v);
        ASSERT_EQ(http.Post("", raw), 0);
        EXPECT_EQ(http.GetStatusCode(), 200);
        const std::string whole = ok.dump();
        EXPECT_EQ(raw, whole.substr(0, whole.size() / 2));
        EXPECT_TRUE(json::parse(raw, nullptr, false).is_discarded());
    }
    EXPECT_EQ(cloud_->FaultsTaken("vcs", "getdatasetinfo"), 4);
    EXPECT_EQ(SignIn("kim", "pw").userId, d.userId);  // the delayed login still answers

    // Faults of one operation take their turns in order; one that replaces drops those
    // still pending.
    ASSERT_EQ(HttpPost(control, R"({"service":"vcs","operation":"getdatasetinfo","count":5,"error":503})", &body, &status), 0);
    ASSERT_EQ(HttpPost(control, R"({"service":"vcs","operation":"getdatasetinfo","error":502})", &body, &status), 0);
    Vcs(d, cloud_->Ports().vcs, "POST", path, "", &status);
    EXPECT_EQ(status, 503);
    ASSERT_EQ(HttpPost(control, R"({"service":"vcs","operation":"getdatasetinfo","error":504,"replace":true})", &body,
                       &status), 0);
    ASSERT_EQ(status, 200) << body;
    Vcs(d, cloud_->Ports().vcs, "POST", path, "", &status);
    EXPECT_EQ(status, 504);
    Vcs(d, cloud_->Ports().vcs, "POST", path, "", &status);
    EXPECT_EQ(status, 200) << "the replaced faults are gone";

    // The notification and relay servers refuse the next login only.
    cloud_->InjectFault(zqe_cloud::Fault::Error("ias", "GetSessionKey", 5));
    vplex::ias::GetSessionKeyRequestType req;
    FillHeader(req.mutable__inherited(), &d, true);
    req.set_type("ANS");
    vplex::ias::GetSessionKeyResponseType key;
    EXPECT_EQ(VPLIas_GetSessionKey(ias_, kTimeout, req, &key), -30005);
    EXPECT_EQ(VPLIas_GetSessionKey(ias_, kTimeout, req, &key), 0);
}

#ifdef ZQE_CLOUD_BINARY
// Runs the program on `dir` and reads its one line of services; the child's pid.
pid_t RunProgram(const std::string& dir, json* services, bool keepPorts = false) {
    int out[2];
    if (pipe(out) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (keepPorts)
            execl(ZQE_CLOUD_BINARY, ZQE_CLOUD_BINARY, "--data", dir.c_str(), "--keep-ports", static_cast<char*>(nullptr));
        else
            execl(ZQE_CLOUD_BINARY, ZQE_CLOUD_BINARY, "--data", dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    *services = json::parse(line, nullptr, false);
    return pid;
}

uint16_t PortOf(const json& services, const char* key) {
    const std::string v = services.at(key).get<std::string>();
    return static_cast<uint16_t>(std::stoi(v.substr(v.rfind(':') + 1)));
}

// The program killed and started again with --keep-ports listens where it did, so the
// proxies made for its first run reach it, and the session signed in then still holds.
TEST_F(CloudRestartTest, ProgramStartedAgainWithKeepPortsListensWhereItDid) {
    StopCloud();
    const std::string data = dir_.sub("program");
    json first;
    pid_t pid = RunProgram(data, &first, true);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(first.is_object()) << "the program printed no services";
    // Its first start chose ports below the range the system hands out for the local ends
    // of connections: between the kill and the restart no connection made elsewhere on
    // the machine (other tests run beside this one) can take one of them.
    unsigned rangeStart = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> rangeStart;
    for (const char* service : {"ias", "nus", "vsds", "vcs", "ops", "ans", "ans_udp", "pxd", "web", "control"})
        EXPECT_LT(PortOf(first, service), rangeStart) << service;
    ASSERT_EQ(VPLHttp2::SetCaFile(first.at("ca").get<std::string>()), 0);
    ASSERT_EQ(VPLHttp2::SetResolveList(first.at("resolve").get<std::string>()), 0);
    host_ = "www." + first.at("domain").get<std::string>();
    ASSERT_EQ(VPLIas_CreateProxy(host_.c_str(), PortOf(first, "ias"), &ias_), 0);
    ASSERT_EQ(VPLVsDirectory_CreateProxy(host_.c_str(), PortOf(first, "vsds"), &vsds_), 0);
    std::string body;
    int status = 0;
    ASSERT_EQ(HttpPost("http://127.0.0.1:" + std::to_string(PortOf(first, "control")) + "/users",
                       R"({"name":"kim","password":"pw"})", &body, &status),
              0);
    ASSERT_EQ(status, 200);
    Device d = SignIn("kim", "pw");
    Link(d, "phone");
    // Devices stay connected to the notification and relay servers: their connections
    // outlive the kill on the cloud's side (FIN_WAIT2, then TIME_WAIT) and must not keep
    // the servers from listening again.
    std::vector<int> held;
    for (const char* service : {"ans", "pxd", "vcs"}) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(PortOf(first, service));
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << service;
        held.push_back(fd);
    }
    kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    json again;
    pid = RunProgram(data, &again, true);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(again, first);
    for (int fd : held) close(fd);
    EXPECT_EQ(CloudInfo(d), 0);
    EXPECT_EQ(SignIn("kim", "pw").userId, d.userId);
    kill(pid, SIGTERM);
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

    // A services.json that names no ports is refused rather than guessed at.
    zqe_test::WriteFile(data + "/services.json", "{}");
    json none;
    pid = RunProgram(data, &none, true);
    ASSERT_GT(pid, 0);
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1);
    EXPECT_TRUE(none.is_discarded());
    StopCloud();  // the program's proxies
    StartCloud();
}

TEST_F(CloudRestartTest, ProgramKilledWhileUploadingLosesNoCommittedObject) {
    StopCloud();
    const std::string data = dir_.sub("program");
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 3; ++round) {
        json services;
        const pid_t pid = RunProgram(data, &services);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(services.is_object()) << "the program printed no services";
        EXPECT_EQ(json::parse(zqe_test::ReadFile(data + "/services.json")), services);
        ASSERT_EQ(VPLHttp2::SetCaFile(services.at("ca").get<std::string>()), 0);
        ASSERT_EQ(VPLHttp2::SetResolveList(services.at("resolve").get<std::string>()), 0);
        host_ = "www." + services.at("domain").get<std::string>();
        ASSERT_EQ(VPLIas_CreateProxy(host_.c_str(), PortOf(services, "ias"), &ias_), 0);
        ASSERT_EQ(VPLVsDirectory_CreateProxy(host_.c_str(), PortOf(services, "vsds"), &vsds_), 0);
        if (round == 0) {
            std::string body;
            int status = 0;
            ASSERT_EQ(HttpPost("http://127.0.0.1:" + std::to_string(PortOf(services, "control")) + "/users",
                               R"({"name":"kim","password":"pw"})", &body, &status),
                      0);
            ASSERT_EQ(status, 200);
        }
        Device d = SignIn("kim", "pw");
        const uint64_t dataset = AddDataset(d, "Round " + std::to_string(round));

        // Upload until the program is killed at a random moment.
        std::atomic<bool> killed{false};
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 400));
            kill(pid, SIGKILL);
            killed = true;
        });
        std::vector<std::pair<std::string, std::string>> committed;
        for (int i = 0; i < 500 && !killed; ++i) {
            std::string bytes(1000 + random() % 50000, '\0');
            for (char& b : bytes) b = static_cast<char>(random());
            const std::string path = "r" + std::to_string(round) + "/f" + std::to_string(i);
            if (Upload(d, PortOf(services, "vcs"), dataset, path, bytes) == 0) committed.emplace_back(path, bytes);
        }
        killer.join();
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        VPLIas_DestroyProxy(ias_);
        VPLVsDirectory_DestroyProxy(vsds_);
        ias_ = vsds_ = nullptr;

        // A restart finds every committed object whole.
        zqe_cloud::LoopbackCloud again({data});
        ASSERT_TRUE(again.Start()) << again.LastError();
        const json user = *again.DescribeUser("kim");
        std::map<std::string, std::string> stored;
        for (const json& o : user.at("objects")) stored[o.at("path").get<std::string>()] = o.at("sha1").get<std::string>();
        for (const auto& [path, bytes] : committed) {
            ASSERT_TRUE(stored.count(path)) << path << " lost in round " << round;
            EXPECT_EQ(stored[path], Sha1Hex(bytes)) << path;
        }
        // And the bodies on disk are the bytes that were committed.
        std::set<std::string> bodies;
        for (const auto& entry : std::filesystem::directory_iterator(data + "/objects"))
            bodies.insert(Sha1Hex(zqe_test::ReadFile(entry.path().string())));
        for (const auto& [path, bytes] : committed) EXPECT_TRUE(bodies.count(Sha1Hex(bytes))) << path;
        again.Stop();
    }
    StartCloud();
}
#endif

}  // namespace
}  // namespace zqe_cloud_test
