// The trace: which lines are produced, the default printer, the hand-off of platform
// reports and the assertion routine.
//
// The trace keeps process-wide state that only its first start sets (the callback), so
// the tests that register a callback of their own run in a fresh process: a death test
// in "threadsafe" style re-executes the binary and runs only that test up to the
// statement.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vpl_plat.h"
#include "vplex_assert.h"
#include "vplex_trace.h"
#include "../src/vplex_trace_internal.h"

namespace {

using zqe_test::StdoutCapture;

// VPLTrace_vprintf takes a va_list, so this wrapper turns a plain variadic call into one. It calls
// the printer directly, past the level check and the registered callback, so levels and groups
// that the trace itself would drop or refuse can still be printed.
void callPrinter(int level, const char* file, int line, const char* func, bool newline, int grp, int sub,
                 const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    VPLTrace_vprintf(level, file, line, func, newline, grp, sub, fmt, args);
    va_end(args);
}

// What the printer writes for one call, with the trace already started (so that its start
// lines are not part of the capture).
std::string printed(int level, const char* file, int line, const char* func, bool newline, int grp, int sub,
                    const std::string& msg) {
    (void)VPLTrace_GetLevel(VPLTRACE_GRP_VPL, 0);
    // The capture has to begin after the GetLevel call above. The first trace call in a process
    // writes the start lines to standard output, and they would otherwise end up in the returned
    // text.
    StdoutCapture capture;
    // The message goes in as an argument of "%s", so a percent sign in it is printed and not read
    // as a conversion.
    callPrinter(level, file, line, func, newline, grp, sub, "%s", msg.c_str());
    return capture.stop();
}

// Four or more digits, a point, then exactly six digits: "0012.345678" matches and "12.345678"
// does not. It has no anchors because the patterns that follow are appended to it.
const std::string kTimeThread = R"(\d{4,}\.\d{6})";

class TraceDeathTest : public ::testing::Test {
protected:
    // Set here so that the style is in force before the first death statement of a test body.
    // GoogleTest restores its flags after each test, so the plain TEST cases are unaffected.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// ---- lines captured by a callback of the test's own (used in fresh processes only)

struct Captured {
    int level;
    // Owned copies, because the pointers handed to the callback need not outlive the call.
    std::string file;
    int line;
    std::string func;
    bool newline;
    int grp;
    int sub;
    std::string msg;
};

// Guards g_captured, which the callback fills on whichever thread traces and takeCaptured empties.
std::mutex g_capturedMutex;
std::vector<Captured> g_captured;

void captureCallback(int level, const char* file, int line, const char* func, bool newline, int grp, int sub,
                     const char* fmt, va_list args) {
    // vsnprintf cuts a longer message to 1023 characters and a terminator, so a test that compares
    // whole messages must keep them below that.
    char msg[1024];
    vsnprintf(msg, sizeof msg, fmt, args);
    std::lock_guard<std::mutex> lock(g_capturedMutex);
    // A null function is recorded as "(null)", which differs from the "<n/a>" the tests expect. A
    // null that reached the callback would therefore show up as a failed check. A null file simply
    // becomes an empty string.
    g_captured.push_back({level, file != nullptr ? file : "", line, func != nullptr ? func : "(null)", newline, grp,
                          sub, msg});
}

// It exists for its address, which differs from that of captureCallback. As it drops what it
// receives, lines sent to it would be absent from g_captured.
void otherCallback(int, const char*, int, const char*, bool, int, int, const char*, va_list) {}

// Swapping under the lock returns the lines and empties the list in one step, so each call yields
// just what was traced since the previous one. Tests rely on this to discard the start line and to
// check one action at a time.
std::vector<Captured> takeCaptured() {
    std::lock_guard<std::mutex> lock(g_capturedMutex);
    std::vector<Captured> out;
    out.swap(g_captured);
    return out;
}

// Inside a fresh process: a failed check reports on standard error and ends the child
// with status 1, which the parent's EXPECT_EXIT shows together with the message.
#define CHILD_CHECK(cond)                                                               \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);         \
            _exit(1);                                                                   \
        }                                                                               \
    } while (0)

}  // namespace

// ---------------------------------------------------------------------------------------
// Level and group rules

TEST(TraceLevels, EffectiveLevelFollowsSwitchesMasksAndLevels) {
    struct Case {
        const char* what;
        int globalEnable, groupEnable;
        uint32_t enableMask, disableMask;
        int groupLevel, subLevel, defaultLevel;
        int expected;
    };
    // The sub-group under test is 5, so ~(1u << 5), which is 0xFFFFFFDF, clears its enable bit,
    // while 1u << 6 in the disable mask concerns a neighbour. A level of 0 at group or sub-group
    // means "not set here": with 0, 0 and a default of 3 the result is 3, with group 5 it is 5,
    // and a sub-group level of 1 then beats that 5.
    const Case cases[] = {
        {"compiled defaults", 1, 1, 0xFFFFFFFFu, 0, 0, 0, 3, 3},
        {"global switch off", 0, 1, 0xFFFFFFFFu, 0, 0, 0, 3, VPLTRACE_LEVEL_OFF},
        {"group switch off", 1, 0, 0xFFFFFFFFu, 0, 0, 0, 3, VPLTRACE_LEVEL_OFF},
        {"sub-group bit clear in enable mask", 1, 1, ~(1u << 5), 0, 0, 0, 3, VPLTRACE_LEVEL_OFF},
        {"sub-group bit set in disable mask", 1, 1, 0xFFFFFFFFu, 1u << 5, 0, 0, 3, VPLTRACE_LEVEL_OFF},
        {"other sub-group disabled", 1, 1, 0xFFFFFFFFu, 1u << 6, 0, 0, 3, 3},
        {"group level wins over default", 1, 1, 0xFFFFFFFFu, 0, 5, 0, 3, 5},
        {"sub-group level wins over group", 1, 1, 0xFFFFFFFFu, 0, 5, 1, 3, 1},
        {"sub-group level off", 1, 1, 0xFFFFFFFFu, 0, 5, 7, 3, VPLTRACE_LEVEL_OFF},
    };
    for (const Case& c : cases) {
        // Each row starts again from the compiled settings, so a switch or mask changed by one row
        // cannot leak into the next. The settings are a local object and the running trace is not
        // touched.
        vplex_trace::Settings settings = vplex_trace::compiledSettings();
        settings.globalEnable = c.globalEnable;
        settings.defaultLevel = c.defaultLevel;
        vplex_trace::GroupSettings& group = settings.groups[VPLTRACE_GRP_LIB];
        group.enable = c.groupEnable;
        group.enableMask = c.enableMask;
        group.disableMask = c.disableMask;
        group.level = c.groupLevel;
        // The index must agree with the bit used in the masks and with the sub-group passed to
        // effectiveLevel below.
        group.subgroupLevels[5] = c.subLevel;
        EXPECT_EQ(vplex_trace::effectiveLevel(settings, VPLTRACE_GRP_LIB, 5), c.expected) << c.what;
    }
}

// Asks the live trace rather than a settings object, so it holds only while nothing in this
// process has changed the levels. The loops stay within the valid indexes, since one outside them
// ends the process.
TEST(TraceLevels, CompiledSettingsProduceLevelsUpToInfoInEveryGroup) {
    for (int grp = 0; grp < VPLTRACE_NUM_GROUPS; ++grp) {
        for (int sub = 0; sub < VPLTRACE_NUM_SUBGROUPS; ++sub) {
            ASSERT_EQ(VPLTrace_GetLevel(grp, sub), VPLTRACE_LEVEL_INFO) << grp << "/" << sub;
        }
    }
    struct Case {
        int level;
        int expected;
    };
    // With INFO in effect, ERROR, WARN and INFO are on and the three finer levels are off. Numbers
    // without a name are answered too: 1000 counts as finer than INFO and is off, while -7 is on.
    const Case cases[] = {
        {VPLTRACE_LEVEL_DEBUG, 1}, {VPLTRACE_LEVEL_ALL, 1},   {VPLTRACE_LEVEL_DEFAULT, 1},
        {VPLTRACE_LEVEL_ERROR, 1}, {VPLTRACE_LEVEL_WARN, 1},  {VPLTRACE_LEVEL_INFO, 1},
        {VPLTRACE_LEVEL_FINE, 0},  {VPLTRACE_LEVEL_FINER, 0}, {VPLTRACE_LEVEL_FINEST, 0},
        {VPLTRACE_LEVEL_OFF, 0},   {1000, 0},                 {-7, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VPLTrace_On(c.level, VPLTRACE_GRP_VPL, 0), c.expected) << "level " << c.level;
        // Sub-group 31 is the highest valid index, so the last entry of a group is covered as well
        // as the first.
        EXPECT_EQ(VPLTrace_On(c.level, VPLTRACE_GRP_BVS, 31), c.expected) << "level " << c.level;
    }
}

TEST_F(TraceDeathTest, BadGroupOrSubgroupStopsTheProcess) {
    // EXPECT_DEATH matches only the child's standard error, whereas the trace prints to standard
    // output. The dup2 in each statement joins the two so that the message can be seen.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            VPLTrace_On(VPLTRACE_LEVEL_INFO, 4, 0);
        },
        "Bad group/subgroup: 4/0");
    // Valid sub-groups are 0 to 31, so 32 is the first one past the end.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            VPLTrace_On(VPLTRACE_LEVEL_INFO, 0, 32);
        },
        "Bad group/subgroup: 0/32");
    // A negative group must be caught as well, as it would index before the start of the settings.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            VPLTrace_On(VPLTRACE_LEVEL_ALL, -1, 0);
        },
        "Bad group/subgroup: -1/0");
}

TEST_F(TraceDeathTest, UseBeforeInitNotesItAndStartsWithThePrinter) {
    // The child never calls VPLTrace_Init, so its first query has to start the trace. The fflush
    // is needed because _exit does not write out stdio buffers. The pattern fixes the order of
    // note, start time and log file line, and "(.|\n)*" lets other output stand between them.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            (void)VPLTrace_On(VPLTRACE_LEVEL_INFO, 0, 0);
            fflush(stdout);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "NOTE: it is recommended that you call VPLTrace_Init\\(\\) before using other VPLTrace functions!\n"
        "(.|\n)*VPLex trace start time: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\n"
        "(.|\n)*No VPLex log file \\(stdout only\\)");
}

// ---------------------------------------------------------------------------------------
// The default printer

TEST(TracePrinter, LineFormat) {
    struct Case {
        int level;
        int grp;
        const char* file;
        const char* func;
        bool newline;
        std::string pattern;  // after the time and before the message
    };
    // Directories are cut off at either kind of slash. A null function drops its name and the bar
    // after it, a null file drops the line number too, and with both null the message follows the
    // first bar. The printer names an unknown group or level in the line, so group 9 prints here
    // although VPLTrace_On would end the process for group 4.
    const Case cases[] = {
        {VPLTRACE_LEVEL_ERROR, 0, "/a/b/file.cc", "fn", true, R"(##ERR##VPL5,0x[0-9a-f]+\|file\.cc:42:fn\|)"},
        {VPLTRACE_LEVEL_WARN, 1, "C:\\src\\win.cc", "fn", true, R"(!!WRN!!LIB5,0x[0-9a-f]+\|win\.cc:42:fn\|)"},
        {VPLTRACE_LEVEL_INFO, 2, "plain.cc", nullptr, true, R"( INF App5,0x[0-9a-f]+\|plain\.cc:42:)"},
        {VPLTRACE_LEVEL_FINE, 3, nullptr, "fn", true, R"( FN1 BVS5,0x[0-9a-f]+\|fn\|)"},
        {VPLTRACE_LEVEL_FINER, 9, nullptr, nullptr, true, R"( FN2 \?\?\?UNKNOWN\?\?\?5,0x[0-9a-f]+\|)"},
        {VPLTRACE_LEVEL_FINEST, 0, nullptr, nullptr, false, R"( FN3 VPL5,0x[0-9a-f]+\|)"},
        {VPLTRACE_LEVEL_ALL, 0, nullptr, nullptr, true, R"( ALL VPL5,0x[0-9a-f]+\|)"},
        {VPLTRACE_LEVEL_DEBUG, 0, nullptr, nullptr, true, R"(\*\*\*DEBUG\*\*\*VPL5,0x[0-9a-f]+\|)"},
        {VPLTRACE_LEVEL_DEFAULT, 0, nullptr, nullptr, true, R"(\^\^DEFAULT\^\^VPL5,0x[0-9a-f]+\|)"},
        {42, 0, nullptr, nullptr, true, R"(\?\?\?UNKNOWN\?\?\?VPL5,0x[0-9a-f]+\|)"},
    };
    for (const Case& c : cases) {
        const std::string out = printed(c.level, c.file, 42, c.func, c.newline, c.grp, 5, "hello 7");
        // regex_match must consume the whole output, so an extra line or a stray line feed fails.
        // The first row accepts, for example, "0012.345678##ERR##VPL5,0x1f|file.cc:42:fn| hello 7"
        // and a line feed, where 5 is the sub-group passed above.
        const std::regex expected(kTimeThread + c.pattern + " hello 7" + (c.newline ? "\n" : ""));
        EXPECT_TRUE(std::regex_match(out, expected)) << "level " << c.level << ": [" << out << "]";
    }
}

TEST(TracePrinter, MessagesThatDoNotFitAreWrittenWhole) {
    // Around the buffer's edge the line switches from one write to two; either way the
    // message arrives whole, followed by the line feed.
    const std::string head = printed(VPLTRACE_LEVEL_INFO, "f.cc", 1, "fn", true, 0, 0, "");
    // An empty message leaves the prefix and the line feed, so one is taken off. The length serves
    // for the later calls because they print the same file, line, function and group from the same
    // thread.
    const size_t prefixLen = head.size() - 1;
    // The total counts prefix and message without the line feed. With a buffer of 768 bytes it
    // runs from 765 to 771, so the line feed and the terminator each cross the edge at some step.
    for (size_t total = VPLTRACE_MSG_BUF_LEN - 3; total <= VPLTRACE_MSG_BUF_LEN + 3; ++total) {
        const std::string msg(total - prefixLen, 'x');
        const std::string out = printed(VPLTRACE_LEVEL_INFO, "f.cc", 1, "fn", true, 0, 0, msg);
        // The size is checked first with ASSERT, so a lost or doubled byte at the edge ends the
        // test before the contents are compared.
        ASSERT_EQ(out.size(), prefixLen + msg.size() + 1) << total;
        EXPECT_EQ(out.substr(prefixLen), msg + "\n") << total;
    }
    // Several times the buffer, to show that the message is not limited to a second buffer's worth
    // either.
    const std::string longMsg(5000, 'y');
    const std::string out = printed(VPLTRACE_LEVEL_INFO, "f.cc", 1, "fn", true, 0, 0, longMsg);
    EXPECT_EQ(out.substr(prefixLen), longMsg + "\n");
}

TEST_F(TraceDeathTest, PrefixThatDoesNotFitFailsTheAssertion) {
    // The name has no slash, so nothing is trimmed from it and the prefix alone exceeds the
    // buffer. Only the message may overflow; a prefix that does so ends the process. The
    // re-executed child runs this line again and so has its own copy.
    const std::string longFile(VPLTRACE_MSG_BUF_LEN, 'f');
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            callPrinter(VPLTRACE_LEVEL_INFO, longFile.c_str(), 1, "fn", true, 0, 0, "msg");
        },
        "<MSG_BUF_LEN> \\(768\\) > <currMsgLen> \\([0-9]+\\)");
}

// ---------------------------------------------------------------------------------------
// The callback, reports and hex dumps (each body runs in a fresh process)

void initRegistersCallbackOnce() {
    // The first call registers the callback and sends the start line through it, so one line is
    // already waiting when it returns.
    VPLTrace_Init(captureCallback);
    std::vector<Captured> lines = takeCaptured();
    CHILD_CHECK(lines.size() == 1);
    // Sub-group 31 of group 0 carries the trace's own lines; the warnings below use it too.
    CHILD_CHECK(lines[0].level == VPLTRACE_LEVEL_ALL && lines[0].grp == 0 && lines[0].sub == 31);
    CHILD_CHECK(std::regex_match(lines[0].msg,
                                 std::regex(R"(VPLex trace start time: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3})")));
    CHILD_CHECK(lines[0].newline);

    VPLTrace_Init(captureCallback);
    lines = takeCaptured();
    CHILD_CHECK(lines.size() == 1 && lines[0].level == VPLTRACE_LEVEL_WARN && lines[0].sub == 31);
    CHILD_CHECK(lines[0].msg == "VPLTrace_Init was already called");

    // A different callback is refused: its complaint still reaches the first one.
    VPLTrace_Init(otherCallback);
    lines = takeCaptured();
    // otherCallback discards what it gets, so finding the complaint here proves that the first
    // callback is still the registered one.
    CHILD_CHECK(lines.size() == 1 && lines[0].level == VPLTRACE_LEVEL_ERROR);
    CHILD_CHECK(lines[0].msg == "VPLTrace_Init was already called, and the logCallback is different!");
    // EXPECT_EXIT needs the statement to end the process; if this function returned, the test
    // would fail. Status 0 means that every check above passed.
    _exit(0);
}

TEST_F(TraceDeathTest, InitRegistersCallbackOnceAndWarnsOnLaterCalls) {
    // The empty pattern matches whatever the child prints, so the exit status alone decides.
    // CHILD_CHECK supplies status 1 and the text of the failed condition.
    EXPECT_EXIT(initRegistersCallbackOnce(), ::testing::ExitedWithCode(0), "");
}

void producesByLevel() {
    VPLTrace_Init(captureCallback);
    (void)takeCaptured();
    // FINE lies beyond the compiled INFO level, so the callback must not be called at all.
    VPLTrace_Trace(VPLTRACE_LEVEL_FINE, "x.cc", 1, "fn", true, VPLTRACE_GRP_VPL, 0, "fine");
    CHILD_CHECK(takeCaptured().empty());
    VPLTrace_Trace(VPLTRACE_LEVEL_INFO, "x.cc", 2, "fn", true, VPLTRACE_GRP_VPL, 0, "info %d", 3);
    VPLTrace_Trace(VPLTRACE_LEVEL_ALL, "x.cc", 3, nullptr, false, VPLTRACE_GRP_APP, 7, "all");
    const std::vector<Captured> lines = takeCaptured();
    CHILD_CHECK(lines.size() == 2);
    CHILD_CHECK(lines[0].msg == "info 3" && lines[0].func == "fn" && lines[0].line == 2);
    // The trace replaces the null function with "<n/a>" before it calls the callback. The newline
    // flag is passed on as given, and acting on it is left to the callback.
    CHILD_CHECK(lines[1].msg == "all" && lines[1].func == "<n/a>" && !lines[1].newline);
    CHILD_CHECK(lines[1].grp == VPLTRACE_GRP_APP && lines[1].sub == 7);
    _exit(0);
}

TEST_F(TraceDeathTest, ProducesByLevelAndFillsMissingFunction) {
    EXPECT_EXIT(producesByLevel(), ::testing::ExitedWithCode(0), "");
}

void reportsMapToTraceLevels() {
    VPLTrace_Init(captureCallback);
    (void)takeCaptured();
    struct Case {
        int reportLevel;
        int traceLevel;
    };
    const Case cases[] = {
        {VPL_REPORT_LEVEL_ERROR, VPLTRACE_LEVEL_ERROR},
        {VPL_REPORT_LEVEL_WARNING, VPLTRACE_LEVEL_WARN},
        {VPL_REPORT_LEVEL_INFO, VPLTRACE_LEVEL_INFO},
    };
    for (const Case& c : cases) {
        // Starting the trace also hooks it to the platform's reports, so VPL_Report arrives at the
        // same callback. The file keeps its full path here, as only the default printer shortens
        // it.
        VPL_Report(c.reportLevel, "/src/reporter.cc", 77, "report %d", c.reportLevel);
        const std::vector<Captured> lines = takeCaptured();
        CHILD_CHECK(lines.size() == 1);
        CHILD_CHECK(lines[0].level == c.traceLevel && lines[0].grp == 0 && lines[0].sub == 0);
        CHILD_CHECK(lines[0].file == "/src/reporter.cc" && lines[0].line == 77);
        CHILD_CHECK(lines[0].func == "<n/a>");
        CHILD_CHECK(lines[0].msg == "report " + std::to_string(c.reportLevel));
    }
    // A level outside the three known ones gives two lines: a complaint from the trace itself,
    // then the report at level ALL, so its text is not lost.
    VPL_Report(4, "/src/reporter.cc", 78, "odd");
    const std::vector<Captured> lines = takeCaptured();
    CHILD_CHECK(lines.size() == 2);
    CHILD_CHECK(lines[0].level == VPLTRACE_LEVEL_ERROR && lines[0].msg == "Unexpected level 4");
    CHILD_CHECK(lines[0].sub == 31);
    CHILD_CHECK(lines[1].level == VPLTRACE_LEVEL_ALL && lines[1].msg == "odd");
    _exit(0);
}

TEST_F(TraceDeathTest, PlatformReportsMapToTraceLevels) {
    EXPECT_EXIT(reportsMapToTraceLevels(), ::testing::ExitedWithCode(0), "");
}

void dumpBufRows() {
    VPLTrace_Init(captureCallback);
    (void)takeCaptured();
    // Twenty bytes make one full row of sixteen and a short one of four.
    unsigned char data[20];
    for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(0x30 + i);
    data[0] = 0xC1;   // low 7 bits: 'A'
    data[1] = 0x0A;   // not printable
    data[17] = 0x7F;  // not printable
    // Neither call may produce a line: the first has no bytes, the second has a level that is not
    // on. One check covers both.
    VPLTrace_DumpBuf(VPLTRACE_LEVEL_INFO, "d.cc", 5, "fn", true, 0, 0, data, 0);
    VPLTrace_DumpBuf(VPLTRACE_LEVEL_FINE, "d.cc", 5, "fn", true, 0, 0, data, sizeof data);
    CHILD_CHECK(takeCaptured().empty());
    VPLTrace_DumpBuf(VPLTRACE_LEVEL_INFO, "d.cc", 5, "fn", true, 0, 0, data, sizeof data);
    const std::vector<Captured> lines = takeCaptured();
    CHILD_CHECK(lines.size() == 2);
    char addr0[32];
    char addr1[32];
    // "%10p " pads the address and adds a space, and each byte is printed with a space before it,
    // hence two spaces between address and first byte.
    snprintf(addr0, sizeof addr0, "%10p ", static_cast<void*>(data));
    snprintf(addr1, sizeof addr1, "%10p ", static_cast<void*>(data + 16));
    // The text column masks each byte with 0x7F, so 0xC1 becomes 0x41 and shows as 'A', while 0x0A
    // is a control character and shows as a point.
    CHILD_CHECK(lines[0].msg ==
                std::string(addr0) + " c1 0a 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f A.23456789:;<=>?");
    // The twelve absent bytes are filled with three spaces each, 36 in all, so the text column
    // lines up with the row above. Bytes 40 7f 42 43 read as "@.BC".
    CHILD_CHECK(lines[1].msg == std::string(addr1) + " 40 7f 42 43" + std::string(12 * 3, ' ') + " @.BC");
    CHILD_CHECK(lines[1].file == "d.cc" && lines[1].line == 5 && lines[1].func == "fn");
    _exit(0);
}

TEST_F(TraceDeathTest, DumpBufWritesRowsOfSixteenBytes) {
    EXPECT_EXIT(dumpBufRows(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------
// Assertions

TEST_F(TraceDeathTest, StackTraceReportsAndStops) {
    // The failure is written twice: as plain text with the full path, then as trace lines with the
    // base name. The gap pattern between them admits the start lines, since this is the child's
    // first use of the trace. "[|]" stands for a literal bar, which would otherwise mean "or".
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            VPLStack_Trace("/x/y/file.cc", "func", 12, "bad %d", 5);
        },
        "ASSERTION FAILED: /x/y/file.cc:func:12:\nbad 5\n"
        "(.|\n)* ALL VPL0,[^\n]*[|]file\\.cc:12:func[|] ASSERTION FAILED!\n"
        "[^\n]* ALL VPL0,[^\n]*[|]file\\.cc:12:func[|] bad 5\n"
        "\\(Backtrace support disabled\\.\\)\n"
        "[^\n]* ALL VPL0,[^\n]*:VPLStack_Trace[|] \\(Backtrace support disabled\\.\\)\n");
    // With a null function the name and its colon are both left out, giving "file.cc:13:" and not
    // an empty field.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            VPLStack_Trace("file.cc", nullptr, 13, "%s", "x > 0");
        },
        "ASSERTION FAILED: file.cc:13:\nx > 0\n");
}

TEST_F(TraceDeathTest, AssertMacrosShowExpressionsAndValues) {
    // The message pairs the source text of each operand with its value, so a variable shows its
    // name and a literal shows itself twice.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            const int small = 1;
            ASSERT_GREATER(small, 2, "%d");
        },
        "<small> \\(1\\) > <2> \\(2\\)");
    // "(nil)" is how glibc prints a null pointer with %p, so the expected text is tied to that
    // library.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            const char* dest = nullptr;
            ASSERT_NOT_NULL(dest);
        },
        "<dest> \\(\\(nil\\)\\) != <VPL_VOID_PTR_NULL> \\(\\(nil\\)\\)");
    // The directory before the file name depends on how the build names its sources, so the
    // pattern leaves it open.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            const int count = 3;
            ASSERT(count == 4);
        },
        "ASSERTION FAILED: [^\n]*vplex_trace_test\\.cc:[^\n]*\ncount == 4\n");
}

TEST(TraceAssert, PassingAssertionsDoNothing) {
    // These run in the test process itself, where a macro that wrongly fired would end the whole
    // binary and not just this test.
    const int a = 2;
    ASSERT(a == 2);
    ASSERT_EQUAL(a, 2, "%d");
    ASSERT_NOT_EQUAL(a, 3, "%d");
    ASSERT_LESS(a, 3, "%d");
    ASSERT_LESS_OR_EQUAL(a, 2, "%d");
    ASSERT_GREATER_OR_EQUAL(a, 2, "%d");
    ASSERT_NOT_NULL(&a);
    SUCCEED();
}
