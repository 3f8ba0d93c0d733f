// Processes for the fault tests: a child program whose standard output is JSON lines
// (the device program, the loopback cloud program) read on a thread of its own, and the
// loopback cloud as a child that can be killed and started again on the same folder and
// ports, with its control interface spoken as plain HTTP from here.
//
// Thread safety: each object has one owner thread; the line reader is internal.
#ifndef ZQE_TESTING_DEVICE_TESTS_DEVICE_FAULTS_PEERS_H
#define ZQE_TESTING_DEVICE_TESTS_DEVICE_FAULTS_PEERS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace device_faults {

class Child {
public:
    Child() = default;
    ~Child();  // Stop()
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Runs argv[0] with `argv`, standard error appended to `stderrPath`; standard input
    // and output are pipes. A child still running is killed first; the lines of an
    // earlier run are forgotten (LineCount() starts from 0 again). False when it cannot
    // be started.
    bool Start(const std::vector<std::string>& argv, const std::string& stderrPath);
    // One line to the child's standard input.
    void Send(const std::string& line);
    // Waits until a line from index `from` on satisfies `match` (lines that are not JSON
    // are skipped); the line in *out. False when `timeout` passed or the output ended first.
    bool WaitFor(const std::function<bool(const nlohmann::ordered_json&)>& match, std::chrono::milliseconds timeout,
                 nlohmann::ordered_json* out = nullptr, size_t from = 0);
    size_t LineCount() const;
    // SIGKILL and reap; nothing of the process is left.
    void Kill();
    // SIGTERM, up to `grace` for the exit, then SIGKILL; returns the exit status (-1 when
    // it had to be killed or was not running).
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(30));
    bool Running() const { return pid_ > 0; }

private:
    void Reap();  // closes the pipes and joins the reader

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::ordered_json> lines_;
    bool ended_ = false;
};

// The loopback cloud program (ZQE_CLOUD_BINARY) on a data folder, started with
// --keep-ports so that a restart comes back on the addresses the devices know.
class CloudChild {
public:
    // Starts the program and waits for its services line. False (LastError) otherwise.
    bool Start(const std::string& dataDir);
    // SIGKILL, then Start again on the same folder; true when it listens on the same
    // ports as before.
    bool Restart();
    void Stop() { child_.Stop(); }
    const std::string& LastError() const { return error_; }
    std::string ServicesPath() const { return dataDir_ + "/services.json"; }
    const nlohmann::ordered_json& Services() const { return services_; }

    // One request to the control interface; the answer's JSON (discarded when not JSON)
    // and its status in *status (0 when there was no answer).
    nlohmann::ordered_json Control(const std::string& method, const std::string& path,
                                   const nlohmann::ordered_json& body, int* status);

private:
    Child child_;
    std::string dataDir_;
    std::string error_;
    nlohmann::ordered_json services_;
};

}  // namespace device_faults

#endif
