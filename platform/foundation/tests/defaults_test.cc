/*
 * Exercises the defaults store and the keyed archiver by writing data, reading it back through a
 * fresh object and comparing. The store tests each work in their own temporary directory and cover
 * type conversion on reading, observers, an unreadable file and a process killed in the middle of
 * writing. The archiver test sends a small coding class through bytes and back, then feeds the
 * unarchiver missing keys, malformed input, very deep nesting and an unregistered class name.
 * Class registration has to come before the first unarchiving, since archived objects are rebuilt
 * by name.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "test_support.h"

namespace {

TEST(UserDefaultsTest, ValuesSurviveReopeningAndReadAsThePlatformReads) {
    zqe_test::TempDir dir("defaults");
    std::string path = dir / "prefs.json";
    {
        // The inner scope destroys this store before the path is opened again, so the checks below
        // depend on what reached the file.
        NSUserDefaults d(path);
        d.setObject_forKey(std::string("alice"), "account");
        d.setBool_forKey(true, "flag");
        // This is 2^53 + 1, which a double cannot hold: a store that passed integers through
        // double would read back 9007199254740992.
        d.setInteger_forKey(9007199254740993LL, "big");
        d.setDouble_forKey(2.5, "ratio");
        // The length is given because the data begins with a zero byte, where a plain C string
        // would end.
        d.setObject_forKey(NSData{std::string("\x00\xFF", 2)}, "blob");
        d.setObject_forKey(NSDictionary{{"a", 1}, {"b", NSArray{std::string("x"), 2}}}, "dict");
        d.setObject_forKey(std::string("YES"), "textBool");
        d.setObject_forKey(std::string("3.75"), "textDouble");
        d.setObject_forKey(std::string("gone soon"), "temp");
        d.removeObjectForKey("temp");
    }
    NSUserDefaults d(path);
    EXPECT_EQ(d.stringForKey("account"), "alice");
    EXPECT_TRUE(d.boolForKey("flag"));
    EXPECT_EQ(d.integerForKey("big"), 9007199254740993LL);
    EXPECT_DOUBLE_EQ(d.doubleForKey("ratio"), 2.5);
    EXPECT_EQ(d.dataForKey("blob"), std::string("\x00\xFF", 2));
    ASSERT_TRUE(d.dictionaryForKey("dict"));
    EXPECT_EQ((*d.dictionaryForKey("dict"))["b"][0].stringValue(), "x");
    EXPECT_TRUE(d.boolForKey("textBool"));
    EXPECT_DOUBLE_EQ(d.doubleForKey("textDouble"), 3.75);
    // A number converts to text when read as a string, whereas the dictionary below has no string
    // form and gives nullopt.
    EXPECT_EQ(d.stringForKey("ratio"), "2.5");
    // Absent values.
    EXPECT_TRUE(d.objectForKey("temp").isNil());
    EXPECT_FALSE(d.boolForKey("none"));
    EXPECT_EQ(d.integerForKey("none"), 0);
    EXPECT_EQ(d.doubleForKey("none"), 0.0);
    EXPECT_EQ(d.stringForKey("none"), std::nullopt);
    EXPECT_EQ(d.stringForKey("dict"), std::nullopt);
    EXPECT_TRUE(d.synchronize());
    d.registerDefaults(NSDictionary{{"none", 5}, {"flag", false}});
    EXPECT_EQ(d.integerForKey("none"), 5);
    EXPECT_TRUE(d.boolForKey("flag")) << "a set value wins over a registered one";
}

TEST(UserDefaultsTest, ObserversGetTheNewValueOnTheWritingThread) {
    zqe_test::TempDir dir("defaults");
    NSUserDefaults d(dir / "prefs.json");
    // Only the address of this variable matters: it identifies the observer, and the same pointer
    // must be passed to remove it.
    int owner = 0;
    std::vector<std::pair<std::thread::id, NSValueBox>> seen;
    d.addObserver_forKeyPath(&owner, "SaveSelectedPage", [&](const std::string& key, const NSValueBox& v) {
        EXPECT_EQ(key, "SaveSelectedPage");
        seen.emplace_back(std::this_thread::get_id(), v);
    });
    std::thread::id writer;
    // The join makes it safe to read seen and writer without a lock, because the writing thread
    // has finished by then.
    std::thread([&] {
        writer = std::this_thread::get_id();
        d.setInteger_forKey(3, "SaveSelectedPage");
        d.setInteger_forKey(4, "Other");
        d.removeObjectForKey("SaveSelectedPage");
    }).join();
    // Two entries, not three: the write to "Other" does not reach this observer, and the removal
    // arrives as a nil value.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, writer);
    EXPECT_EQ(seen[0].second.intValue(), 3);
    EXPECT_TRUE(seen[1].second.isNil());
    d.removeObserver_forKeyPath(&owner, "SaveSelectedPage");
    d.setInteger_forKey(5, "SaveSelectedPage");
    EXPECT_EQ(seen.size(), 2u);
}

TEST(UserDefaultsTest, GarbageFileStartsEmptyAndIsKeptAside) {
    zqe_test::TempDir dir("defaults");
    zqe_test::WriteFile(dir / "prefs.json", "{not json");
    NSUserDefaults d(dir / "prefs.json");
    EXPECT_TRUE(d.dictionaryRepresentation().count() == 0);
    EXPECT_EQ(zqe_test::ReadFile(dir / "prefs.json.corrupt"), "{not json");
    d.setBool_forKey(true, "k");
    // A second store opened on the path while d is still alive sees the value, without any call to
    // synchronize.
    EXPECT_TRUE(NSUserDefaults(dir / "prefs.json").boolForKey("k"));
}

// A child sets and removes keys and reports each finished call on a pipe; it is killed
// with SIGKILL at a random moment. The file must then hold at least everything reported.
TEST(UserDefaultsTest, RemovalSurvivesSigkillRightAfterItReturned) {
    zqe_test::TempDir dir("defaults");
    std::string path = dir / "prefs.json";
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 6; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            NSUserDefaults d(path);
            // The child loops until it is killed, so it never runs on into the parent's checks or
            // the test framework. Round i sets key i, removes key i-1, stores the counter and only
            // then reports i, which means a reported number vouches for all three calls. The
            // checks below rely on this order.
            for (int i = 1;; ++i) {
                d.setObject_forKey(std::string("v") + std::to_string(i), "k" + std::to_string(i));
                d.removeObjectForKey("k" + std::to_string(i - 1));
                d.setInteger_forKey(i, "counter");
                if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(1);
            }
        }
        ::close(fds[1]);
        // With the parent's write end closed, the child holds the last one, so the draining read
        // after the kill ends at end of file instead of blocking.
        int last = 0, v;
        // Between 1 and 40 reports are awaited, which moves the kill to a different point in each
        // round.
        int wanted = 1 + static_cast<int>(rng() % 40);
        while (last < wanted && ::read(fds[0], &v, sizeof v) == sizeof v) last = v;
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
        while (::read(fds[0], &v, sizeof v) == sizeof v) last = v;  // reports already written
        ::close(fds[0]);
        ASSERT_GE(last, 1);
        NSUserDefaults d(path);
        EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(path + ".corrupt")) << "round " << round;
        NSInteger counter = d.integerForKey("counter");
        // The counter may be ahead of the last report, because the kill can land after the counter
        // was stored but before the pipe write.
        EXPECT_GE(counter, last);
        EXPECT_TRUE(d.objectForKey("k" + std::to_string(last - 1)).isNil()) << "a removed key came back";
        EXPECT_TRUE(d.objectForKey("k" + std::to_string(counter - 1)).isNil());
        // The kill may fall inside the next round: its key set, this round's key removed.
        auto mine = d.stringForKey("k" + std::to_string(counter));
        // With counter 7, a kill after k8 was set leaves both v7 and v8; one after k7 was removed,
        // but before the counter became 8, leaves only v8. Either key is therefore accepted.
        auto next = d.stringForKey("k" + std::to_string(counter + 1));
        EXPECT_TRUE(mine == "v" + std::to_string(counter) || next == "v" + std::to_string(counter + 1))
            << "round " << round << " counter " << counter;
        // Start the next round from a clean file.
        ::unlink(path.c_str());
    }
}

// The sample class for the archiver. Its encoder and initWithCoder must use the same key names and
// kinds, and classNameForCoder must return the name under which initWithCoder is registered, or
// the object cannot be rebuilt.
class Record : public NSObject, public NSCoding {
public:
    std::string name;
    bool active = false;
    int32_t port = 0;
    uint64_t deviceId = 0;
    NSValueBox extra;
    std::string classNameForCoder() const override { return "QXDeviceRecord"; }
    void encodeWithCoder(NSCoder& c) const override {
        c.encodeObject_forKey(name, "name");
        c.encodeBool_forKey(active, "active");
        c.encodeInt32_forKey(port, "port");
        c.encodeObject_forKey(NSValueBox(static_cast<unsigned long long>(deviceId)), "deviceId");
        c.encodeObject_forKey(extra, "extra");
    }
    static std::shared_ptr<NSObject> initWithCoder(const NSCoder& c) {
        auto r = std::make_shared<Record>();
        r->name = c.decodeObjectForKey("name").stringValue();
        r->active = c.decodeBoolForKey("active");
        r->port = c.decodeInt32ForKey("port");
        r->deviceId = c.decodeObjectForKey("deviceId").unsignedLongLongValue();
        r->extra = c.decodeObjectForKey("extra");
        return r;
    }
};

TEST(KeyedArchiverTest, RoundTripMissingKeysAndGarbage) {
    NSKeyedUnarchiver::registerClass("QXDeviceRecord", &Record::initWithCoder);
    auto a = std::make_shared<Record>();
    a->name = "cloud pc";
    a->active = true;
    a->port = 17000;
    // The top bit is set, so the value does not fit a signed 64-bit integer and shows whether
    // unsigned values survive.
    a->deviceId = 0xFEDCBA9876543210ull;
    auto b = std::make_shared<Record>();
    b->name = "second";
    b->extra = a;  // nested object
    // The trailing nullptr must keep its place as a nil element, which is why the count below is
    // 3.
    std::string data = NSKeyedArchiver::archivedDataWithRootObject(NSArray{a, b, nullptr});
    NSValueBox root = NSKeyedUnarchiver::unarchiveObjectWithData(data);
    ASSERT_EQ(root.count(), 3u);
    auto ra = root[0].objectAs<Record>();
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->name, "cloud pc");
    EXPECT_TRUE(ra->active);
    EXPECT_EQ(ra->port, 17000);
    EXPECT_EQ(ra->deviceId, 0xFEDCBA9876543210ull);
    auto rb = root[1].objectAs<Record>();
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->extra.objectAs<Record>()->name, "cloud pc");
    EXPECT_TRUE(root[2].isNil());

    // A record written without some keys (an older version) reads them as nil, NO, 0.
    NSCoder sparse;
    sparse.encodeObject_forKey(std::string("old"), "name");
    auto old = Record::initWithCoder(sparse);
    auto ro = std::static_pointer_cast<Record>(old);
    EXPECT_FALSE(ro->active);
    EXPECT_EQ(ro->port, 0);
    EXPECT_TRUE(ro->extra.isNil());
    NSCoder typed;
    typed.encodeObject_forKey(std::string("text"), "port");
    EXPECT_EQ(typed.decodeInt32ForKey("port"), 0) << "a key of another kind reads as 0";

    for (std::string garbage : {std::string(""), std::string("garbage"), std::string("{\"root\":1}"),
                                std::string("{\"$archiver\":\"ZQEKeyedArchiver\",\"root\":{\"$t\":\"obj\"}}"),
                                std::string("\x00\x01\x02", 3)}) {
        EXPECT_TRUE(NSKeyedUnarchiver::unarchiveObjectWithData(garbage).isNil()) << garbage;
    }
    // An archive nesting dictionaries without end is read to the unarchiver's depth bound,
    // the same whether they are tagged or not, and archives back to what was read.
    for (std::string open : {std::string("{\"a\":"), std::string("{\"$t\":\"dict\",\"v\":{\"a\":")}) {
        std::string deep = "{\"$archiver\":\"ZQEKeyedArchiver\",\"$version\":1,\"root\":";
        for (int i = 0; i < 100000; ++i) deep += open;
        deep += "1";
        // Closes every level plus the outer object: the plain form opens one brace per level and
        // needs 100001, the tagged form opens two and needs 200001.
        deep += std::string(100000 * (open.size() > 6 ? 2 : 1) + 1, '}');
        NSValueBox read = NSKeyedUnarchiver::unarchiveObjectWithData(deep);
        int depth = 0;
        // Follows pointers into read itself, one dictionary per step, until it meets a value that
        // is not a dictionary.
        for (const NSValueBox* v = &read; v->dictionary(); v = &v->dictionary()->objectForKey("a")) ++depth;
        // The limits are loose on purpose of the check: they prove that nesting is kept to some
        // depth and cut far below 100000, without fixing the exact bound.
        EXPECT_GT(depth, 16) << open;
        EXPECT_LT(depth, 1000) << open;
        EXPECT_EQ(NSKeyedUnarchiver::unarchiveObjectWithData(NSKeyedArchiver::archivedDataWithRootObject(read)), read)
            << open;
    }
    // Classes nobody registered read as nil.
    std::string unknown = data;
    // Finds the first occurrence only, so element 0 is the one checked. Both names have 14
    // characters, which leaves the rest of the archive at the same offsets.
    size_t at = unknown.find("QXDeviceRecord");
    unknown.replace(at, 14, "QXUnknownClass");
    EXPECT_TRUE(NSKeyedUnarchiver::unarchiveObjectWithData(unknown)[0].isNil());
}

}  // namespace
