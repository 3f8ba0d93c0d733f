/*
 * Forks a child that runs the cloud, then drives it from the test process only over its ports. The
 * two sides meet in the data folder: the child's cloud leaves `services.json` there, and the
 * parent polls it for the ports, the resolve list and the sign that the cloud is up. Teardown
 * undoes this by process id, so it also copes with a setup that stopped early.
 */
#include "cloud_process.h"

#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "sanitizer_build.h"

namespace zqe_cloud_test {

namespace {
using json = nlohmann::ordered_json;

// What the cloud process wrote of its services, once it names the ones needed here;
// null when that did not happen within `seconds`.
json awaitServices(const std::string& data, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // Opened afresh each round: a file that is absent or half written parses to a discarded
        // value, not an exception, and is tried again. The deadline is checked after the read, so
        // even 0 seconds gives one attempt.
        std::ifstream in(data + "/services.json");
        std::stringstream text;
        text << in.rdbuf();
        json services = json::parse(text.str(), nullptr, false);
        if (services.is_object() && services.contains("control") && services.contains("resolve")) return services;
        if (std::chrono::steady_clock::now() >= end) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

uint16_t portOf(const json& services, const char* key) {
    const std::string v = services.at(key).get<std::string>();
    return static_cast<uint16_t>(std::stoi(v.substr(v.rfind(':') + 1)));
}
}  // namespace

void CloudProcessTest::SetUp() {
#if defined(ZQE_TSAN_BUILD)
    GTEST_SKIP() << "runs in the address-sanitizer build";
#endif
    const std::string data = dir_.sub("cloud");
    cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(zqe_cloud::CloudOptions{data});  // names only
    cloudPid_ = fork();
    ASSERT_GE(cloudPid_, 0);
    if (cloudPid_ == 0) {
        zqe_cloud::LoopbackCloud cloud(zqe_cloud::CloudOptions{data});
        // `_exit` keeps the child from running the exit handlers and flushing the buffers it
        // copied from the test process. The parent isn't told of a failed start; it notices when
        // its 20 seconds run out.
        if (!cloud.Start()) _exit(3);
        // `pause` returns after a handled signal, hence the loop; leaving this block would run the
        // test in the child too.
        for (;;) pause();
    }
    const json services = awaitServices(data, 20);
    ASSERT_TRUE(services.is_object()) << "the cloud process did not come up";
    vcsPort_ = portOf(services, "vcs");
    controlPort_ = portOf(services, "control");
    // The CA and resolve list must be set before the sign-ins below, which reach the cloud by host
    // name.
    ASSERT_EQ(VPLHttp2::SetCaFile(data + "/ca.pem"), 0);
    ASSERT_EQ(VPLHttp2::SetResolveList(services.at("resolve").get<std::string>()), 0);
    host_ = cloud_->Host();
    ASSERT_EQ(VPLIas_CreateProxy(host_.c_str(), portOf(services, "ias"), &ias_), 0);
    ASSERT_EQ(VPLVsDirectory_CreateProxy(host_.c_str(), portOf(services, "vsds"), &vsds_), 0);

    std::string body;
    int status = 0;
    ASSERT_EQ(HttpPost(Control("/users"), R"({"name":"kim","password":"pw"})", &body, &status), 0);
    ASSERT_EQ(status, 200) << body;
    phone_ = SignIn("kim", "pw");
    tablet_ = SignIn("kim", "pw");
    Link(phone_, "phone");
    Link(tablet_, "tablet");
}

void CloudProcessTest::TearDown() {
    // The guard matters: `kill` with -1 would signal every process this user may signal.
    if (cloudPid_ > 0) {
        kill(cloudPid_, SIGKILL);
        waitpid(cloudPid_, nullptr, 0);
        cloudPid_ = -1;
    }
    // `cloud_` is still null when `SetUp` skipped the test.
    if (cloud_) CloudTest::TearDown();
}

std::string CloudProcessTest::Control(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(controlPort_) + path;
}

nlohmann::ordered_json CloudProcessTest::User() {
    std::string body;
    int status = 0;
    EXPECT_EQ(HttpGet(Control("/users/kim"), &body, &status), 0);
    return json::parse(body, nullptr, false);
}

uint64_t CloudProcessTest::DatasetId(const std::string& name) {
    const json user = User();
    if (!user.is_object() || !user.contains("datasets")) return 0;
    for (const json& d : user.at("datasets")) {
        if (d.value("name", "") == name && d.contains("id") && d.at("id").is_number_unsigned())
            return d.at("id").get<uint64_t>();
    }
    return 0;
}

std::string SeededBytes(size_t n, int seed) {
    std::string s(n, '\0');
    // With seed 1 the bytes begin 32, 163, 43; the pattern repeats every 251 bytes, and seeds 251
    // apart give the same one.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 29 + 3) % 251);
    return s;
}

std::string Sha1Hex(const std::string& bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        // High half first: 0xAF becomes "af".
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace zqe_cloud_test
