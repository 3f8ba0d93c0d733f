// The main job's children: lines are read as they come, waits are bounded, a stop takes
// the child's whole process group, and a child dies with the process that started it.
#include "run_children.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

auto Equals(const std::string& want) {
    return [want](const std::string& line) { return line == want; };
}

// True once `pid` is gone or only a zombie (its parent has not reaped it yet), within 5 s.
bool GoneSoon(pid_t pid) {
    for (int i = 0; i < 250; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        const size_t paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z') return true;
        usleep(20 * 1000);
    }
    return false;
}

TEST(RunChildren, ReadsLinesAndStopsTheWholeGroup) {
    zqe_test::TempDir dir;
    zqe_run::Child c;
    // The shell leaves a grandchild in the group and reports its id. The line on standard
    // error goes before "ready": the stop follows "ready" at once.
    ASSERT_TRUE(c.Start("shell", {"/bin/sh", "-c", "sleep 60 & echo $!; echo oops >&2; echo ready; wait"},
                        dir.sub("shell.log")));
    std::string line;
    ASSERT_TRUE(c.WaitForLine(Equals("ready"), 10s));
    const std::vector<std::string> lines = c.Lines();
    ASSERT_GE(lines.size(), 2u);
    const pid_t grandchild = std::stoi(lines[0]);
    EXPECT_TRUE(c.Running());
    const pid_t child = c.Pid();
    c.Stop(2000);
    EXPECT_FALSE(c.Running());
    EXPECT_TRUE(GoneSoon(child));
    EXPECT_TRUE(GoneSoon(grandchild));
    // Standard error and standard output both reached the log.
    const std::string log = zqe_test::ReadFile(dir.sub("shell.log"));
    EXPECT_NE(log.find("oops"), std::string::npos);
    EXPECT_NE(log.find("ready"), std::string::npos);
}

TEST(RunChildren, WaitsEndAtTheTimeOutOrWhenTheChildExits) {
    zqe_test::TempDir dir;
    zqe_run::Child quiet;
    ASSERT_TRUE(quiet.Start("quiet", {"/bin/sh", "-c", "sleep 60"}, dir.sub("quiet.log")));
    EXPECT_FALSE(quiet.WaitForLine(Equals("never"), 200ms));
    quiet.Stop(2000);

    zqe_run::Child brief;
    ASSERT_TRUE(brief.Start("brief", {"/bin/sh", "-c", "echo bye; exit 3"}, dir.sub("brief.log")));
    // Not found, and the wait ends with the child's output long before the bound.
    EXPECT_FALSE(brief.WaitForLine(Equals("never"), 60s));
    EXPECT_TRUE(brief.WaitForLine(Equals("bye"), 1s));
    const int status = brief.Stop(2000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(RunChildren, CommandsGoToStandardInput) {
    zqe_test::TempDir dir;
    zqe_run::Child c;
    ASSERT_TRUE(c.Start("cat", {"/bin/cat"}, dir.sub("cat.log"), true));
    ASSERT_TRUE(c.Send("devices"));
    std::string line;
    EXPECT_TRUE(c.WaitForLine(Equals("devices"), 10s, &line));
    EXPECT_EQ(line, "devices");
    c.Stop(2000);
    EXPECT_FALSE(c.Send("late"));

    zqe_run::Child noInput;
    ASSERT_TRUE(noInput.Start("cat", {"/bin/cat"}, dir.sub("cat2.log")));
    EXPECT_FALSE(noInput.Send("x"));
    // Standard input is /dev/null: cat ends at once.
    EXPECT_FALSE(noInput.WaitForLine(Equals("x"), 10s));
    noInput.Stop(2000);
}

TEST(RunChildren, TheGivenEnvironmentIsSetOverTheParents) {
    zqe_test::TempDir dir;
    ::setenv("ZQE_RUN_TEST_KEPT", "parent", 1);
    ::setenv("ZQE_RUN_TEST_REPLACED", "parent", 1);
    zqe_run::Child c;
    ASSERT_TRUE(c.Start("sh",
                        {"/bin/sh", "-c",
                         "echo \"$ZQE_RUN_TEST_KEPT/$ZQE_RUN_TEST_REPLACED/$ZQE_RUN_TEST_ADDED\"; "
                         "env | grep -c '^ZQE_RUN_TEST_REPLACED='"},
                        dir.sub("sh.log"), false, {"ZQE_RUN_TEST_REPLACED=child", "ZQE_RUN_TEST_ADDED=new"}));
    EXPECT_TRUE(c.WaitForLine(Equals("parent/child/new"), 10s));
    // Replaced, not given twice.
    EXPECT_TRUE(c.WaitForLine(Equals("1"), 10s));
    c.Stop(2000);
    ::unsetenv("ZQE_RUN_TEST_KEPT");
    ::unsetenv("ZQE_RUN_TEST_REPLACED");
}

TEST(RunChildren, AMissingProgramIsAnErrorNotAChild) {
    zqe_test::TempDir dir;
    zqe_run::Child c;
    EXPECT_FALSE(c.Start("none", {dir.sub("no-such-program")}, dir.sub("none.log")));
    EXPECT_NE(c.Error().find("no-such-program"), std::string::npos);
    EXPECT_FALSE(c.Running());
    EXPECT_EQ(c.Stop(), -1);
}

TEST(RunChildren, AChildDiesWithTheProcessThatStartedIt) {
    zqe_test::TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        close(fds[0]);
        zqe_run::Child c;
        if (!c.Start("sleeper", {"/bin/sh", "-c", "sleep 60"}, dir.sub("sleeper.log"))) _exit(1);
        const pid_t pid = c.Pid();
        if (write(fds[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) _exit(1);
        pause();  // killed below, so no clean-up of its own runs
        _exit(0);
    }
    close(fds[1]);
    pid_t sleeper = -1;
    ASSERT_EQ(read(fds[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    close(fds[0]);
    kill(starter, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(GoneSoon(sleeper));
}

}  // namespace
