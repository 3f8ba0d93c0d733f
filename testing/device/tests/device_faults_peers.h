// The loopback cloud for the fault tests: the zqe_cloud program as a child process
// (through the device driver's ChildProcess) started with --keep-ports, so that it can be
// killed with SIGKILL and started again on the same folder and the same addresses, as a
// real cloud comes back; and any request of its control interface.
//
// Thread safety: one owner thread.
#ifndef ZQE_TESTING_DEVICE_TESTS_DEVICE_FAULTS_PEERS_H
#define ZQE_TESTING_DEVICE_TESTS_DEVICE_FAULTS_PEERS_H

#include <string>

#include <nlohmann/json.hpp>

#include "device_driver.h"

namespace device_faults {

class CloudChild {
public:
    // Starts the program on `dataDir` and waits for its services line. False (LastError)
    // otherwise.
    bool Start(const std::string& dataDir);
    // SIGKILL, then Start again on the same folder; true when it listens where it did.
    bool Restart();
    int Stop() { return child_.Stop(); }
    const std::string& LastError() const { return error_; }
    std::string ServicesPath() const { return dataDir_ + "/services.json"; }

    // One request of the control interface ("GET" or "POST"; a null body sends none):
    // the answer's JSON (discarded when it is not JSON), its status in *status (0 when no
    // answer came).
    nlohmann::ordered_json Control(const std::string& method, const std::string& path,
                                   const nlohmann::ordered_json& body, int* status);

private:
    zqe_device::ChildProcess child_;
    std::string dataDir_;
    std::string error_;
    nlohmann::ordered_json services_;
};

}  // namespace device_faults

#endif
