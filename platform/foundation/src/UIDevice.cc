/*
 * Answers questions about the device from one process-wide state object, with the Linux host
 * filling in what is not set there. Strings are read and written under that object's mutex, while
 * idiom and orientation are atomics, so setters and getters may run on different threads. The
 * vendor identifier is settled on first use, cached in the state and kept in a file for later
 * runs. The free functions parse the version text and report this process's memory use.
 */
#include "foundation/UIDevice.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "foundation/NSFileManager.h"

namespace {
struct DeviceState {
    std::mutex mutex;
    std::string name;
    std::string version = "7.0";
    std::atomic<int> idiom{UIUserInterfaceIdiomPad};
    std::atomic<int> orientation{UIDeviceOrientationLandscapeLeft};
    std::string vendorId;
};
// Allocated once and never deleted, so code running during static destruction can still reach the
// mutex and the values.
DeviceState& D() {
    static auto* d = new DeviceState;
    return *d;
}

std::string RandomUUID() {
    std::random_device rd;
    uint8_t b[16];
    for (auto& x : b) x = static_cast<uint8_t>(rd());
    // Sets the version 4 and variant bits of a random UUID: 0xAB in b[6] becomes 0x4B, and 0xFF in
    // b[8] becomes 0xBF.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}
}  // namespace

UIDevice& UIDevice::currentDevice() {
    static auto* d = new UIDevice;
    return *d;
}

std::string UIDevice::name() const {
    std::lock_guard lock(D().mutex);
    if (!D().name.empty()) return D().name;
    char host[256] = {};
    // The size passed is one less than the buffer, so the last byte stays zero and a cut-off name
    // is still terminated.
    if (::gethostname(host, sizeof host - 1) != 0 || !*host) return "Linux PC";
    return host;
}

std::string UIDevice::model() const {
    return userInterfaceIdiom() == UIUserInterfaceIdiomPad ? "Linux PC Pad" : "Linux PC";
}

std::string UIDevice::systemVersion() const {
    std::lock_guard lock(D().mutex);
    return D().version;
}

UIUserInterfaceIdiom UIDevice::userInterfaceIdiom() const { return static_cast<UIUserInterfaceIdiom>(D().idiom.load()); }
UIDeviceOrientation UIDevice::orientation() const { return static_cast<UIDeviceOrientation>(D().orientation.load()); }

std::string UIDevice::identifierForVendor() const {
    // Held across the file read and write, so two threads making the first call together cannot
    // create two different identifiers.
    std::lock_guard lock(D().mutex);
    if (!D().vendorId.empty()) return D().vendorId;
    std::string path = NSSearchPathForDirectoriesInDomains(NSLibraryDirectory, NSUserDomainMask, true)[0] +
                       "/identifierForVendor";
    auto bytes = NSData_dataWithContentsOfFile(path);
    if (bytes && bytes->size() == 36) {
        D().vendorId = *bytes;
    } else {
        D().vendorId = RandomUUID();
        NSData_writeToFile_atomically(D().vendorId, path, true);
    }
    return D().vendorId;
}

std::string UIDevice::hardwareModelIdentifier() const {
    std::ifstream in("/sys/class/dmi/id/product_name");
    std::string name;
    std::getline(in, name);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
    return name.empty() ? "Linux PC" : name;
}

void UIDevice::setName(const std::string& name) {
    std::lock_guard lock(D().mutex);
    D().name = name;
}
void UIDevice::setSystemVersion(const std::string& version) {
    std::lock_guard lock(D().mutex);
    D().version = version;
}
void UIDevice::setUserInterfaceIdiom(UIUserInterfaceIdiom idiom) { D().idiom = idiom; }
void UIDevice::setOrientation(UIDeviceOrientation orientation) { D().orientation = orientation; }

// strtof stops at a second dot, so "7.1.2" gives 7.1.
float UIDevice_SystemVersionValue() { return std::strtof(UIDevice::currentDevice().systemVersion().c_str(), nullptr); }

bool task_info_memory(uint64_t* residentSize, uint64_t* virtualSize) {
    std::ifstream statm("/proc/self/statm");
    uint64_t pagesVirtual = 0, pagesResident = 0;
    // The first two fields of statm count pages: 500 resident pages of 4096 bytes are reported as
    // 2048000.
    if (!(statm >> pagesVirtual >> pagesResident)) return false;
    uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    if (residentSize) *residentSize = pagesResident * page;
    if (virtualSize) *virtualSize = pagesVirtual * page;
    return true;
}
