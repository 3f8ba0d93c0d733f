// A loopback cloud in a process of its own, for the tests that fork daemons and kill
// them with SIGKILL: the forked children inherit none of the cloud's threads (nor the
// locks those might hold at the fork). The test process's HTTP client trusts the cloud's
// CA and resolves its names; the user "kim" (password "pw") is made, with the account's
// datasets and two signed-in, linked devices.
#ifndef ZQE_TESTING_CLOUD_TESTS_CLOUD_PROCESS_H
#define ZQE_TESTING_CLOUD_TESTS_CLOUD_PROCESS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud_fixture.h"

namespace zqe_cloud_test {

class CloudProcessTest : public CloudTest {
protected:
    // Forks the cloud process on dir_ + "/cloud", waits (bounded) until it names its
    // services, points the client and the proxies at them, makes the user and signs
    // `phone_` ("phone") and `tablet_` ("tablet") in. Fails the test on any error;
    // skipped under ThreadSanitizer, which cannot follow threads started after a fork.
    void SetUp() override;
    // Kills and reaps the cloud process; resets the client.
    void TearDown() override;

    // The URL of `path` at the cloud's control service (plain HTTP).
    std::string Control(const std::string& path) const;
    // The control service's record of "kim" (null when it cannot be read).
    nlohmann::ordered_json User();
    // The id of kim's dataset `name` (the cloud makes "Photrail" and "Cloud Doc" with the
    // account); 0 when there is none.
    uint64_t DatasetId(const std::string& name);

    pid_t cloudPid_ = -1;
    uint16_t vcsPort_ = 0, controlPort_ = 0;
    Device phone_, tablet_;
};

// `n` bytes of a pattern that differs with `seed` (file contents of a kill test).
std::string SeededBytes(size_t n, int seed);
// The SHA-1 of `bytes` in lower-case hex, as the cloud's records name object contents.
std::string Sha1Hex(const std::string& bytes);

}  // namespace zqe_cloud_test

#endif
