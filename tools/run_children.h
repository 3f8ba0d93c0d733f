// The programs the main job starts (the loopback cloud, the PC, the devices), each in a
// process group of its own, and the bounded waits on them.
//
// A child's standard output is read line by line on a thread of the parent: each line
// is kept (Lines, WaitForLine) and copied to the child's log file, which also receives
// its standard error. Every child is told by the kernel to die with SIGKILL when the
// parent dies (PR_SET_PDEATHSIG), so not even a killed main job leaves one behind.
// Stop (and the destructor) sends SIGTERM to the child's whole group, waits a bounded
// time, then sends SIGKILL to the group and reaps the child.
//
// Interrupts: InstallStopSignals makes SIGINT, SIGTERM and SIGHUP set one flag that
// every wait here checks (Interrupted), so Ctrl-C ends a wait at once and the caller's
// clean-up runs.
//
// Thread safety: one Child is driven by one thread; its line store is guarded for the
// reader thread. Interrupted may be read from any thread.
#ifndef ZQE_TOOLS_RUN_CHILDREN_H
#define ZQE_TOOLS_RUN_CHILDREN_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zqe_run {

// Makes SIGINT, SIGTERM and SIGHUP set the interrupt flag; SIGPIPE is ignored.
void InstallStopSignals();
// True once one of the stop signals arrived.
bool Interrupted();
// Sleeps `ms` milliseconds, or less when interrupted.
void Nap(int ms);
// How a program ended, from its wait status: "exited with status N", "ended by signal N
// (<name>)"; "did not end" for -1.
std::string DescribeExit(int status);

class Child {
public:
    Child() = default;
    ~Child();  // Stop()
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts `argv[0]` with the arguments, standard error into `logPath` (created or
    // truncated), standard input from a pipe that Send writes (`withInput`) or from
    // /dev/null. False (with Error()) when the program cannot be started; a program that
    // starts and then fails shows in Running() and its log.
    // `env` entries ("NAME=value") are set in the child's environment over this
    // process's own.
    bool Start(const std::string& name, const std::vector<std::string>& argv, const std::string& logPath,
               bool withInput = false, const std::vector<std::string>& env = {});
    // Writes `line` and a newline to the child's standard input. False when it has no
    // input pipe or the write failed (the child is gone).
    bool Send(const std::string& line);
    // Closes the child's standard input (it reads its end), for a program that works
    // until its input ends.
    void CloseInput();
    // Waits until the child exits, the wait is interrupted or `timeout` passes; true
    // when it exited (Stop then gives its status at once).
    bool WaitExit(std::chrono::milliseconds timeout);
    // Asks the whole group to stop (SIGTERM), waits up to `graceMs`, then kills the
    // group (SIGKILL) and reaps the child. Returns the child's exit status (as waitpid
    // gives it) or -1 when it was not running. Safe to call more than once.
    int Stop(int graceMs = 5000);
    // Sends `sig` to the child's group. False when it is not running.
    bool Signal(int sig);

    // False once the child has exited (it is reaped then).
    bool Running();
    // The child's wait status once it has ended (also after Stop); -1 while it runs or
    // when it never started.
    int Status();
    // Waits until a line of standard output satisfies `match`, the child exits, the
    // wait is interrupted, or `timeout` passes. True with the line in *line when found.
    // Lines already read count; `from` skips the first lines.
    bool WaitForLine(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout,
                     std::string* line = nullptr, size_t from = 0);
    // True once the child's standard output has ended: it closed it, or it is ending
    // (the kernel closes a process's files before it can be reaped).
    bool OutputEnded();
    // Every line read so far.
    std::vector<std::string> Lines();
    size_t LineCount();

    const std::string& Name() const { return name_; }
    const std::string& LogPath() const { return log_; }
    const std::string& Error() const { return error_; }
    pid_t Pid() const { return pid_; }

private:
    void readLoop(int fd);
    bool reap(bool block);

    std::string name_, log_, error_;
    pid_t pid_ = -1;
    int input_ = -1;
    bool reaped_ = true;
    int status_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

}  // namespace zqe_run

#endif
