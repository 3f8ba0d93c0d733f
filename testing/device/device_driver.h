// Runs zqe_device (one device of a user) and the loopback cloud as child processes for
// tests: spawn with a bounded wait for the first line that matters, the child's JSON
// lines read on a thread of their own, waits for a line matching a predicate with a
// deadline, commands on the child's standard input, stop (SIGTERM, then SIGKILL after a
// bound) and kill (SIGKILL). A child still running when its object goes is killed and
// reaped, so a failed test leaves no process behind.
//
//   zqe_test::TempDir dir;
//   auto cloud = zqe_device::StartInProcessCloud(dir.sub("cloud"));   // or CloudProcess
//   cloud->CreateUser("kim", "pw");
//   zqe_device::DeviceProcess a;
//   std::vector<std::string> args = {"--cloud", dir.sub("cloud") + "/services.json", "--data", dir.sub("a"),
//                                    "--user", "kim", "--camera", dir.sub("a/cam")};
//   zqe_device::AddPasswordFile(&args, dir.sub("password"), "pw");
//   ASSERT_TRUE(a.Start(args)) << a.LastError();
//   a.Command("sync");                                    // {"reply":"sync","rc":0}
//   auto e = a.WaitFor(zqe_device::Event("sync_feature_status_change"), std::chrono::seconds(60));
//   a.Stop();                                             // exit status, or -1
//
// Thread safety: one thread drives a DeviceProcess or CloudProcess (Start, Send, Stop,
// Kill); WaitFor, Lines and LastError may be called from any thread while it runs.
#ifndef ZQE_TESTING_DEVICE_DEVICE_DRIVER_H
#define ZQE_TESTING_DEVICE_DEVICE_DRIVER_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_cloud.h"

namespace zqe_device {

using Json = nlohmann::ordered_json;
using LinePredicate = std::function<bool(const Json&)>;
using Millis = std::chrono::milliseconds;

// A line {"event": kind, ...}; with `also`, which must hold as well.
LinePredicate Event(const std::string& kind, LinePredicate also = nullptr);
// A sync_feature_status_change line of `feature` ("SYNC_FEATURE_...") whose state is
// `state` ("CCD_FEATURE_STATE_IN_SYNC", ...).
LinePredicate FeatureState(const std::string& feature, const std::string& state);

// One child program whose standard output is JSON lines (lines that are not JSON are
// kept as {"text": line}); its standard error goes to a file.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // Kill() when still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `argv` (argv[0] the program's path) with standard error appended to
    // `stderrPath` (none: /dev/null). False, with LastError(), when it cannot start.
    bool Spawn(const std::vector<std::string>& argv, const std::string& stderrPath);
    // Writes one line to the child's standard input; false when it is closed.
    bool Send(const std::string& line);
    // The first line at index `from` or later that matches, waiting until `timeout` has
    // passed; nullopt when none came (or the child's output ended first). *index gets
    // the match's index.
    std::optional<Json> WaitFor(const LinePredicate& match, Millis timeout, size_t from = 0, size_t* index = nullptr);
    // Every line so far.
    std::vector<Json> Lines() const;
    size_t LineCount() const;
    // SIGTERM, then SIGKILL when it has not exited within `grace` (its threads described
    // on standard error first); the exit status (or 128 + signal when killed by one), -1
    // when nothing ran.
    int Stop(Millis grace = Millis(30000));
    // SIGKILL and reap; the same result as Stop.
    int Kill();
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    std::string LastError() const;

private:
    int reap(Millis wait, bool* exited);
    void readLoop(int fd);
    void finish();

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> lines_;
    bool ended_ = false;
    std::string error_;
};

// zqe_device as a child: the program built beside this library unless `binary` is given.
class DeviceProcess {
public:
    explicit DeviceProcess(std::string binary = std::string());

    // Starts zqe_device with `args` (see the program's usage) and waits up to
    // `readyTimeout` for its "ready" line. False when it did not come (an "error" line,
    // an exit, or the deadline); the child is then killed, and LastError() says why.
    // Standard error goes to `<--data>/stderr.log`.
    bool Start(const std::vector<std::string>& args, Millis readyTimeout = Millis(60000));
    // The "ready" line of the last start.
    const Json& Ready() const { return ready_; }
    uint64_t UserId() const;
    uint64_t DeviceId() const;
    uint16_t HttpPort() const;

    // Sends `command` and waits for its {"reply": command} line; nullopt on time-out.
    std::optional<Json> Command(const std::string& command, Millis timeout = Millis(60000));
    // The first line from the last start on (or from `from`) that matches.
    std::optional<Json> WaitFor(const LinePredicate& match, Millis timeout, size_t from = 0, size_t* index = nullptr);
    std::vector<Json> Lines() const { return child_.Lines(); }
    size_t LineCount() const { return child_.LineCount(); }
    // "quit" on standard input, then as ChildProcess::Stop; a device killed for not
    // quitting in time has the end of its logs written to standard error first.
    int Stop(Millis grace = Millis(30000));
    int Kill() { return child_.Kill(); }
    bool Running() const { return child_.Running(); }
    std::string LastError() const { return error_.empty() ? child_.LastError() : error_; }
    // The end of the last start's standard error and of its daemon's latest log file,
    // each headed by its path and size, together at most about `maxBytes`: what a failed
    // test shows of a device. Empty when the device never started with a --data folder.
    std::string LogTail(size_t maxBytes) const;

private:
    std::string binary_;
    std::string data_;  // the last start's --data folder
    ChildProcess child_;
    Json ready_;
    std::string error_;
};

// The zqe_cloud program as a child, on its own data folder.
class CloudProcess {
public:
    explicit CloudProcess(std::string binary = std::string());

    // Starts `zqe_cloud --data dataDir` and waits up to `timeout` for its services line.
    bool Start(const std::string& dataDir, Millis timeout = Millis(30000));
    // DataDir/services.json.
    std::string ServicesPath() const { return dataDir_ + "/services.json"; }
    const Json& Services() const { return services_; }
    // POST /users of the control interface; the new user's id, nullopt on failure.
    std::optional<uint64_t> CreateUser(const std::string& name, const std::string& password);
    int Stop(Millis grace = Millis(30000)) { return child_.Stop(grace); }
    int Kill() { return child_.Kill(); }
    std::string LastError() const { return error_.empty() ? child_.LastError() : error_; }

private:
    std::string binary_, dataDir_;
    ChildProcess child_;
    Json services_;
    std::string error_;
};

// Hands `password` to a device as the program takes it: written to `file` (mode 0600)
// and "--password-file FILE" added to `args`. A file that cannot be written makes the
// device's start fail, its standard error naming the file.
void AddPasswordFile(std::vector<std::string>* args, const std::string& file, const std::string& password);

// The loopback cloud in this process on `dataDir` as the program runs it (photo-stream
// publication on), started; it writes dataDir/services.json for the devices. Null (with
// *error) when it did not start.
std::unique_ptr<zqe_cloud::LoopbackCloud> StartInProcessCloud(const std::string& dataDir, std::string* error = nullptr);

}  // namespace zqe_device

#endif
