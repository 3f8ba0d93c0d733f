// A picture of 1 GiB (a sparse file) goes up through the watcher and sync-up while the
// process's peak resident size grows by far less than the file, and a change to the
// file's end made while the upload is under way goes up with it: the upload reads the
// file piece by piece as it goes out. The loopback cloud runs in a process of its own
// (CloudProcessTest), so what it holds of the body is not counted here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <fstream>

#include "Photrail.hpp"
#include "SyncUp.hpp"
#include "ccd_config.hpp"
#include "ccd_storage.hpp"
#include "cloud_process.h"
#include "photo_stream_test_util.h"
#include "sanitizer_build.h"
#include "vpl_fs.h"
#include "vpl_time.h"

namespace {

using namespace photo_stream_test;
namespace vsd = vplex::vsDirectory;

#if defined(ZQE_ASAN_BUILD)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

// 1 GiB. Under AddressSanitizer the cloud's own process takes longer over a body of
// that size than the client's 30-second wait for its answer, so there a quarter of it.
constexpr uint64_t kPictureBytes = kAsan ? 1ULL << 28 : 1ULL << 30;

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when missing.
long long StatusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

// Starts a new peak: the kernel sets the high-water mark to the current resident size.
bool ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// Bytes this process has read so far (read, pread and the like), from /proc/self/io.
long long ReadBytes() {
    std::ifstream in("/proc/self/io");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "rchar:") == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

// The SHA-1 of `n` zero bytes whose last bytes are `tail`.
std::string ZeroSha1(uint64_t n, const std::string& tail) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    std::string block(1 << 20, '\0');
    for (uint64_t done = 0; done < n; done += block.size()) {
        if (done + block.size() >= n) block.replace(block.size() - tail.size(), tail.size(), tail);
        EVP_DigestUpdate(ctx, block.data(), block.size());
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, d, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}

class PhotoStreamMemoryTest : public zqe_cloud_test::CloudProcessTest {
protected:
    void SetUp() override {
        CloudProcessTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dataset_ = DatasetId("Photrail");  // made with the account
        ASSERT_NE(dataset_, 0u);
    }
    void TearDown() override {
        Photrail_Destroy();
        SyncUp_Stop(false);
        EXPECT_TRUE(SyncUp_WaitDestroyed(20000));
        CloudProcessTest::TearDown();
    }

    // The cloud's record of `path` in the photo stream: (size, sha1), or size -1.
    std::pair<long long, std::string> CloudObject(const std::string& path) {
        const nlohmann::ordered_json user = User();
        if (user.is_object() && user.contains("objects")) {
            for (const auto& o : user["objects"]) {
                if (o.value("path", "") == path) return {o.value("size", -1LL), o.value("sha1", "")};
            }
        }
        return {-1, ""};
    }

    uint64_t dataset_ = 0;
};

TEST_F(PhotoStreamMemoryTest, ALargePictureGoesUpWithoutHoldingItInMemory) {
    FakeDaemon daemon;
    daemon.userId = phone_.userId;
    daemon.sessionHandle = phone_.sessionHandle;
    daemon.serviceTicket = phone_.vsTicket;
    daemon.deviceId = phone_.deviceId;
    daemon.addDataset(dataset_, "Photrail", cloud_->ClusterHost(1), vcsPort_);
    InstallServices install(&daemon);
    CCDStorage_Init(dir_.sub("app").c_str());
    __ccdConfig.syncUpRetryInterval = 900;

    ASSERT_EQ(::mkdir(dir_.sub("cam").c_str(), 0700), 0);
    const std::string picture = dir_.sub("cam/big.jpg");
    {
        const int fd = ::open(picture.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kPictureBytes)), 0);  // sparse: no disk, reads as zeros
        ::close(fd);
    }
    ASSERT_EQ(VPLFile_SetTime(picture.c_str(), VPLTime_GetWallClockTime() - 5 * VPLTIME_SECOND), 0);

    ASSERT_EQ(SyncUp_Start(phone_.userId), 0);
    const std::string internal = dir_.sub("app/photrail");
    ASSERT_EQ(Photrail_Init(phone_.userId, internal, 0, 0), 0);
    ASSERT_EQ(Photrail_Enable(true), 0);
    ASSERT_EQ(VPLFile_SetTime((internal + "/pic_enable.touch").c_str(), VPLTime_GetWallClockTime() - 10 * VPLTIME_SECOND),
              0);
    ASSERT_TRUE(ResetPeak());
    const long long before = StatusKiB("VmRSS");
    ASSERT_GT(before, 0);
    const long long readBefore = ReadBytes();
    ASSERT_GE(readBefore, 0);
    ASSERT_EQ(Photrail_AddMonitorDir(dir_.sub("cam"), 0, true), 0);

    // Read in pieces: once the first 16 MiB have been read, the file's last bytes change.
    // An upload that read the whole file at its start sends the old ones.
    const std::string tail = "written meanwhile";
    {
        bool reading = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!reading && std::chrono::steady_clock::now() < end) {
            reading = ReadBytes() - readBefore >= 16LL << 20;
            if (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(reading);
        const int fd = ::open(picture.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kPictureBytes - tail.size())),
                  static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }

    const std::string cpath = std::to_string(phone_.deviceId) + "/big.jpg";
    // Looked at twice a second, not every 10 ms: each look is a TLS request of its own,
    // and under AddressSanitizer the quarantine of what those free would count as growth.
    bool up = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!up && std::chrono::steady_clock::now() < end) {
        up = CloudObject(cpath).first == static_cast<long long>(kPictureBytes);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(up);
    const long long growthKiB = StatusKiB("VmHWM") - before;
    EXPECT_EQ(CloudObject(cpath).second, ZeroSha1(kPictureBytes, tail));
    // 64 MiB: a fraction of the file, impossible for an upload that held the whole body.
    // Not under AddressSanitizer, whose quarantine keeps what the TLS layer frees for
    // each record resident: there the changed tail above shows the pieces.
    if (!kAsan) {
        EXPECT_LT(growthKiB, 64LL * 1024) << "peak resident size grew by " << growthKiB << " KiB";
    }
    std::printf("peak resident size grew by %lld KiB while %llu MiB went up\n", growthKiB,
                static_cast<unsigned long long>(kPictureBytes >> 20));
}

}  // namespace
