// The reply parsers on reply texts.
#include <gtest/gtest.h>

#include "vcs_json.h"

namespace {

// Feeds literal reply texts through VCS_parseJson and hands the resulting tree to the reply
// parsers, checking both the return code and what is left in the output. Parse marks the running
// test as failed, without stopping it, when its text is not JSON, so its inputs are valid JSON of
// a possibly wrong shape. Broken text goes to VCS_parseJson directly. A null tree must give an
// error code.
VcsJson Parse(const std::string& text) {
    VcsJson j;
    EXPECT_TRUE(VCS_parseJson(text, j)) << text;
    return j;
}

TEST(VcsJson, FolderRootShapes) {
    VcsGetDirResponse r;
    VcsJson arr = Parse("[]");
    EXPECT_EQ(parseVcsGetDirResponse(&arr, r), VCS_ERR_NOT_OBJECT);
    VcsJson empty = Parse("{}");
    EXPECT_EQ(parseVcsGetDirResponse(&empty, r), VCS_ERR_EMPTY_OBJECT);
    EXPECT_EQ(parseVcsGetDirResponse(nullptr, r), VCS_ERR_NOT_OBJECT);
    // The string count and the negative version do not fail the parse, because fileList is a
    // proper array.
    VcsJson odd = Parse(R"({"numOfFiles":"7","currentDirVersion":-1,"fileList":[]})");
    EXPECT_EQ(parseVcsGetDirResponse(&odd, r), 0);
    EXPECT_EQ(r.numOfFiles, 0u);  // a string is not the number
    // A file list of another shape is no folder listing at all, never an empty one.
    for (const char* text : {R"({"numOfFiles":0,"fileList":{}})", R"({"numOfFiles":0,"fileList":"a.txt"})",
                             R"({"numOfFiles":0,"fileList":null})", R"({"numOfFiles":0,"fileList":3})"}) {
        VcsJson bad = Parse(text);
        EXPECT_EQ(parseVcsGetDirResponse(&bad, r), VCS_ERR_BAD_REPLY) << text;
    }
}

TEST(VcsJson, FileMetadataKeepsGoodRevisionsOnly) {
    // The entry "bad" is dropped without failing the reply, so revision 3 moves up to index 1. The
    // members extra and flag are ignored.
    VcsJson j = Parse(R"({"name":"n","compId":3,"numOfRevisions":3,"originDevice":4,
        "lastChangedNanoSecs":"18446744073709551615","createDateNanoSecs":"12x",
        "revisionList":[{"revision":1,"size":10},"bad",{"revision":3,"size":30,"noQXS":"true"}],
        "extra":[1,2],"flag":true})");
    VcsFileMetadataResponse r;
    ASSERT_EQ(parseVcsFileMetadataResponse(&j, r), 0);
    EXPECT_EQ(r.name, "n");
    EXPECT_EQ(r.compId, 3u);
    // This is 2^64 - 1, which a signed 64-bit or double conversion would spoil.
    EXPECT_EQ(r.lastChangedNanoSecs, 18446744073709551615ULL);
    // Leading digits count, so "12x" gives 12.
    EXPECT_EQ(r.createDateNanoSecs, 12u);
    ASSERT_EQ(r.revisionList.size(), 2u);
    EXPECT_EQ(r.revisionList[1].revision, 3u);
    EXPECT_FALSE(r.revisionList[1].noQXS);

    VcsJson empty = Parse("{}");
    VcsFileMetadataResponse e;
    // Unlike a folder listing, file metadata accepts an object with no members.
    EXPECT_EQ(parseVcsFileMetadataResponse(&empty, e), 0);
    VcsJson num = Parse("5");
    EXPECT_EQ(parseVcsFileMetadataResponse(&num, e), VCS_ERR_BAD_REPLY);
    EXPECT_EQ(parseVcsFileMetadataResponse(nullptr, e), VCS_ERR_BAD_REPLY);
}

TEST(VcsJson, AccessRecordHeaderShapes) {
    VcsAccessInfo a;
    VcsJson ok = Parse(R"({"accessUrl":"u","header":{"b":"2","a":"1","n":5},"locationName":"l"})");
    ASSERT_EQ(parseVcsAccessInfoResponse(&ok, a), 0);
    ASSERT_EQ(a.header.size(), 2u);  // reply order, strings only
    EXPECT_EQ(a.header[0].name, "b");
    EXPECT_EQ(a.header[1].value, "1");
    VcsAccessInfo b;
    VcsJson emptyHeader = Parse(R"({"accessUrl":"u","header":{}})");
    EXPECT_EQ(parseVcsAccessInfoResponse(&emptyHeader, b), VCS_ERR_EMPTY_OBJECT);
    // The address is stored even though the empty header makes the call return an error.
    EXPECT_EQ(b.accessUrl, "u");
    EXPECT_EQ(parseVcsAccessInfoResponse(nullptr, b), VCS_ERR_BAD_REPLY);
}

TEST(VcsJson, SmallRepliesAndLookups) {
    uint64_t v = 0;
    VcsJson j = Parse(R"({"currentVersion":12,"compId":"x"})");
    EXPECT_EQ(parseVcsGetDatasetInfo(&j, v), 0);
    EXPECT_EQ(v, 12u);
    uint64_t c = 0;
    // "x" has no leading digits, so the id becomes 0 and the call still succeeds.
    EXPECT_EQ(parseVcsGetCompId(&j, c), 0);
    EXPECT_EQ(c, 0u);
    int64_t n = 0;
    std::string s = "keep";
    EXPECT_EQ(JSON_getInt64(&j, "currentVersion", n), 0);
    EXPECT_EQ(n, 12);
    // A lookup of the wrong type fails and must leave the caller's string untouched.
    EXPECT_EQ(JSON_getString(&j, "currentVersion", s), -1);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(JSON_getString(nullptr, "x", s), -1);
}

TEST(VcsJson, NotJsonAndDeepNesting) {
    VcsJson j = 7;
    EXPECT_FALSE(VCS_parseJson("{\"a\":", j));
    // Unbounded recursion, one call per bracket, could exhaust the stack here; the parser has to
    // return false instead.
    EXPECT_FALSE(VCS_parseJson(std::string(100000, '['), j));
    // Neither failed parse may overwrite the earlier value.
    EXPECT_EQ(j, 7);
    EXPECT_TRUE(VCS_parseJson(std::string(500, '[') + std::string(500, ']'), j));
}

TEST(VcsJson, BodyForLogMasksSecrets) {
    // The ticket sits in an object inside an array, so masking has to reach below the top level.
    std::string masked = VCS_bodyForLog(R"({"accessUrl":"u","header":{"k":"SECRET"},"x":[{"serviceTicket":"T1"}]})");
    EXPECT_EQ(masked.find("SECRET"), std::string::npos);
    EXPECT_EQ(masked.find("T1"), std::string::npos);
    EXPECT_NE(masked.find("accessUrl"), std::string::npos);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(VCS_bodyForLog("sessionHandle=5 not json").rfind("<withheld", 0), 0u);
    EXPECT_EQ(VCS_bodyForLog("ERRCODE(1234)"), "ERRCODE(1234)");
}

}  // namespace
