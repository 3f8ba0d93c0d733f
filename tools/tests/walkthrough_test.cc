// The walk-through's readers: the app log's lines as the app appends them, a number in a
// message, a secret in a folder's files, and a child that works until its input ends.
#include "walkthrough.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_children.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void Append(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << bytes;
}

TEST(Walkthrough, ParsesAppLogLines) {
    struct Case {
        const char* text;
        bool ok;
        const char* function;
        int line;
        const char* message;
    };
    const Case cases[] = {
        {"2026-12-16-16:10:05.042 void QXSignInViewController::signIn() [Line 127]:Signed in", true,
         "void QXSignInViewController::signIn()", 127, "Signed in"},
        // An older app's stamp, without the milliseconds.
        {"2026-12-16-16:10:05 void QXSignInViewController::signIn() [Line 127]:Signed in", true,
         "void QXSignInViewController::signIn()", 127, "Signed in"},
        // The function's own brackets and a message that holds the marker again.
        {"2026-12-16-16:10:05 auto f(std::array<int, 2>) [with T = int [Line x] [Line 9]:a [Line 3]:b", true,
         "auto f(std::array<int, 2>) [with T = int [Line x]", 9, "a [Line 3]:b"},
        {"2026-12-16-16:10:05 f() [Line 1]:", true, "f()", 1, ""},
        {"2026-12-16-16:10:05 f() [Line 1]:*** photoCounts=4", true, "f()", 1, "*** photoCounts=4"},
        {"2026-12-16 16:10:05 f() [Line 1]:x", false, "", 0, ""},
        {"2026-12-16-16:10:0 f() [Line 1]:x", false, "", 0, ""},
        {"2026-12-16-16:10:05.04 f() [Line 1]:x", false, "", 0, ""},
        {"2026-12-16-16:10:05,042 f() [Line 1]:x", false, "", 0, ""},
        {"2026-12-16-16:10:05 f() [Line ]:x", false, "", 0, ""},
        {"2026-12-16-16:10:05 f() [Line 12]x", false, "", 0, ""},
        {"2026-12-16-16:10:05 f() [Line 12", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = zqe_run::ParseAppLogLine(c.text);
        ASSERT_EQ(got.has_value(), c.ok);
        if (!got) continue;
        EXPECT_EQ(got->stamp, std::string(c.text).substr(0, std::string(c.text).find(' ')));
        EXPECT_EQ(got->function, c.function);
        EXPECT_EQ(got->sourceLine, c.line);
        EXPECT_EQ(got->message, c.message);
    }
}

TEST(Walkthrough, ReadsTheNumberAfterAPrefix) {
    struct Case {
        const char* message;
        const char* prefix;
        std::optional<long> want;
    };
    const Case cases[] = {
        {"*** photoCounts=3", "*** photoCounts=", 3},
        {"*** photoCounts=12 more", "*** photoCounts=", 12},
        {"_albums.count=-1", "_albums.count=", -1},
        {"*** photoCounts=", "*** photoCounts=", std::nullopt},
        {"*** photoCounts=x", "*** photoCounts=", std::nullopt},
        {"a *** photoCounts=3", "*** photoCounts=", std::nullopt},
        {"*** photoCounts=99999999999999999999", "*** photoCounts=", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(zqe_run::NumberAfter(c.message, c.prefix), c.want);
    }
}

TEST(Walkthrough, ReadsTheLogAsItGrowsAcrossHourFiles) {
    zqe_test::TempDir dir;
    // The folder turns up somewhere below the root after the reader began.
    const fs::path root = dir.sub("tmp");
    const fs::path folder = root / "app-0" / "tmp" / "aplogs";
    fs::create_directories(root / "app-0" / "other");
    zqe_run::AppLogReader reader(root);
    EXPECT_TRUE(reader.Poll().empty());
    fs::create_directories(folder);
    Append(folder / "2026-12-16-10.log", "2026-12-16-10:59:58 a() [Line 1]:one\nnot a log line\n2026-12-16-10:59:59 b(");
    auto lines = reader.Poll();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "one");
    // The half-written line is finished, and the next hour's file begins.
    Append(folder / "2026-12-16-10.log", ") [Line 2]:two\n");
    Append(folder / "2026-12-16-11.log", "2026-12-16-11:00:00 c() [Line 3]:three\n");
    lines = reader.Poll();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "two");
    EXPECT_EQ(lines[1].message, "three");
    EXPECT_TRUE(reader.Poll().empty());
    EXPECT_EQ(reader.Seen().size(), 3u);

    // A wait finds a line already read (from its index on) and one written later; it
    // gives up after its bound.
    const auto two = zqe_run::AwaitAppLog(&reader, [](const zqe_run::AppLogLine& l) { return l.message == "two"; }, 5s);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(*two, 1u);
    EXPECT_FALSE(zqe_run::AwaitAppLog(&reader, [](const zqe_run::AppLogLine& l) { return l.message == "one"; }, 200ms, 1)
                     .has_value());
    Append(folder / "2026-12-16-11.log", "2026-12-16-11:00:01 d() [Line 4]:four\n");
    EXPECT_TRUE(zqe_run::AwaitAppLog(&reader, [](const zqe_run::AppLogLine& l) { return l.message == "four"; }, 5s)
                    .has_value());

    // Once the writer has ended, a line it wrote last still counts, and a line it never
    // wrote is given up on at once rather than at the bound.
    Append(folder / "2026-12-16-11.log", "2026-12-16-11:00:02 e() [Line 5]:five\n");
    const auto ended = [] { return true; };
    EXPECT_TRUE(zqe_run::AwaitAppLog(&reader, [](const zqe_run::AppLogLine& l) { return l.message == "five"; }, 60s, 0,
                                     ended)
                    .has_value());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(zqe_run::AwaitAppLog(&reader, [](const zqe_run::AppLogLine& l) { return l.message == "six"; }, 60s, 0,
                                      ended)
                     .has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the wait ran to its bound";
}

// A kept folder's log: what an earlier run wrote is skipped, what is appended after is
// read, and a file that was replaced by a shorter one is read from its start.
TEST(Walkthrough, SkippedLinesOfAnEarlierRunAreNeverSeen) {
    zqe_test::TempDir dir;
    const fs::path folder = fs::path(dir.sub("tmp")) / "x" / "aplogs";
    fs::create_directories(folder);
    Append(folder / "2026-12-16-11.log",
           "2026-12-16-11:00:00 a() [Line 1]:setup complete\n2026-12-16-11:00:01 b() [Line 2]:half");
    zqe_run::AppLogReader reader(dir.sub("tmp"));
    reader.SkipExisting();
    EXPECT_TRUE(reader.Seen().empty());
    Append(folder / "2026-12-16-11.log", " line\n2026-12-16-11:00:02 c() [Line 3]:setup complete\n");
    const auto lines = reader.Poll();
    ASSERT_EQ(lines.size(), 1u) << "only the line begun and ended after the skip";
    EXPECT_EQ(lines[0].function, "c()");
    {
        std::ofstream replaced(folder / "2026-12-16-11.log", std::ios::binary | std::ios::trunc);
        replaced << "2026-12-16-11:00:03 d() [Line 4]:new\n";
    }
    const auto again = reader.Poll();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].message, "new");
}

TEST(Walkthrough, FindsEveryFileThatHoldsASecret) {
    zqe_test::TempDir dir;
    const fs::path root = dir.sub("work");
    fs::create_directories(root / "logs" / "deep");
    const std::string secret = "s3cretpassw0rd";
    Append(root / "logs" / "clean.log", std::string(200000, 'x'));
    // Split across the reader's 64 KiB blocks.
    Append(root / "logs" / "deep" / "split.bin", std::string((1 << 16) - 5, 'y') + secret + "tail");
    Append(root / "end.txt", "text then " + secret);
    Append(root / "almost.txt", secret.substr(0, secret.size() - 1));
    // A link to a file outside is not followed.
    Append(dir.sub("outside.txt"), secret);
    fs::create_symlink(dir.sub("outside.txt"), root / "link.txt");
    EXPECT_EQ(zqe_run::FilesHolding(root, secret), (std::vector<std::string>{"end.txt", "logs/deep/split.bin"}));
    EXPECT_TRUE(zqe_run::FilesHolding(root, "").empty());
}

TEST(Walkthrough, FindsProgramsOnThePath) {
    EXPECT_EQ(zqe_run::FindOnPath("sh").empty(), false);
    EXPECT_TRUE(zqe_run::FindOnPath("no-such-program-here").empty());
    EXPECT_TRUE(zqe_run::FindOnPath("/bin/sh").empty());
}

TEST(Walkthrough, AChildEndsWhenItsInputIsClosed) {
    zqe_test::TempDir dir;
    zqe_run::Child c;
    ASSERT_TRUE(c.Start("cat", {zqe_run::FindOnPath("cat")}, dir.sub("cat.log"), true));
    ASSERT_TRUE(c.Send("typed"));
    ASSERT_TRUE(c.WaitForLine([](const std::string& l) { return l == "typed"; }, 10s));
    EXPECT_FALSE(c.WaitExit(100ms));
    c.CloseInput();
    ASSERT_TRUE(c.WaitExit(10s));
    const int status = c.Stop(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(c.Send("late"));
}

}  // namespace
