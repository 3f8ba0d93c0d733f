/*
 * Exercises a Foundation-style layer in C++: strings measured in UTF-16 units, boxed JSON values,
 * notifications, sandboxed files, bundles, device facts and thread exit. Many tests run a table of
 * inputs and expected results through one or two calls. Those that depend on queues or threads
 * switch to virtual time with Clock::useVirtual() and call Clock::settle() to let pending work run
 * before they look at its effect. The file tests build their trees under a TempDir, and where a
 * result may be remembered by the process, or the environment has to change, they fork a child and
 * judge its output or exit status.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dispatch/NSOperation.h"
#include "dispatch/clock.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSString.h"
#include "foundation/NSValueBox.h"
#include "foundation/UIDevice.h"
#include "test_support.h"

namespace {

// Ranges and lengths count UTF-16 units although the string holds UTF-8 bytes. Here "a" is unit 0,
// the accented letter unit 1, the emoji units 2 and 3, and the CJK character unit 4: five units in
// ten bytes.
TEST(NSStringTest, UTF16LengthsAndRanges) {
    // "é" (2 bytes, 1 unit), an emoji (4 bytes, 2 units), a CJK character (3 bytes, 1 unit).
    std::string s = "a\xC3\xA9\xF0\x9F\x98\x80\xE4\xB8\xAD";
    EXPECT_EQ(NSString::length(s), 5u);
    // Location 2 with length 2 takes both halves of the emoji's surrogate pair, which come back as
    // one 4-byte sequence.
    EXPECT_EQ(NSString::substringWithRange(s, {2, 2}), "\xF0\x9F\x98\x80");
    EXPECT_EQ(NSString::substringFromIndex(s, 4), "\xE4\xB8\xAD");
    EXPECT_EQ(NSString::substringToIndex(s, 2), "a\xC3\xA9");
    // Location 9 lies beyond the five units, so this range is wholly out of bounds.
    EXPECT_EQ(NSString::substringWithRange(s, {9, 1}), "");
    EXPECT_EQ(NSString::rangeOfString(s, "\xE4\xB8\xAD"), NSMakeRange(4, 1));
    EXPECT_EQ(NSString::rangeOfString("Hello World", "WORLD", NSCaseInsensitiveSearch), NSMakeRange(6, 5));
    // A failed search is recognised by its location; the length is not looked at here.
    EXPECT_EQ(NSString::rangeOfString("Hello", "WORLD").location, NSNotFound);
    // The dots sit at 1 and 3. A backwards search picks the last one, but its location is still
    // counted from the start.
    EXPECT_EQ(NSString::rangeOfString("a.b.c", ".", NSBackwardsSearch), NSMakeRange(3, 1));
    EXPECT_EQ(NSString::length("\xFF"), 1u) << "invalid UTF-8 reads as one replacement character";
}

TEST(NSStringTest, CompareUsesCanonicalEquivalence) {
    std::string composed = "\xC3\xA9";     // é
    std::string decomposed = "e\xCC\x81";  // e + combining acute
    // compare() and isEqualToString() disagree on this pair: the default comparison treats both
    // spellings as the same text, while the literal search option and isEqualToString() tell them
    // apart. Swapping one call for the other changes behaviour for accented text.
    EXPECT_EQ(NSString::compare(composed, decomposed), NSOrderedSame);
    EXPECT_NE(NSString::compare(composed, decomposed, NSLiteralSearch), NSOrderedSame);
    EXPECT_FALSE(NSString::isEqualToString(composed, decomposed));
    EXPECT_EQ(NSString::caseInsensitiveCompare("ABC", "abc"), NSOrderedSame);
    EXPECT_EQ(NSString::compare("a", "b"), NSOrderedAscending);
    // Digit runs compare by value, so 10 comes after 9. Character by character, '1' would sort
    // before '9' and the order would flip.
    EXPECT_EQ(NSString::compare("file10", "file9", NSNumericSearch), NSOrderedDescending);
}

TEST(NSStringTest, NumberReadings) {
    // The integer readings skip leading blanks, take the digits they find and stop at the first
    // other character: "  -7xyz" gives -7 and "abc" gives 0. The int reading of 99999999999 stops
    // at INT32_MAX while the 64-bit one keeps the value. The boolean reading also accepts words,
    // so "YES" is true although its number is 0.
    struct Case {
        const char* text;
        int i;
        long long ll;
        bool b;
    } cases[] = {
        {"42", 42, 42, true},         {"  -7xyz", -7, -7, true}, {"abc", 0, 0, false},
        {"YES", 0, 0, true},          {"true", 0, 0, true},      {"0", 0, 0, false},
        {"99999999999", INT32_MAX, 99999999999LL, true},         {"", 0, 0, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(NSString::intValue(c.text), c.i) << c.text;
        EXPECT_EQ(NSString::longLongValue(c.text), c.ll) << c.text;
        EXPECT_EQ(NSString::boolValue(c.text), c.b) << c.text;
    }
    EXPECT_DOUBLE_EQ(NSString::doubleValue("2.5kg"), 2.5);
}

TEST(NSStringTest, PathsEscapesAndFormat) {
    EXPECT_EQ(NSString::lastPathComponent("/a/b/c.jpg"), "c.jpg");
    // A trailing slash does not count as an empty last component.
    EXPECT_EQ(NSString::lastPathComponent("/a/b/"), "b");
    EXPECT_EQ(NSString::pathExtension("/a/b/c.tar.gz"), "gz");
    // A leading dot marks a hidden file and does not begin an extension.
    EXPECT_EQ(NSString::pathExtension("/a/.hidden"), "");
    EXPECT_EQ(NSString::stringByDeletingPathExtension("/a/b/c.jpg"), "/a/b/c");
    EXPECT_EQ(NSString::stringByDeletingLastPathComponent("/a/b/c.jpg"), "/a/b");
    // The parent of a top-level entry is the root itself, so the slash stays.
    EXPECT_EQ(NSString::stringByDeletingLastPathComponent("/a"), "/");
    // Both sides bring a slash here, yet the joined path has a single one.
    EXPECT_EQ(NSString::stringByAppendingPathComponent("/a/", "/b"), "/a/b");
    EXPECT_EQ(NSString::stringByAppendingPathExtension("x", "png"), "x.png");
    EXPECT_EQ(NSString::pathComponents("/a/b"), (std::vector<std::string>{"/", "a", "b"}));
    // This form is for a whole address: '/', '?', '=', '&' and '#' keep their structural meaning,
    // while '%' becomes %25. Text that is already escaped would therefore be escaped a second
    // time.
    EXPECT_EQ(NSString::stringByAddingPercentEscapesUsingEncoding("a b%c/\xC3\xA9?x=1&y=#"), "a%20b%25c/%C3%A9?x=1&y=#");
    // A single query value needs the stricter form, because a bare '&' or '=' would split it into
    // further parameters.
    EXPECT_EQ(NSString::stringByAddingPercentEncodingForQueryValue("a&b=c d"), "a%26b%3Dc%20d");
    bool ok = false;
    EXPECT_EQ(NSString::stringByReplacingPercentEscapesUsingEncoding("a%20b%C3%A9", &ok), "a b\xC3\xA9");
    EXPECT_TRUE(ok);
    // "zz" is not a pair of hex digits, so decoding fails as a whole. The flag is what tells such
    // a failure from text that decodes normally.
    EXPECT_EQ(NSString::stringByReplacingPercentEscapesUsingEncoding("%zz", &ok), "");
    EXPECT_FALSE(ok);
    NSValueBox n(int64_t(5));
    // %@ takes a std::string as well as a boxed value, %.2f turns 1.5 into 1.50, %5d pads 42 with
    // three spaces, and %% prints one percent sign without using an argument.
    EXPECT_EQ(NSString::stringWithFormat("%@-%d-%s-%.2f-%@-%5d|%%", std::string("x"), 3, "y", 1.5, n, 42),
              "x-3-y-1.50-5-   42|%");
    // A conversion without a matching argument prints (null) instead of reading past the arguments
    // given.
    EXPECT_EQ(NSString::stringWithFormat("%@ %@", "only"), "only (null)");
    EXPECT_EQ(NSString::stringWithFormat("%lld", int64_t(-9000000000)), "-9000000000");
}

// Any name goes into an address as one segment: nothing in it ends the path, starts a
// query or fragment, smuggles an escape, or is read as a step ("." or "..").
TEST(NSStringTest, NamesBecomeExactlyOnePathSegment) {
    // Dots are escaped when the whole name is "." or "..". "..." stays as it is, and so do the
    // dots in "../../43/secret", since its escaped slashes already make it one segment that is not
    // a bare step.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"plan.doc", "plan.doc"},
        {"a b.doc", "a%20b.doc"},
        {"Work/2026/plan.doc", "Work%2F2026%2Fplan.doc"},
        {"a\\b.doc", "a%5Cb.doc"},
        {"why?.doc", "why%3F.doc"},
        {"no#1.doc", "no%231.doc"},
        {"100%.doc", "100%25.doc"},
        {"%2E%2E", "%252E%252E"},
        {"x&path=/y+z", "x%26path%3D%2Fy%2Bz"},
        {"\xc3\xa9.doc", "%C3%A9.doc"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"../../43/secret", "..%2F..%2F43%2Fsecret"},
        {"", ""},
    };
    for (const auto& [name, segment] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(NSString::stringByAddingPercentEncodingForPathSegment(name), segment);
        bool ok = false;
        // Decoding has to be a single pass to give the name back: "%2E%2E" is escaped to
        // "%252E%252E", and a second pass would turn it into "..".
        EXPECT_EQ(NSString::stringByReplacingPercentEscapesUsingEncoding(segment, &ok), name);
    }
}

// Outside numbers beyond 32 bits never wrap into another value: intValue saturates, the
// exact reading says none.
TEST(NSValueBoxTest, IntegerReadingsBeyondThirtyTwoBitsSaturateOrAreRefused) {
    // `saturated` is what intValue() gives and `exact` what exactIntValue() gives. Plain
    // truncation to 32 bits would turn 4294967296 into 0 and -4294967297 into -1, both believable
    // values. The exact reading accepts 3.0 and a number in a string with blanks around it, but
    // refuses 2.5, "12abc", true and null, for which intValue() still finds 2, 12, 1 and 0.
    struct Case {
        const char* json;
        int saturated;
        std::optional<int> exact;
    } cases[] = {
        {"0", 0, 0},
        {"-17", -17, -17},
        {"2147483647", INT32_MAX, INT32_MAX},
        {"2147483648", INT32_MAX, std::nullopt},
        {"4294967296", INT32_MAX, std::nullopt},
        {"-4294967297", INT32_MIN, std::nullopt},
        {"18446744073709551615", INT32_MAX, std::nullopt},
        {"1e300", INT32_MAX, std::nullopt},
        {"3.0", 3, 3},
        {"2.5", 2, std::nullopt},
        {"\"914\"", 914, 914},
        {"\" 914 \"", 914, 914},
        {"\"4294967296\"", INT32_MAX, std::nullopt},
        {"\"12abc\"", 12, std::nullopt},
        {"true", 1, std::nullopt},
        {"null", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        bool ok = false;
        // The value is wrapped in a one-element array and taken out again. `box` is an object of
        // its own, so it outlives the temporary array it came from.
        const NSValueBox box = NSValueBox::JSONObjectWithData(std::string("[") + c.json + "]", &ok)[0];
        ASSERT_TRUE(ok) << c.json;
        EXPECT_EQ(box.intValue(), c.saturated) << c.json;
        EXPECT_EQ(box.exactIntValue(), c.exact) << c.json;
    }
    // An unsigned 64-bit value keeps its bits in the 64-bit reading (device ids stored as
    // SQLite integers), but never reads as a small or negative 32-bit number.
    EXPECT_EQ(NSValueBox(static_cast<unsigned long long>(UINT64_MAX)).intValue(), INT32_MAX);
    // UINT64_MAX has every bit set, which read as a signed 64-bit number is -1.
    EXPECT_EQ(NSValueBox(static_cast<unsigned long long>(UINT64_MAX)).longLongValue(), -1);
    // The low 32 bits of 2^32 are zero, so a plain cast would read 0 here.
    EXPECT_EQ(NSValueBox(static_cast<unsigned long long>(1ull << 32)).intValue(), INT32_MAX);
}

TEST(NSValueBoxTest, JSONBridgeKeepsOrderAndExactIntegers) {
    bool ok = false;
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, and the value under "u" is the
    // largest unsigned 64-bit number, beyond the signed range. Both survive only if integers are
    // not passed through floating point.
    NSValueBox v = NSValueBox::JSONObjectWithData(
        R"({"z":1,"a":[true,null,"s",1.5],"big":9007199254740993,"u":18446744073709551615})", &ok);
    ASSERT_TRUE(ok);
    ASSERT_NE(v.dictionary(), nullptr);
    EXPECT_EQ(v.dictionary()->allKeys(), (std::vector<std::string>{"z", "a", "big", "u"}));
    EXPECT_EQ(v["big"].longLongValue(), 9007199254740993LL);
    EXPECT_EQ(v["u"].unsignedLongLongValue(), 18446744073709551615ULL);
    // A JSON null is a value that is present and answers isNull(), whereas a missing key answers
    // isNil(). Reading a number from the missing one is allowed and gives 0.
    EXPECT_TRUE(v["a"][1].isNull());
    EXPECT_TRUE(v["missing"].isNil());
    EXPECT_EQ(v["missing"].intValue(), 0);
    // Writing the value out gives the input text back, so key order and the digits of the large
    // integers must survive the round trip.
    EXPECT_EQ(v.JSONData(), R"({"z":1,"a":[true,null,"s",1.5],"big":9007199254740993,"u":18446744073709551615})");
    NSValueBox::JSONObjectWithData("{nope", &ok);
    EXPECT_FALSE(ok);
    // Equality goes by numeric value and not by stored kind: integer 1 equals floating-point 1.0.
    EXPECT_EQ(NSValueBox(int64_t(1)), NSValueBox(1.0));
    // Bytes and dates have no JSON type of their own, so this pair needs the tagged form to come
    // back equal. The length 2 is passed explicitly because a string built from the bare literal
    // would end at its first zero byte.
    NSDictionary d{{"k", NSData{std::string("\x00\x01", 2)}}, {"when", NSDate::dateWithTimeIntervalSince1970(10)}};
    NSValueBox back = NSValueBox::fromTaggedJSON(NSValueBox(d).toTaggedJSON());
    EXPECT_EQ(back, NSValueBox(d));
}

// JSON from a peer or a file may nest without end: past the bridges' bound it is refused
// (the parser's result read as nil) instead of being followed down the stack.
TEST(NSValueBoxTest, JSONNestedPastTheBoundIsRefusedNotFollowed) {
    // Builds depth opening brackets, a 1 and as many closing ones: nested(2) is "[[1]]".
    auto nested = [](int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
    bool ok = false;
    NSValueBox shallow = NSValueBox::JSONObjectWithData(nested(200), &ok);
    ASSERT_TRUE(ok);
    // A pointer walks down without copying a level, and `shallow` must stay alive because it owns
    // what the pointer reaches. Each of the 200 steps takes off one array, which leaves the number
    // 1.
    const NSValueBox* inner = &shallow;
    for (int i = 0; i < 200; ++i) inner = &(*inner->array())[0];
    EXPECT_EQ(inner->intValue(), 1);

    // Set to true first, so that the false below can only come from the call.
    ok = true;
    EXPECT_TRUE(NSValueBox::JSONObjectWithData(nested(100000), &ok).isNil());
    EXPECT_FALSE(ok);
    // Here the document is parsed by the JSON library itself, so the two bridges are handed a
    // finished tree that is 100000 levels deep. The checks look at the outermost kind alone; what
    // matters is that both conversions return instead of running out of stack.
    auto deep = nlohmann::ordered_json::parse(nested(100000));
    NSValueBox tagged = NSValueBox::fromTaggedJSON(deep);
    EXPECT_EQ(tagged.kind(), NSValueBox::Kind::array);
    NSValueBox plain = NSValueBox::fromJSON(deep);
    EXPECT_EQ(plain.kind(), NSValueBox::Kind::array);
}

// GoogleTest builds a new fixture for each test, so registrations left in one test's center do not
// reach the next.
class NotificationTest : public ::testing::Test {
protected:
    // In virtual time, work handed to a queue waits for Clock::settle(), which lets a test look at
    // the state before and after delivery.
    void SetUp() override { Clock::useVirtual(); }
    NSNotificationCenter center;
};

TEST_F(NotificationTest, PostedFromWorkerIsDeliveredOnThatWorker) {
    std::thread::id deliveredOn;
    auto sender = std::make_shared<NSObject>();
    int observer = 0;
    int count = 0;
    // The address of `observer` serves purely as an identity for registration and removal. The
    // last argument restricts delivery to posts from this sender.
    center.addObserver_selector_name_object(&observer, [&](const NSNotification& n) {
        deliveredOn = std::this_thread::get_id();
        EXPECT_EQ(n.userInfo()["k"].intValue(), 7);
        ++count;
    }, "QXEvent", sender.get());
    std::thread::id workerId;
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        center.postNotificationName_object_userInfo("QXEvent", sender, NSDictionary{{"k", 7}});
        center.postNotificationName_object("QXEvent", std::make_shared<NSObject>());  // other sender: filtered
        center.postNotificationName_object("Other", sender);
    });
    // count, deliveredOn and workerId are plain variables written on the worker. Joining first is
    // what makes reading them here well defined.
    worker.join();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(deliveredOn, workerId);
}

TEST_F(NotificationTest, DuplicateRegistrationDeliversTwiceAndRemovalEndsBoth) {
    int observer = 0, count = 0;
    for (int i = 0; i < 2; ++i)
        center.addObserver_selector_name_object(&observer, [&](const NSNotification&) { ++count; }, "N", nullptr);
    center.postNotificationName_object("N", nullptr);
    EXPECT_EQ(count, 2);
    // One removal by identity drops both registrations, so the next post leaves the count at 2.
    center.removeObserver(&observer);
    center.postNotificationName_object("N", nullptr);
    EXPECT_EQ(count, 2);
}

TEST_F(NotificationTest, ObserverRemovedDuringAnotherThreadsPostIsNeverCalledAfterRemoval) {
    // The outcome depends on how the two threads interleave, so the race is run 50 times with
    // fresh flags.
    for (int round = 0; round < 50; ++round) {
        int observer = 0;
        std::atomic<bool> removed{false};
        std::atomic<bool> calledAfter{false};
        std::atomic<bool> inside{false};
        center.addObserver_selector_name_object(&observer, [&](const NSNotification&) {
            // `inside` tells the main thread that a callback is running, and the yield gives it
            // time to remove the observer meanwhile. If removeObserver() came back while this
            // callback was still in progress, `removed` could turn true before the check below,
            // which would record the violation.
            inside = true;
            std::this_thread::yield();
            if (removed) calledAfter = true;
        }, "N", nullptr);
        std::atomic<bool> stop{false};
        std::thread poster([&] {
            while (!stop) center.postNotificationName_object("N", nullptr);
        });
        while (!inside) std::this_thread::yield();
        // By the time this returns, a callback running on the poster's thread must have ended and
        // no later one may begin. Owners rely on this to destroy what their handler captured.
        center.removeObserver(&observer);
        removed = true;
        // The poster goes on posting during these yields, which gives a late delivery the chance
        // to show itself.
        for (int i = 0; i < 100; ++i) std::this_thread::yield();
        // The thread has to be stopped and joined inside the round, since it refers to flags that
        // go out of scope at the end of it.
        stop = true;
        poster.join();
        EXPECT_FALSE(calledAfter.load()) << "round " << round;
    }
}

TEST_F(NotificationTest, ObserverMayRemoveItselfAndBlockFormRunsOnItsQueue) {
    int observer = 0, count = 0;
    // Removal from within the observer's own callback must not wait for that callback to finish,
    // or the thread would wait for itself. This is the counterpart of the cross-thread rule tested
    // above.
    center.addObserver_selector_name_object(&observer, [&](const NSNotification&) {
        ++count;
        center.removeObserver(&observer);
    }, "N", nullptr);
    center.postNotificationName_object("N", nullptr);
    center.postNotificationName_object("N", nullptr);
    EXPECT_EQ(count, 1);

    bool onMain = false;
    // The block form returns a token that stands for the registration, and token.get() is what
    // removeObserver() takes later. With a queue given, the block runs there and not on the
    // posting thread.
    auto token = center.addObserverForName_object_queue_usingBlock("Q", nullptr, dispatch_get_main_queue(),
                                                                    [&](const NSNotification&) { onMain = Dispatch_IsMainThread(); });
    // The posting thread has already ended when onMain is first checked, so a false there shows
    // that the post merely queued the block.
    std::thread([&] { center.postNotificationName_object("Q", nullptr); }).join();
    EXPECT_FALSE(onMain);
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(onMain);
    onMain = false;
    center.postNotificationName_object("Q", nullptr);
    // The post has already queued its block when the token is removed. Registration must therefore
    // be looked at again when the queue runs, and not just at the time of the post.
    center.removeObserver(token.get());
    ASSERT_TRUE(Clock::settle());
    EXPECT_FALSE(onMain) << "removed before its queue ran it";
}

TEST(FileManagerTest, SandboxFoldersAndFileOperations) {
    zqe_test::TempDir dir("fm");
    // The folders are set before the first lookup, because the paths expected below are derived
    // from them.
    NSSandbox_SetHomeDirectory(dir / "home");
    NSSandbox_SetTemporaryDirectory(dir / "tmp");
    std::string docs = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true)[0];
    EXPECT_EQ(docs, dir / "home/Documents");
    EXPECT_EQ(NSSearchPathForDirectoriesInDomains(NSCachesDirectory, NSUserDomainMask, true)[0],
              dir / "home/Library/Caches");
    // The temporary folder comes back with a trailing slash although it was set without one, so a
    // file name can be appended directly. The Documents path above has none.
    EXPECT_EQ(NSTemporaryDirectory(), dir / "tmp/");
    auto& fm = NSFileManager::defaultManager();
    bool isDir = false;
    // The test has not made this folder itself, so setting the home or looking the path up must
    // have created it.
    EXPECT_TRUE(fm.fileExistsAtPath_isDirectory(docs, &isDir));
    EXPECT_TRUE(isDir);

    NSError error;
    EXPECT_TRUE(fm.createDirectoryAtPath_withIntermediateDirectories_error(docs + "/x/y", true, &error));
    // Without intermediate folders the parent "p" must already exist; its absence is reported as
    // ENOENT.
    EXPECT_FALSE(fm.createDirectoryAtPath_withIntermediateDirectories_error(docs + "/p/q", false, &error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_TRUE(fm.createFileAtPath_contents(docs + "/x/y/f.txt", "hello"));
    auto attrs = fm.attributesOfItemAtPath_error(docs + "/x/y/f.txt", nullptr);
    ASSERT_TRUE(attrs);
    EXPECT_EQ(attrs->fileSize, 5u);
    EXPECT_TRUE(fm.copyItemAtPath_toPath_error(docs + "/x", docs + "/copy", nullptr));
    EXPECT_EQ(*NSData_dataWithContentsOfFile(docs + "/copy/y/f.txt"), "hello");
    // Copying onto an existing folder is refused with EEXIST; the two trees are not merged.
    EXPECT_FALSE(fm.copyItemAtPath_toPath_error(docs + "/x", docs + "/copy", &error));
    EXPECT_EQ(error.code, EEXIST);
    EXPECT_TRUE(fm.moveItemAtPath_toPath_error(docs + "/copy", docs + "/moved", nullptr));
    // The vectors are compared in order, so the listing must give "moved" before "x", and "copy"
    // must be gone after the move.
    EXPECT_EQ(*fm.contentsOfDirectoryAtPath_error(docs, nullptr), (std::vector<std::string>{"moved", "x"}));
    // A link inside a removed tree is removed as a link; its target survives.
    zqe_test::WriteFile(dir / "outside", "keep");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (docs + "/moved/link").c_str()), 0);
    EXPECT_TRUE(fm.removeItemAtPath_error(docs + "/moved", nullptr));
    EXPECT_FALSE(fm.fileExistsAtPath(docs + "/moved"));
    EXPECT_EQ(zqe_test::ReadFile(dir / "outside"), "keep");
    // Removing something that does not exist counts as a failure, not as work already done.
    EXPECT_FALSE(fm.removeItemAtPath_error(docs + "/none", &error));
    auto fs = fm.attributesOfFileSystemForPath_error(docs, nullptr);
    ASSERT_TRUE(fs);
    EXPECT_GT(fs->systemFreeSize, 0u);

    auto h = NSFileHandle::fileHandleForWritingAtPath(docs + "/x/y/f.txt");
    ASSERT_TRUE(h);
    // Opening for writing keeps the old content: the end is at 5, after "hello", and the write
    // that follows appends there to make "hello world".
    EXPECT_EQ(h->seekToEndOfFile(), 5u);
    EXPECT_TRUE(h->writeData(" world"));
    h->closeFile();
    EXPECT_FALSE(h->writeData("x", &error)) << "a write on a closed handle is reported";
    EXPECT_EQ(*NSData_dataWithContentsOfFile(docs + "/x/y/f.txt"), "hello world");
    // Opening for writing does not create a missing file; the result is null and has to be checked
    // before use.
    EXPECT_EQ(NSFileHandle::fileHandleForWritingAtPath(docs + "/absent"), nullptr);
    NSError xattrError;
    // Whether the flag can be stored depends on the file system under the temporary folder, so
    // both outcomes are accepted. Where it can be stored, it must also be possible to clear it.
    if (fm.setExcludedFromBackup(docs + "/x", true, &xattrError)) {
        EXPECT_TRUE(fm.isExcludedFromBackup(docs + "/x"));
        EXPECT_TRUE(fm.setExcludedFromBackup(docs + "/x", false, nullptr));
        EXPECT_FALSE(fm.isExcludedFromBackup(docs + "/x"));
    } else {
        EXPECT_EQ(xattrError.domain, NSPOSIXErrorDomain) << "a file system without extended attributes says so";
    }
    // Both settings outlast the test object, so they are replaced here to keep later tests from
    // working under this test's folders.
    NSSandbox_SetHomeDirectory("");
    NSSandbox_SetTemporaryDirectory("");
}

// Folders in a place every account writes to (the system's temporary folder) are taken
// only when they are this user's own and closed to others; anything else there makes a
// folder of the app's own beside it.
TEST(FileManagerTest, PrivateFolderInASharedPlaceIsTakenOnlyWhenItIsOurOwn) {
    zqe_test::TempDir shared("shared");
    // Mode 01777 is that of a shared temporary folder: everyone may create entries, and the sticky
    // bit limits who may remove them. It is set with chmod because the umask would take bits away
    // from a mode given at creation.
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    zqe_test::TempDir elsewhere("elsewhere");
    // `plant` prepares the path before the call, and `taken` says whether the function should then
    // answer exactly that path or a different folder.
    struct Case {
        const char* what;
        std::function<bool(const std::string& at)> plant;  // false: the case cannot be made here
        bool taken;
    };
    const std::vector<Case> cases = {
        {"nothing there", [](const std::string&) { return true; }, true},
        {"our own folder, closed", [](const std::string& at) { return ::mkdir(at.c_str(), 0700) == 0; }, true},
        {"our own folder, open to others",
         [](const std::string& at) { return ::mkdir(at.c_str(), 0700) == 0 && ::chmod(at.c_str(), 0755) == 0; }, false},
        {"a link to a folder of ours",
         [&](const std::string& at) { return ::symlink(elsewhere.path().c_str(), at.c_str()) == 0; }, false},
        {"a file", [](const std::string& at) { return zqe_test::WriteFile(at, "x"); }, false},
        {"another account's folder",
         [](const std::string& at) {
             // Giving a folder to another account needs root. For other users the first condition
             // is false, plant() reports that the case cannot be made, and the loop skips it.
             return ::geteuid() == 0 && ::mkdir(at.c_str(), 0700) == 0 && ::chown(at.c_str(), 4242, 4242) == 0;
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a name of its own, because the process remembers the folder it took for a
        // name and would otherwise repeat the answer of an earlier case.
        const std::string name = "app-" + std::to_string(++n);
        const std::string at = shared / name;
        if (!c.plant(at)) {
            std::cout << "skipped here: " << c.what << "\n";
            continue;
        }
        const std::string got = NSPrivateFolderInSharedPlace(shared.path(), name);
        ASSERT_FALSE(got.empty());
        // A rejected path yields some other folder. The next check requires its name to begin with
        // the requested one, so it is still recognisable beside it.
        EXPECT_EQ(got == at, c.taken) << got;
        EXPECT_EQ(got.rfind(at, 0), 0u) << "beside the name asked for: " << got;
        struct stat st;
        // lstat describes the entry itself. With stat, a link to a folder would pass the directory
        // check.
        ASSERT_EQ(::lstat(got.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        // The mask 077 picks the group and other permission bits: 0700 leaves 0, while 0755 would
        // leave 055.
        EXPECT_EQ(st.st_mode & 077, 0u);
        // The process keeps its folder.
        EXPECT_EQ(NSPrivateFolderInSharedPlace(shared.path(), name), got);
    }
    // The name must be a single component. ".." would lead to the parent and "a/b" into a
    // subfolder, so both are refused with an empty result.
    EXPECT_TRUE(NSPrivateFolderInSharedPlace(shared.path(), "..").empty());
    EXPECT_TRUE(NSPrivateFolderInSharedPlace(shared.path(), "a/b").empty());
}

// The folder a start takes in place of one it may not use: each start is a process of its
// own, the first makes a folder of ours, every later one takes that same folder (so they
// do not pile up), and look-alikes that are not private folders of ours are passed over.
TEST(FileManagerTest, AFolderMadeInPlaceOfAHostileOneIsTakenAgainByLaterStarts) {
    zqe_test::TempDir shared("shared");
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    zqe_test::TempDir elsewhere("elsewhere");
    const std::string name = "app-7";
    ASSERT_EQ(::mkdir((shared / name).c_str(), 0700), 0);
    ASSERT_EQ(::chmod((shared / name).c_str(), 0755), 0);  // open to others: never taken
    // The look-alikes carry the prefix a replacement folder has, each with a different flaw: a
    // link, a folder the group may enter, and a plain file. A search by name alone would pick one
    // of them.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (shared / (name + "-AAAAAA")).c_str()), 0);
    ASSERT_EQ(::mkdir((shared / (name + "-BBBBBB")).c_str(), 0700), 0);
    ASSERT_EQ(::chmod((shared / (name + "-BBBBBB")).c_str(), 0750), 0);
    ASSERT_TRUE(zqe_test::WriteFile(shared / (name + "-CCCCCC"), "x"));
    // A start: a process of its own, which answers the folder it took.
    const auto Start = [&]() -> std::string {
        // The child's answer travels through this pipe, since memory it changes after the fork is
        // not visible to the parent.
        int out[2];
        if (::pipe(out) != 0) return "(no pipe)";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            // Only children ask for this folder; the parent never does. Each child therefore
            // begins without a remembered answer and has to find the earlier folder on disk.
            const std::string got = NSPrivateFolderInSharedPlace(shared.path(), name);
            const bool written = ::write(out[1], got.data(), got.size()) == static_cast<ssize_t>(got.size());
            ::_exit(written ? 0 : 1);
        }
        ::close(out[1]);
        std::string got;
        char buf[512];
        // Reads until end of file, which arrives once no write end is open any more. That is why
        // the parent closed its own copy first; otherwise this loop would wait forever.
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The failure text is not a path below `shared`, so the prefix check on the first start
        // rejects it.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : "(the start failed)";
    };
    const std::string first = Start();
    ASSERT_EQ(first.rfind(shared / (name + "-"), 0), 0u) << first;
    for (const char* lookAlike : {"-AAAAAA", "-BBBBBB", "-CCCCCC"}) EXPECT_NE(first, shared / (name + lookAlike));
    struct stat st;
    ASSERT_EQ(::lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Later starts must find the folder the first one made, passing over the look-alikes again.
    for (int start = 2; start <= 4; ++start) EXPECT_EQ(Start(), first) << "start " << start;
    const auto entries = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(shared.path(), nullptr);
    ASSERT_TRUE(entries);
    int made = 0;
    // Counts names that begin with "app-7-". The original "app-7" lacks the second dash and is
    // left out, so three look-alikes and one replacement make 4.
    for (const auto& entry : *entries) made += entry.rfind(name + "-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(made, 4) << "the three look-alikes and one folder of ours";
}

// Without a runtime folder the temporary folder (and, without a home, the home) lie in the
// system's temporary folder: a link planted there beforehand receives nothing.
TEST(FileManagerTest, TemporaryFolderAndHomeInTheSharedPlaceFollowNoPlantedLink) {
    zqe_test::TempDir shared("shared");
    zqe_test::TempDir attacker("attacker");
    // Open to everyone, so that permissions would not stop a write through the link; finding the
    // folder empty at the end then means that nothing followed it.
    ASSERT_EQ(::chmod(attacker.path().c_str(), 0777), 0);
    // This is the path the app would pick by itself: its folder name, a dash and the user id. It
    // has to match the name set in the child below.
    const std::string own = shared / ("planted.test-" + std::to_string(::getuid()));
    ASSERT_EQ(::symlink(attacker.path().c_str(), own.c_str()), 0);
    // In a child of its own: the environment is the process's.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("TMPDIR", shared.path().c_str(), 1);
        // Removes the other places these folders could come from, which leaves TMPDIR as the base
        // for both.
        for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "XDG_DATA_HOME"}) ::unsetenv(name);
        NSSandbox_SetAppFolderName("planted.test");
        int failed = 0;
        const std::string tmp = NSTemporaryDirectory();
        const std::string docs = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true)[0];
        // `failed` collects bits, so 3 means that both kinds of failure occurred. A path going
        // through the link would continue with '/' after `own`, not with '-', and would set bit 1.
        for (const std::string& path : {tmp, docs}) {
            // A folder of the app's own beside the link, and made.
            if (path.rfind(own + "-", 0) != 0) failed |= 1;
            if (!NSFileManager::defaultManager().fileExistsAtPath(path)) failed |= 2;
        }
        // The child ends here with the bits as its exit status, so it does not run on into the
        // parent's checks below.
        zqe_test::EndChildProcess(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a folder through the link, 2: no folder made";
    EXPECT_TRUE(NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(attacker.path(), nullptr)->empty());
}

// The atomic writer's temporary file has a short name of its own: a target name of the
// longest length the file system takes is written too, and nothing is left beside it.
TEST(FileManagerTest, AtomicWritesTakeNamesUpToTheLongestAndLeaveNoTemporary) {
    zqe_test::TempDir dir("atomic");
    // The loop stops at 83 letters, or 249 bytes, since one more would make 252. The extension
    // brings it to 253, two bytes under the usual limit of 255, so a temporary name made by adding
    // a longer suffix to the target name would not fit.
    std::string longest;
    while (longest.size() + 3 <= 251) longest += "\xe5\x86\x99";  // a CJK letter, 3 bytes
    longest += ".JPG";
    ASSERT_LE(longest.size(), 255u);
    ASSERT_GT(longest.size(), 244u);
    for (const std::string& name : {std::string("short.txt"), longest}) {
        SCOPED_TRACE(name.size());
        NSError error;
        // The first write creates the file and the second replaces an existing one; both paths
        // have to work for the longest name.
        EXPECT_TRUE(NSData_writeToFile_atomically("first", dir / name, true, &error)) << error.localizedDescription;
        EXPECT_TRUE(NSData_writeToFile_atomically("second", dir / name, true, &error)) << error.localizedDescription;
        EXPECT_EQ(zqe_test::ReadFile(dir / name), "second");
    }
    auto names = *NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(dir.path(), nullptr);
    EXPECT_EQ(names.size(), 2u);
    for (const auto& n : names) EXPECT_FALSE(NSAtomicFileWriter::isTemporaryName(n)) << n;

    // A writer left without its commit (a failed copy) leaves the old file and no temporary.
    {
        // The writer lives only in this inner block. Its destruction without a commit is what has
        // to clean up, so the checks on the folder come after the closing brace.
        auto writer = NSAtomicFileWriter::writerForPath(dir / "short.txt");
        ASSERT_TRUE(writer);
        EXPECT_TRUE(NSAtomicFileWriter::isTemporaryName(NSString::lastPathComponent(writer->temporaryPath())));
        // The temporary lies in the target's own folder and thus on the same file system, which is
        // the condition for moving a finished file into place by rename.
        EXPECT_EQ(NSString::stringByDeletingLastPathComponent(writer->temporaryPath()), dir.path());
        EXPECT_TRUE(writer->write("half"));
    }
    EXPECT_EQ(zqe_test::ReadFile(dir / "short.txt"), "second");
    EXPECT_EQ(NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(dir.path(), nullptr)->size(), 2u);
    // Names that merely resemble a temporary must not be recognised as one, or a user's file could
    // be mistaken for a leftover.
    EXPECT_FALSE(NSAtomicFileWriter::isTemporaryName("short.txt.tmp-abcdef"));
    EXPECT_FALSE(NSAtomicFileWriter::isTemporaryName(".tmp-ABCDEFGHIJKL"));
}

TEST(FileManagerTest, SafeFileNameComponent) {
    // Only the last component survives, so "../../etc/passwd" becomes "passwd". Input that leaves
    // no usable name gives "_", and an embedded zero byte is dropped; that string needs its
    // explicit length 3 to reach past the zero.
    struct Case {
        std::string in, out;
    } cases[] = {{"photo.jpg", "photo.jpg"}, {"../../etc/passwd", "passwd"}, {"a/b/", "b"}, {"..", "_"},
                 {".", "_"},                 {"", "_"},                      {std::string("x\0y", 3), "xy"},
                 {"/", "_"}};
    for (auto& c : cases) EXPECT_EQ(safeFileNameComponent(c.in), c.out) << c.in;
}

// True when `s` is whole UTF-8 sequences (no sequence cut short at either end).
bool IsWholeUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The leading bits of the first byte give the length: 0 means one byte, 110 two, 1110
        // three and 11110 four. For example, 0xC3 >> 5 is 6, so two bytes. A stray continuation
        // byte matches none of these and gives 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // Rejects a sequence cut off by the end of the string. Returning on 0 also guarantees that
        // the loop moves forward.
        if (n == 0 || i + n > s.size()) return false;
        // The remaining bytes must have the form 10xxxxxx, which the mask 0xC0 isolates as 0x80.
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string Repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A cloud title of thousands of bytes becomes a name the file system takes: at most 255
// bytes, whole UTF-8 sequences, its extension kept.
TEST(FileManagerTest, SafeFileNameComponentCutsLongNamesKeepingTheExtension) {
    // The extension's four bytes leave 251 for the title, filled with whole letters: 125 two-byte
    // letters make 250 + 4 = 254, and 83 three-byte ones 249 + 4 = 253. In the row with 300
    // letters after the dot, that tail is too long to be kept as an extension, so the name is
    // simply cut at 255.
    struct Case {
        std::string in, ending;
        size_t size;
    } cases[] = {
        {Repeat("a", 4000) + ".jpg", "aaaa.jpg", 255},
        {Repeat("a", 4000), "aaaa", 255},
        {Repeat("a", 251) + ".jpg", "a.jpg", 255},                    // exactly the limit: as it is
        {Repeat("\xC3\xA9", 2000) + ".jpg", "\xC3\xA9.jpg", 254},       // 2-byte letters: one byte short
        {Repeat("\xE6\x97\xA5", 1000) + ".png", "\xE6\x97\xA5.png", 253},  // 3-byte letters
        {"x" + Repeat("\xF0\x9F\x93\xB7", 1000) + ".mov", "\xF0\x9F\x93\xB7.mov", 253},  // 4-byte: 1 + 62*4 + 4
        {Repeat("a", 100) + "." + Repeat("b", 300), "bbbb", 255},       // a dot in the title, no extension
        {"dir/" + Repeat("\xC3\xA9", 200) + ".txt", "\xC3\xA9.txt", 254},  // the last component only
    };
    zqe_test::TempDir dir("longnames");
    for (auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        std::string out = safeFileNameComponent(c.in);
        EXPECT_EQ(out.size(), c.size);
        // The size test comes first because the subtraction is unsigned and would wrap for an
        // output shorter than the expected ending.
        EXPECT_TRUE(out.size() >= c.ending.size() && out.compare(out.size() - c.ending.size(), c.ending.size(), c.ending) == 0)
            << out;
        EXPECT_TRUE(IsWholeUtf8(out));
        std::string path = dir.path() + "/" + out;
        // Creating a real file checks the result against the file system's own limit, not just the
        // number in the table.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0) << "the file system takes the name";
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
        }
    }
}

TEST(BundleTest, InfoValuesStringTablesAndResources) {
    zqe_test::TempDir dir("bundle");
    zqe_test::WriteFile(dir / "Info.json", R"({"CFBundleIdentifier":"tobrin.photos","CFBundleShortVersionString":"3.1"})");
    ::mkdir((dir / "en.lproj").c_str(), 0755);
    ::mkdir((dir / "de.lproj").c_str(), 0755);
    // The English table also covers the syntax: a block comment, a line comment, and escaped
    // quotes and a newline inside a value.
    zqe_test::WriteFile(dir / "en.lproj/SignIn.strings",
                        "/* sign in */\n\"STRING_SIGN_IN\" = \"Sign In\";\n// c\n\"Q\" = \"say \\\"hi\\\"\\n\";\n");
    zqe_test::WriteFile(dir / "de.lproj/SignIn.strings", "\"STRING_SIGN_IN\" = \"Anmelden\";");
    zqe_test::WriteFile(dir / "help.html", "<html/>");
    // There is no French folder, so the lookup has to move on to the second preference, German,
    // and not fall back to English.
    NSLocale_SetPreferredLanguages({"fr", "de"});
    NSBundle b(dir.path());
    EXPECT_EQ(b.bundleIdentifier(), "tobrin.photos");
    EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleShortVersionString").stringValue(), "3.1");
    EXPECT_TRUE(b.objectForInfoDictionaryKey("CFBundleVersion").isNil());
    // A start-up setting stands over Info.json, which keeps its other values.
    b.setInfoValue("CFBundleIdentifier", std::string("cloud.photos"));
    b.setInfoValue("QXVideoServiceHost", std::string("www.norvelcloud.com:40123"));
    EXPECT_EQ(b.bundleIdentifier(), "cloud.photos");
    EXPECT_EQ(b.objectForInfoDictionaryKey("QXVideoServiceHost").stringValue(), "www.norvelcloud.com:40123");
    EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleShortVersionString").stringValue(), "3.1");
    EXPECT_EQ(b.localizedStringForKey_value_table("STRING_SIGN_IN", "", "SignIn"), "Anmelden");
    EXPECT_EQ(b.localizedStringForKey_value_table("MISSING", "", "SignIn"), "MISSING");
    // With no entry under the key, the caller's fallback is returned.
    EXPECT_EQ(b.localizedStringForKey_value_table("MISSING", "fallback", "SignIn"), "fallback");
    NSLocale_SetPreferredLanguages({"en"});
    // The bundle has already answered in German, so it is reloaded after the language change
    // before English text is expected.
    b.reload();
    EXPECT_EQ(b.localizedStringForKey_value_table("Q", "", "SignIn"), "say \"hi\"\n");
    EXPECT_EQ(b.pathForResource_ofType("help", "html"), dir / "help.html");
    EXPECT_EQ(b.pathForResource_ofType("../bundle", "html"), "");
    EXPECT_EQ(b.pathForResource_ofType("absent", "pdf"), "");
    bool ok = true;
    // The input breaks off before the second value. The parser reports the failure but still
    // returns the entry completed before it, so callers must look at the flag and not just at the
    // size.
    auto t = NSBundle_ParseStringsTable("\"a\" = \"1\";\n\"b\" = ", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(t.size(), 1u);
    // \u escapes are UTF-16: a surrogate pair is one character.
    t = NSBundle_ParseStringsTable(R"("smile" = "\uD83D\uDE00 \U00e9!";)", &ok);
    EXPECT_TRUE(ok);
    // The pair D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four
    // UTF-8 bytes. The capital \U form takes four digits as well: 00e9 becomes the two bytes C3
    // A9.
    EXPECT_EQ(t["smile"], "\xF0\x9F\x98\x80 \xC3\xA9!");
    NSLocale_SetPreferredLanguages({});
}

TEST(DeviceTest, FactsFollowSettings) {
    auto& d = UIDevice::currentDevice();
    EXPECT_EQ(d.systemVersion(), "7.0");
    EXPECT_FLOAT_EQ(UIDevice_SystemVersionValue(), 7.0f);
    // The model name follows the interface idiom, so the idiom is set before each reading.
    // currentDevice() hands out a reference, and the changes are made on that object.
    d.setUserInterfaceIdiom(UIUserInterfaceIdiomPhone);
    EXPECT_EQ(d.model(), "Linux PC");
    d.setUserInterfaceIdiom(UIUserInterfaceIdiomPad);
    EXPECT_TRUE(NSString::hasSuffix(d.model(), "Pad"));
    d.setName("desk");
    EXPECT_EQ(d.name(), "desk");
    d.setName("");
    EXPECT_FALSE(d.hardwareModelIdentifier().empty());
    uint64_t rss = 0, vsz = 0;
    EXPECT_TRUE(task_info_memory(&rss, &vsz));
    EXPECT_GT(rss, 0u);
    // Resident memory is part of the mapped address space, so the virtual size cannot be the
    // smaller figure.
    EXPECT_GE(vsz, rss);
}

}  // namespace

namespace {

TEST(ThreadExitTest, ThreadsPostWillExitOnThemselves) {
    Clock::useVirtual();
    int observer = 0;
    // Atomic because the handler writes it on the exiting thread while the test reads it on its
    // own.
    std::atomic<bool> onExitingThread{false};
    std::shared_ptr<NSThread> t;
    std::thread::id bodyThread;
    // The notice goes to the default center, so a local one would not hear it. No sender filter is
    // possible yet because the thread object does not exist at this point; the handler picks out
    // the right thread itself.
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        &observer,
        [&](const NSNotification& n) {
            // The null check matters because `t` is empty until the thread is created: a notice
            // without an object would otherwise equal it.
            if (n.object() && n.object() == t) onExitingThread = std::this_thread::get_id() == bodyThread;
        },
        NSThreadWillExitNotification, nullptr);
    // Creating and starting are separate steps, so `t` is assigned before the body runs and the
    // handler can compare against it. The body records its thread id, which the exit notice then
    // has to match.
    t = NSThread::create([&] { bodyThread = std::this_thread::get_id(); });
    t->start();
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(t->isFinished());
    EXPECT_TRUE(onExitingThread.load());
    // The default center outlives this test, and the handler refers to its local variables, so it
    // must be removed before they go out of scope.
    NSNotificationCenter::defaultCenter().removeObserver(&observer);
}

}  // namespace
