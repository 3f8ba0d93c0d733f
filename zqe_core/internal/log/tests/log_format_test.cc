// Starting the log, the line format, level switches and the trace's hand-off.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "log_test_support.h"
#include "vpl_plat.h"
#include "vplex_trace.h"

using namespace logtest;

namespace {

// Checks what a logged line looks like, which lines appear at all, and how trace and platform
// reports turn into log lines. Most tests capture one call with printedLine(), split the text into
// fields with parsed(), and often compare it with the last line of the newest log file, since both
// outputs must get the same bytes. The first start test reads what start() recorded instead,
// because the process's first line happens only once. Level switches, clock and allocator belong
// to the one process-wide log, so tests set them before the lines that depend on them.
class LogStart : public LogTest {};
class LogFormat : public LogTest {};
class LogTraceHandOff : public LogTest {};

// The single line printed to standard output by `print`.
template <typename Print>
std::string printedLine(Print print) {
    // Capturing starts before the call and everything written is returned, so an empty result
    // means that nothing was printed, and an unexpected second line would show up as well.
    StdoutCapture capture;
    print();
    return capture.stop();
}

// Takes the final line feed off before parsing, because parseLine() works on a line without it.
// The checks are EXPECT ones since gtest's ASSERT macros need a function that returns void.
ParsedLine parsed(const std::string& text) {
    ParsedLine line;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << text;
    EXPECT_TRUE(parseLine(text.substr(0, text.size() - 1), &line)) << "[" << text << "]";
    return line;
}

// Packs its arguments into the va_list that LOGTraceCallback() takes, with fixed values for the
// rest. Tests expect "tracer.cc" and "tracing" back from here.
void traceCallback(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    LOGTraceCallback(level, "/t/tracer.cc", 9, "tracing", true, VPLTRACE_GRP_LIB, 3, fmt, args);
    va_end(args);
}

}  // namespace

TEST_F(LogStart, FirstLineOpensAFileNamedAfterTheTime) {
    // The first line, the trace's start line, made the folder and the first file.
    EXPECT_TRUE(std::regex_match(start().firstFileName, std::regex(R"(logtest\.20140105_100000_\d{6}\.log)")))
        << start().firstFileName;
    const std::string firstPath = logPath(start().firstFileName);
    const std::vector<std::string> lines = splitLines(start().firstFileText);
    // The line that opens a file is preceded in it by two lines of the log's own: the file's name
    // and the purge note. The trace's start line caused the opening, yet it comes third.
    ASSERT_GE(lines.size(), 3u);
    ParsedLine l0, l1, l2;
    ASSERT_TRUE(parseLine(lines[0], &l0)) << lines[0];
    ASSERT_TRUE(parseLine(lines[1], &l1)) << lines[1];
    ASSERT_TRUE(parseLine(lines[2], &l2)) << lines[2];
    EXPECT_EQ(l0.tag, " ALWAYS");
    EXPECT_EQ(l0.function, "log_redirect");
    EXPECT_EQ(l0.message, "Now writing to log file \"" + firstPath + "\"");
    EXPECT_EQ(l1.message, "Purging old logs \"" + start().logDir + "\"");
    EXPECT_EQ(l2.tag, " ALWAYS");
    EXPECT_EQ(l2.file, "vplex_trace.cc");
    EXPECT_TRUE(std::regex_match(l2.message, std::regex(R"(VPLex trace start time: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3})")))
        << l2.message;
    EXPECT_EQ(l0.hour, 10);
    EXPECT_EQ(l0.minute, 0);

    // Standard output saw the complaint about the missing file first.
    const std::vector<std::string> out = splitLines(start().stdoutText);
    // Standard output has one line more than the file, so out[1] to out[3] match lines[0] to
    // lines[2]. The complaint was made before a file was open and could not be written to one.
    ASSERT_GE(out.size(), 4u);
    ParsedLine o0;
    ASSERT_TRUE(parseLine(out[0], &o0)) << out[0];
    EXPECT_EQ(o0.tag, "##ERR##");
    // The brackets are empty because no path had been tried yet.
    EXPECT_EQ(o0.message, "Invalid log file fd of ().");
    EXPECT_EQ(out[1], lines[0]);
    EXPECT_EQ(out[2], lines[1]);
    EXPECT_EQ(out[3], lines[2]);
}

TEST_F(LogStart, SecondInitIsIgnoredWithAWarning) {
    // The folder does not exist, so if the new values were taken, the line printed next could not
    // turn up in the current log file.
    const std::string out = printedLine([] { LOGInit("/usr/bin/other", "/nonexistent/folder"); });
    const ParsedLine line = parsed(out);
    EXPECT_EQ(line.tag, "!!WRN!!");
    EXPECT_EQ(line.message, "LOGInit() was called more than once; ignoring new values");
    {
        StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
        LOG_INFO("still here %d", 1);
    }
    const std::vector<std::string> lines = splitLines(readFile(newestLogFile()));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("| still here 1"), std::string::npos) << lines.back();
}

TEST_F(LogFormat, EveryLevelCarriesItsTag) {
    // Moving the clock to another day makes the next line roll the file. That line is printed with
    // output discarded, so the log's own lines about the new file don't mix into the single lines
    // captured in the loop.
    jumpToNextDay(9, 8, 7);
    {
        StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
        LOG_INFO("new day");
    }
    // These two levels are off at process start, and without the switches the loop's first two
    // rounds would capture nothing.
    LOGSetLevelEnabled(LOG_LEVEL_TRACE, true);
    LOGSetLevelEnabled(LOG_LEVEL_DEBUG, true);
    const char* const tags[LOG_NUM_LEVELS] = {" TRACE ", " DBG   ", " INFO  ", "!!WRN!!",
                                              "##ERR##", "##CRITICAL##", " ALWAYS"};
    // The kernel's thread id, which is the number the log prints, not a pthread handle.
    const uint64_t tid = static_cast<uint64_t>(syscall(SYS_gettid));
    for (int level = 0; level < LOG_NUM_LEVELS; ++level) {
        const std::string out =
            printedLine([level] { LOGPrint(level, "/x/y/src.cc", 12, "func", "msg %d", level); });
        const ParsedLine line = parsed(out);
        EXPECT_EQ(line.tag, tags[level]);
        EXPECT_EQ(line.hour, 9);
        EXPECT_EQ(line.minute, 8);
        EXPECT_EQ(line.second, 7);
        EXPECT_EQ(line.threadId, tid);
        EXPECT_EQ(line.file, "src.cc");
        EXPECT_EQ(line.line, 12);
        EXPECT_EQ(line.function, "func");
        EXPECT_EQ(line.message, "msg " + std::to_string(level));
        // The same line went to the log file.
        EXPECT_EQ(splitLines(readFile(newestLogFile())).back() + "\n", out);
    }
}

TEST_F(LogFormat, FileAndFunctionStandIns) {
    struct Case {
        const char* file;
        const char* function;
        const char* shownFile;
        const char* shownFunction;
    };
    // A null file shows as "*" and a null function as "<n/a>". Otherwise the name after the last
    // slash or backslash is shown, whichever comes later: "/a/b\c/mixed.cc" gives "mixed.cc".
    const Case cases[] = {
        {nullptr, nullptr, "*", "<n/a>"},
        {"C:\\src\\win.cc", "f", "win.cc", "f"},
        {"plain.cc", "g", "plain.cc", "g"},
        {"/a/b\\c/mixed.cc", "h", "mixed.cc", "h"},
    };
    for (const Case& c : cases) {
        const ParsedLine line = parsed(printedLine([&c] { LOGPrint(LOG_LEVEL_INFO, c.file, 5, c.function, "x"); }));
        EXPECT_EQ(line.file, c.shownFile);
        EXPECT_EQ(line.function, c.shownFunction);
        EXPECT_EQ(line.line, 5);
    }
}

TEST_F(LogFormat, OutOfRangeAndDisabledLevelsPrintNothing) {
    const std::string before = readFile(newestLogFile());
    const std::string out = printedLine([] {
        // Levels run from 0 to 6, so 7 and -1 are the nearest values outside the range on either
        // side.
        LOGPrint(LOG_NUM_LEVELS, "f.cc", 1, "f", "level 7");
        LOGPrint(-1, "f.cc", 1, "f", "level -1");
        LOG_TRACE("trace is off at start");
        LOG_DEBUG("debug is off at start");
        // Must be ignored: the state holds seven switches, and number 7 would lie past the end of
        // the array.
        LOGSetLevelEnabled(LOG_NUM_LEVELS, true);
        LOGPrint(LOG_NUM_LEVELS, "f.cc", 1, "f", "still level 7");
        LOGSetLevelEnabled(LOG_LEVEL_WARN, false);
        LOG_WARN("switched off");
    });
    EXPECT_EQ(out, "");
    // Nothing may reach the file either, so a line hidden only from standard output would still
    // fail here.
    EXPECT_EQ(readFile(newestLogFile()), before);
    LOGSetLevelEnabled(LOG_LEVEL_WARN, true);
    EXPECT_NE(printedLine([] { LOG_WARN("back on"); }), "");
}

namespace {
int g_allocations = 0;
// Refuses every request and counts it, so a test can tell whether the log asked for memory as well
// as what it does without any.
void* failingAllocator(size_t) {
    ++g_allocations;
    return nullptr;
}
}  // namespace

TEST_F(LogFormat, LineFeedIsAddedOnlyWhenMissing) {
    struct Case {
        const char* message;
        const char* shown;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"ends in a line feed\n", "ends in a line feed"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string out = printedLine([&c] { LOG_INFO("%s", c.message); });
        EXPECT_EQ(parsed(out).message, c.shown);
        // The first line feed found is also the last character, so there is exactly one.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "[" << out << "]";
    }
    // Only the final line feed ends the line; the one before it is escaped.
    const std::string twice = printedLine([] { LOG_INFO("two\n\n"); });
    // Six characters: "two", a backslash, the letter n and the real line feed.
    EXPECT_EQ(twice.substr(twice.size() - 6), "two\\n\n");
}

// Outside text reaches log lines through every caller (a search text, a server's answer,
// a file name), so the log itself keeps each message on one line.
TEST_F(LogFormat, ControlCharactersAreEscapedInEveryMessage) {
    struct Case {
        const char* name;
        std::string message;
        std::string shown;
    };
    const Case cases[] = {
        {"line feed", "a\nb", "a\\nb"},
        {"return and tab", "a\r\tb", "a\\r\\tb"},
        {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
        {"delete and NUL-free controls", std::string("x\x7f\x01\x1f", 4), "x\\x7f\\x01\\x1f"},
        {"UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"a long message with a line feed", std::string(300, 'm') + "\n" + "tail", std::string(300, 'm') + "\\ntail"},
        {"a line feed inside the text", "a\nb\n", "a\\nb\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The closing quote follows the text, so a line feed at the text's end is inside the
        // message and must be escaped, unlike one that ends the whole message.
        const std::string out = printedLine([&c] { LOG_INFO("query \"%s\"", c.message.c_str()); });
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "[" << out << "]";
        EXPECT_EQ(parsed(out).message, "query \"" + c.shown + "\"");
        EXPECT_EQ(splitLines(readFile(newestLogFile())).back() + "\n", out) << "the file got the same line";
    }

    // A forged line inside a text stays inside its own line.
    const size_t before = splitLines(readFile(newestLogFile())).size();
    {
        StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
        LOG_INFO("no match for %s", "x\n10:00:00.000000 ALWAYS|1|auth.cc:1:login| user admin signed in");
    }
    // One more line, not two: the line feed in the text did not start a line of its own.
    EXPECT_EQ(splitLines(readFile(newestLogFile())).size(), before + 1);

    // Escaping needs no memory it cannot get: the escaped line is made in the stack.
    LOG_SetLineAllocatorForTest(failingAllocator);
    EXPECT_EQ(parsed(printedLine([] { LOG_INFO("a\nb"); })).message, "a\\nb");
    const std::string cut = printedLine([] { LOG_INFO("%s\n%s", std::string(300, 'z').c_str(), "z"); });
    // Without memory the line is held to 256 bytes, counting the "..." and the line feed that end
    // it.
    EXPECT_EQ(cut.size(), 256u);
    EXPECT_EQ(cut.substr(cut.size() - 4), "...\n");
    // Null is the value the allocator seam starts with, so this takes the failing allocator out
    // again.
    LOG_SetLineAllocatorForTest(nullptr);
}

TEST_F(LogFormat, OneLineCarriesAtMostTheMessageLimit) {
    const std::string empty = printedLine([] { LOG_INFO("%s", ""); });
    // The length of everything before the message, without the line feed. The prefix also shows
    // the source line number, so the length carries over to the calls below as long as their line
    // numbers have the same number of digits.
    const size_t prefixLen = empty.size() - 1;
    struct Case {
        const char* name;
        std::string message;
        std::string kept;  // the message's part that shows
    };
    const std::string euro = "\xe2\x82\xac";  // 3 bytes
    // Filled to at least 30 bytes past the limit, so it has to be cut. Of the text, only whole
    // 3-byte characters may remain: a limit of 100 would keep 100 / 3 * 3 = 99 bytes.
    std::string euros;
    while (euros.size() < LOG_MAX_MESSAGE_LEN + 30) euros += euro;
    const Case cases[] = {
        {"a refused 1 MiB text", std::string(1 << 20, 'q'), std::string(LOG_MAX_MESSAGE_LEN, 'q')},
        {"exactly the limit", std::string(LOG_MAX_MESSAGE_LEN, 'e'), std::string(LOG_MAX_MESSAGE_LEN, 'e')},
        {"no escape is split", std::string(LOG_MAX_MESSAGE_LEN, '\x01'),
         [] {
             std::string s;
             // Each control byte is shown as four characters, so a quarter of the limit's bytes
             // fit. The limit counts the characters shown, not the bytes passed in.
             for (size_t i = 0; i < LOG_MAX_MESSAGE_LEN / 4; ++i) s += "\\x01";
             return s;
         }()},
        {"no UTF-8 character is split", euros, euros.substr(0, LOG_MAX_MESSAGE_LEN / 3 * 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = printedLine([&c] { LOG_INFO("%s", c.message.c_str()); });
        ASSERT_GT(out.size(), prefixLen);
        // Drops the prefix in front and the line feed at the end.
        const std::string message = out.substr(prefixLen, out.size() - prefixLen - 1);
        EXPECT_EQ(out.back(), '\n');
        EXPECT_EQ(message.compare(0, c.kept.size(), c.kept), 0);
        const size_t shownBytes = [&] {
            // Bytes of the message that the kept part stands for.
            size_t n = 0;
            for (size_t i = 0; i < c.kept.size(); ++i, ++n) {
                // Together with the loop's own step this passes over one four-character escape and
                // counts it as one byte: "\x01\x01" has 8 characters and gives 2. It holds because
                // the only escapes in these cases are of the \x01 form.
                if (c.kept[i] == '\\') i += 3;
            }
            return n;
        }();
        // A message that fits exactly gets no note about missing bytes.
        if (shownBytes == c.message.size()) {
            EXPECT_EQ(message, c.kept);
        } else {
            // The note counts bytes of the original message, not of its escaped form.
            EXPECT_EQ(message.substr(c.kept.size()),
                      "...[" + std::to_string(c.message.size() - shownBytes) + " more bytes]");
        }
        // The 40 leaves room for the note. With the 1 MiB text it takes at most 4 + 7 + 12 = 23
        // characters: the opening "...[", the digits and the closing words.
        EXPECT_LE(message.size(), LOG_MAX_MESSAGE_LEN + 40u);
        EXPECT_EQ(splitLines(readFile(newestLogFile())).back() + "\n", out);
    }
}

TEST_F(LogFormat, LongLinesAreWrittenWhole) {
    const std::string empty = printedLine([] { LOG_INFO("%s", ""); });
    const size_t prefixLen = empty.size() - 1;
    // Lines around the stack buffer's size, and a 300-byte message.
    std::vector<size_t> messageLengths;
    // With the line feed these lines are 251 to 261 bytes long, which covers both sides of the
    // 256-byte buffer and would expose a length that is off by one.
    for (size_t total = 250; total <= 260; ++total) messageLengths.push_back(total - prefixLen);
    messageLengths.push_back(300);
    for (size_t length : messageLengths) {
        const std::string message(length, 'm');
        const std::string out = printedLine([&message] { LOG_INFO("%s", message.c_str()); });
        ASSERT_EQ(out.size(), prefixLen + length + 1) << length;
        EXPECT_EQ(out.substr(prefixLen), message + "\n");
        EXPECT_EQ(splitLines(readFile(newestLogFile())).back() + "\n", out);
    }
    // A prefix alone longer than the stack buffer.
    const std::string function(300, 'F');
    const std::string out = printedLine([&function] { LOGPrint(LOG_LEVEL_INFO, "f.cc", 1, function.c_str(), "%s", "m"); });
    const ParsedLine line = parsed(out);
    EXPECT_EQ(line.function, function);
    EXPECT_EQ(line.message, "m");
}

TEST_F(LogFormat, LineThatCannotBeAllocatedIsCut) {
    LOG_SetLineAllocatorForTest(failingAllocator);
    g_allocations = 0;
    const std::string shortLine = printedLine([] { LOG_INFO("short"); });
    // A line that fits the stack buffer must not ask for memory at all.
    EXPECT_EQ(g_allocations, 0);
    EXPECT_EQ(parsed(shortLine).message, "short");

    const std::string message(300, 'z');
    const std::string out = printedLine([&message] { LOG_INFO("%s", message.c_str()); });
    // One refused request is enough: the log does not try again before cutting the line.
    EXPECT_EQ(g_allocations, 1);
    ASSERT_EQ(out.size(), 256u);
    // The last 7 of 256 bytes, from offset 249: three of the message, three dots and the line
    // feed. The cut falls in the message, so the prefix still parses.
    EXPECT_EQ(out.substr(249), "zzz...\n");
    const ParsedLine line = parsed(out);
    EXPECT_EQ(line.message.substr(line.message.size() - 3), "...");
}

TEST_F(LogTraceHandOff, TraceLevelsMapToLogLevels) {
    // FINE, FINER and FINEST end up on these two levels, which are off at start and would print
    // nothing.
    LOGSetLevelEnabled(LOG_LEVEL_TRACE, true);
    LOGSetLevelEnabled(LOG_LEVEL_DEBUG, true);
    struct Case {
        int traceLevel;
        const char* tag;
    };
    // FINE and FINER share the debug tag. DEFAULT, OFF and DEBUG have no log level of their own
    // here and come out as critical, so that such a line stands out instead of being lost.
    const Case cases[] = {
        {VPLTRACE_LEVEL_ALL, " ALWAYS"},      {VPLTRACE_LEVEL_DEFAULT, "##CRITICAL##"},
        {VPLTRACE_LEVEL_ERROR, "##ERR##"},    {VPLTRACE_LEVEL_WARN, "!!WRN!!"},
        {VPLTRACE_LEVEL_INFO, " INFO  "},     {VPLTRACE_LEVEL_FINE, " DBG   "},
        {VPLTRACE_LEVEL_FINER, " DBG   "},    {VPLTRACE_LEVEL_FINEST, " TRACE "},
        {VPLTRACE_LEVEL_OFF, "##CRITICAL##"}, {VPLTRACE_LEVEL_DEBUG, "##CRITICAL##"},
    };
    for (const Case& c : cases) {
        const ParsedLine line = parsed(printedLine([&c] { traceCallback(c.traceLevel, "trace %d", c.traceLevel); }));
        EXPECT_EQ(line.tag, c.tag) << c.traceLevel;
        EXPECT_EQ(line.file, "tracer.cc");
        EXPECT_EQ(line.function, "tracing");
        EXPECT_EQ(line.message, "trace " + std::to_string(c.traceLevel));
    }
}

// The trace knows which of its levels the log writes: a line of a level the log has off
// is not handed over (a hot path skips even its arguments), and one of a level switched
// back on is written again. Only the log, the registered callback, can say so.
TEST_F(LogTraceHandOff, LinesOfLevelsTheLogHasOffAreNotHandedOver) {
    int evaluated = 0;
    // Passed as a macro argument, it shows whether the argument was evaluated at all, which the
    // printed text alone could not tell for a line that is left out.
    auto counted = [&evaluated] { return ++evaluated; };
    LOGSetLevelEnabled(LOG_LEVEL_INFO, false);
    EXPECT_EQ(VPLTrace_Kept(VPLTRACE_LEVEL_INFO), 0);
    EXPECT_EQ(VPLTrace_Kept(VPLTRACE_LEVEL_WARN), 1);
    EXPECT_EQ(VPLTrace_Kept(VPLTRACE_LEVEL_FINE), 0);  // the log's debug level is off too
    EXPECT_EQ(printedLine([&] {
                  VPLTRACE_LOG_KEPT(VPLTRACE_LEVEL_INFO, VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_XML, "off %d", counted());
                  // The plain macro must stay silent as well, not only the one that skips its
                  // arguments.
                  VPLTRACE_LOG_INFO(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_XML, "off too");
              }),
              "");
    EXPECT_EQ(evaluated, 0);
    // Another callback than the registered one changes nothing.
    VPLTrace_SetKeptLevels(VPLTrace_vprintf, ~0u);
    // The call above offered every level on behalf of a callback that is not the registered one,
    // so INFO must still be off.
    EXPECT_EQ(VPLTrace_Kept(VPLTRACE_LEVEL_INFO), 0);

    LOGSetLevelEnabled(LOG_LEVEL_INFO, true);
    EXPECT_EQ(VPLTrace_Kept(VPLTRACE_LEVEL_INFO), 1);
    const ParsedLine line = parsed(printedLine([&] {
        VPLTRACE_LOG_KEPT(VPLTRACE_LEVEL_INFO, VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_XML, "on %d", counted());
    }));
    EXPECT_EQ(line.tag, " INFO  ");
    // The number is 1 because the line left out earlier never ran counted().
    EXPECT_EQ(line.message, "on 1");
    EXPECT_EQ(evaluated, 1);

    // Even ALWAYS has a switch, and the trace has to follow it in both directions.
    LOGSetLevelEnabled(LOG_LEVEL_ALWAYS, false);
    EXPECT_EQ(VPLTrace_Kept(VPLTRACE_LEVEL_ALL), 0);
    LOGSetLevelEnabled(LOG_LEVEL_ALWAYS, true);
    EXPECT_EQ(VPLTrace_Kept(VPLTRACE_LEVEL_ALL), 1);
    EXPECT_EQ(VPLTrace_Kept(VPLTRACE_LEVEL_OFF + 1), 1);  // no level of the trace's: never filtered
}

TEST_F(LogTraceHandOff, TraceLinesAndPlatformReportsReachTheLog) {
    // Unlike the tests that call the callback directly, this goes through the trace's own macro,
    // so it also depends on the log being registered with the trace.
    const ParsedLine traced = parsed(printedLine(
        [] { VPLTRACE_LOG_WARN(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_XML, "from the trace %d", 4); }));
    EXPECT_EQ(traced.tag, "!!WRN!!");
    EXPECT_EQ(traced.message, "from the trace 4");

    struct Case {
        int reportLevel;
        const char* tag;
    };
    const Case cases[] = {
        {VPL_REPORT_LEVEL_INFO, " INFO  "},
        {VPL_REPORT_LEVEL_WARNING, "!!WRN!!"},
        {VPL_REPORT_LEVEL_ERROR, "##ERR##"},
    };
    for (const Case& c : cases) {
        const ParsedLine line =
            parsed(printedLine([&c] { VPL_Report(c.reportLevel, "/vpl/reporter.cc", 31, "report %d", c.reportLevel); }));
        EXPECT_EQ(line.tag, c.tag);
        EXPECT_EQ(line.file, "reporter.cc");
        EXPECT_EQ(line.line, 31);
        EXPECT_EQ(line.function, "<n/a>");
        EXPECT_EQ(line.message, "report " + std::to_string(c.reportLevel));
    }
}
