/*
 * Checks the free-standing helpers around a sync configuration: relative path handling, entry name
 * rules, the choice of errors worth a retry, the naming of conflict copies, and the factory's
 * refusals. The helpers are mostly pure functions driven by tables of input and expected answer,
 * with the failing input printed beside a mismatch. The last test does need a real database, which
 * it prepares in a temporary directory before asking the factory for a configuration.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "sync_config.h"
#include "sync_config_impl.h"
#include "sync_config_paths.h"
#include "test_support.h"
#include "vpl_error.h"

namespace {

TEST(SyncConfigPaths, ChildrenSplitsAndAncestors) {
    // A child of the root has no leading slash, in line with the rule that a RelPath neither
    // starts nor ends with one.
    EXPECT_EQ("a", getChild(RelPath(), "a").str());
    EXPECT_EQ("a/b", getChild(RelPath("a"), "b").str());
    std::string parent, name;
    splitRelPath(RelPath("a"), parent, name);
    EXPECT_EQ("", parent);
    EXPECT_EQ("a", name);
    splitRelPath(RelPath("a/b/c"), parent, name);
    EXPECT_EQ("a/b", parent);
    EXPECT_EQ("c", name);
    EXPECT_EQ("x/y", getRelPath("x", "y").str());
    EXPECT_EQ("y", getRelPath("", "y").str());
    EXPECT_TRUE(isAncestorOrSelf("a/b", "a/b/c"));
    EXPECT_TRUE(isAncestorOrSelf("a", "a"));
    // Comparing plain prefixes would accept "a/bc" as lying under "a/b", so the match has to end
    // at a slash or at the end of the path.
    EXPECT_FALSE(isAncestorOrSelf("a/b", "a/bc"));
    EXPECT_FALSE(isAncestorOrSelf("d", "a/b/c"));
}

TEST(SyncConfigPaths, ValidEntryNames) {
    // The reserved name is refused only as a whole, so ".sync_temp2" passes. The explicit length 3
    // keeps the NUL inside the string. Both spellings of the accented letter, composed and with a
    // combining mark, are valid UTF-8, while a lone lead byte and an encoded surrogate are not.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"photo.jpg", true}, {".sync_temp2", true}, {"with space", true}, {"2013", true},
        {"", false},         {".", false},          {"..", false},       {".sync_temp", false},
        {"a/b", false},      {"a\\b", false},       {"a:b", false},      {"a*", false},
        {"a?", false},       {"a\"", false},        {"<a", false},       {"a>", false},
        {"a|b", false},      {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", true}, {"cafe\xcc\x81", true}, {"caf\xe9", false}, {"\xc3", false}, {"\xed\xa0\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.valid, isValidDirEntry(c.name)) << c.name;
}

TEST(SyncConfigPaths, MalformedPathsAreProgrammingErrors) {
    // The assertion report goes to standard output; the process stops.
    EXPECT_DEATH(RelPath("/a"), "");
    // Each death test runs its statement in a child process, so one stop does not prevent the next
    // check.
    EXPECT_DEATH(RelPath("a/"), "");
    EXPECT_DEATH(getChild(RelPath("a"), ""), "");
}

// The table probes both ends of two ranges: -35750 and -35799 are retried while their neighbours
// -35749 and -35800 are not, and -35950 and -35999 are retried as well. Success and cancellation
// must not count as transient.
TEST(SyncConfigRetries, TransientErrors) {
    struct Case {
        int code;
        bool transient;
    } cases[] = {
        {CCD_ERROR_VCS_TRANSIENT, true}, {-35750, true}, {-35799, true}, {-35950, true}, {-35999, true},
        {VPL_ERR_IO, true},   {-9028, true},  {-9029, true},  {-9031, true},  {-9032, true},
        {-9033, true},        {-9034, true},  {-9039, true},  {-9096, true},  {-9601, true},
        {-14180, false},      {-9099, false}, {-35749, false}, {-35800, false}, {-35352, false},
        {0, false},           {CCD_ERROR_VCS_REFUSED, false}, {VPL_ERR_CANCELED, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.transient, SyncConfigImpl::isTransientError(c.code)) << c.code;
}

TEST(SyncConfigFactory, RefusesUnknownTypes) {
    int err = 0;
    DatasetAccessInfo access;
    // Type 6 is refused here although getSyncDbFamily maps it to a family, so having a database
    // family does not mean that a type can be created.
    for (int type : {6, 7, -1}) {
        EXPECT_EQ(nullptr, CreateSyncConfig(1, VcsDataset(2, VcsCategory::metadata()), (SyncType)type, SyncPolicy(),
                                            "/nonexistent", "", access, nullptr, false, nullptr, nullptr, err));
        EXPECT_EQ(SYNC_AGENT_ERR_INVALID_ARG, err);
    }
}

TEST(SyncConfigConflictName, StampGoesBeforeTheExtension) {
    // 2026-03-04 05:06:07 in local time.
    struct tm tm {};
    // Years count from 1900 and months from 0, so 126 and 2 mean March 2026. With tm_isdst at -1,
    // mktime works out daylight saving itself, which keeps the expected text the same in any time
    // zone.
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    const struct {
        const char* name;
        const char* copy;
    } cases[] = {
        {"photo.jpg", "photo (conflict 2026-03-04 050607).jpg"},
        {"notes", "notes (conflict 2026-03-04 050607)"},
        {".profile", ".profile (conflict 2026-03-04 050607)"},
        {"a.tar.gz", "a.tar (conflict 2026-03-04 050607).gz"},
    };
    // The last dot starts the extension, except that a leading dot belongs to the name, as
    // ".profile" shows.
    for (const auto& c : cases) EXPECT_EQ(c.copy, conflictCopyName(c.name, t)) << c.name;
    EXPECT_EQ("photo (conflict 2026-03-04 050607 3).jpg", conflictCopyName("photo.jpg", t, 3));

    // Names that leave no room for the stamp give way before the extension, never inside
    // a character; the copy fits the file system's limit on a name.
    const std::string tag = " (conflict 2026-03-04 050607)";
    std::string accented;
    // 125 letters of two bytes each make 250 bytes.
    for (int i = 0; i < 125; i++) accented += "\xc3\xa9";
    // The limit is 255 bytes and the tag takes 29. With ".txt" that leaves 222 bytes, or 111 whole
    // accented letters. Behind a leading "x" byte 222 would split a letter, so the cut falls at
    // 221. In the last case the 241-byte extension leaves no room for the tag, so the name is cut
    // at 226 bytes as if it had none.
    const struct {
        std::string name, copy;
    } longCases[] = {
        {std::string(251, 'L') + ".txt", std::string(255 - tag.size() - 4, 'L') + tag + ".txt"},
        {std::string(255, 'N'), std::string(255 - tag.size(), 'N') + tag},
        {accented + ".txt", accented.substr(0, 222) + tag + ".txt"},
        {"x" + accented + ".txt", ("x" + accented).substr(0, 221) + tag + ".txt"},
        {"a." + std::string(240, 'x'), ("a." + std::string(240, 'x')).substr(0, 255 - tag.size()) + tag},
    };
    for (const auto& c : longCases) {
        std::string copy = conflictCopyName(c.name, t);
        EXPECT_EQ(c.copy, copy) << c.name.size();
        EXPECT_LE(copy.size(), 255u);
    }
}

TEST(SyncConfigFactory, RefusesADatabaseOfAnotherFamilyType) {
    zqe_test::TempDir dir("fam");
    {
        // Writes the file that the factory will look for, with the same user, dataset and id, but
        // marked as one-way upload. The inner scope ends the object's life before the factory
        // opens the file.
        SyncConfigDb db(dir.sub(".sync_temp"), 2, 1, 2, "1");
        ASSERT_EQ(0, db.openDb());
        ASSERT_EQ(0, db.admin_set_sync_type(SYNC_TYPE_ONE_WAY_UPLOAD, false, 0));
    }
    int err = 0;
    EXPECT_EQ(nullptr, CreateSyncConfig(1, VcsDataset(2, VcsCategory::metadata()), SYNC_TYPE_ONE_WAY_DOWNLOAD,
                                        SyncPolicy(), dir.path(), "", DatasetAccessInfo(), nullptr, false, nullptr,
                                        nullptr, err));
    EXPECT_EQ(SYNC_AGENT_DB_BAD_COLUMN_TYPE, err);
}

}  // namespace
