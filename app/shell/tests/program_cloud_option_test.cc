// The program's --cloud option: before the app starts, the daemon's configuration in the
// app's own data folder is written for the loopback cloud the services.json names, and a
// file that is no cloud's stops the program with a usage error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "loopback_cloud.h"
#include "test_support.h"
#include "uikit_testing/UITestHarness.h"
#include "uikit_testing/XvfbServer.h"

#ifdef ZQE_APP_PROGRAM
namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process and judges it from outside, by its wait status, its
// output and the files it leaves. RunProgram starts it inside a temporary home, ConfigFiles
// searches that home's data folder afterwards, and Tail shortens the output for failure messages.
// One test gives it a running loopback cloud and expects one configuration; the other gives it
// unusable arguments and expects status 2 and no configuration. The tests exist only in builds
// that define ZQE_APP_PROGRAM as the program's path.
struct ProgramRun {
    bool exited = false;
    // A raw wait status, to be read through WIFEXITED and WEXITSTATUS and not compared with an
    // exit code directly.
    int status = -1;
    std::string output;
};

// The home, the XDG folders and the temporary folder all lie under `home`, so a run neither reads
// nor changes the data of whoever runs the tests, and two runs share state only if they are given
// the same `home`.
ProgramRun RunProgram(const zqe_test::TempDir& home, std::vector<std::string> args) {
    args.insert(args.begin(), ZQE_APP_PROGRAM);
    ProgramRun r;
    r.exited = XvfbServer_Run(args,
                              {"QT_QPA_PLATFORM=offscreen", "HOME=" + home.path(),
                               "XDG_CONFIG_HOME=" + home.sub("config"), "XDG_DATA_HOME=" + home.sub("data"),
                               "XDG_CACHE_HOME=" + home.sub("cache"), "TMPDIR=" + home.path(),
                               std::string("FONTCONFIG_FILE=") + UITesting_FontsConfigPath()},
                              std::chrono::seconds(120), &r.status, &r.output);
    return r;
}

// Keeps the last 3000 characters: 5000 are cut from offset 2000, while 100 are kept whole. The
// comparison comes first because the unsigned subtraction would wrap for a short text.
std::string Tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The daemon configuration files the program wrote under the sandbox's data folder.
std::vector<fs::path> ConfigFiles(const std::string& root) {
    std::vector<fs::path> found;
    std::error_code ec;
    // The error_code forms keep the walk from throwing. A root that does not exist sets `ec`, the
    // loop is never entered and the result is empty; an error on the way ends the walk with what
    // was found so far.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == "common.conf" && it->path().parent_path().filename() == "conf")
            found.push_back(it->path());
    return found;
}

TEST(ProgramCloudOption, WritesTheDaemonsConfigurationForTheCloudInTheAppsDataFolder) {
    zqe_test::TempDir dir("program_cloud");
    zqe_cloud::LoopbackCloud cloud(zqe_cloud::CloudOptions{dir.sub("cloud")});
    ASSERT_TRUE(cloud.Start()) << cloud.LastError();
    const std::string servicesPath = dir.sub("services.json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program reads it.
    std::ofstream(servicesPath) << cloud.ServicesJson().dump(2);
    // A folder apart from the cloud's own, so the search below meets only what the program wrote.
    zqe_test::TempDir home("program_cloud_home");

    const ProgramRun r = RunProgram(home, {"--idiom=phone", "--cloud", servicesPath, "--screenshot=" + home.sub("shot.png"),
                                    "--after=2"});
    ASSERT_TRUE(r.exited) << Tail(r.output);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << ": " << Tail(r.output);

    const auto configs = ConfigFiles(home.sub("data"));
    ASSERT_EQ(configs.size(), 1u) << "no single daemon configuration under " << home.sub("data");
    std::stringstream text;
    text << std::ifstream(configs[0]).rdbuf();
    const auto services = cloud.ServicesJson();
    // The certificate path must be the one this cloud instance names, which ties the configuration
    // to the given file and not to some default.
    EXPECT_NE(text.str().find("caFile = " + services["ca"].get<std::string>()), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("resolveList = @"), std::string::npos) << text.str();
    // The daemon ran on that configuration: its log folder sits beside it.
    EXPECT_TRUE(fs::exists(configs[0].parent_path().parent_path() / "logs")) << configs[0];
    cloud.Stop();
}

TEST(ProgramCloudOption, AFileThatNamesNoCloudIsAUsageError) {
    zqe_test::TempDir home("program_cloud_bad");
    std::ofstream(home.sub("not-json.json")) << "{ not json";
    // Well-formed JSON, so this case gets past the parsing that stops the one before it.
    std::ofstream(home.sub("no-cloud.json")) << R"({"services": {}})";
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--cloud"}, "--cloud needs a services.json"},
        {{"--cloud=" + home.sub("missing.json")}, "cannot read"},
        {{"--cloud", home.sub("not-json.json")}, "is not JSON"},
        {{"--cloud", home.sub("no-cloud.json")}, ""},
    };
    // The cases share one home, so the single check after the loop covers what all of the runs
    // left behind.
    for (const auto& c : cases) {
        const ProgramRun r = RunProgram(home, c.args);
        ASSERT_TRUE(r.exited) << c.args.back();
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << c.args.back() << ": " << Tail(r.output);
        EXPECT_NE(r.output.find("zqe_app: "), std::string::npos) << Tail(r.output);
        EXPECT_NE(r.output.find(c.says), std::string::npos) << Tail(r.output);
    }
    // This also holds when the data folder was never created, since ConfigFiles then returns an
    // empty list.
    EXPECT_TRUE(ConfigFiles(home.sub("data")).empty());
}

}  // namespace
#endif
