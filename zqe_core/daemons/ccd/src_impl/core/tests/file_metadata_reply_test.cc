// The reader of a file's metadata that both sync-down engines fetch by: the latest
// revision of the list, or a refusal of the whole list when any element is broken.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "file_metadata_reply.hpp"

namespace {

TEST(FileMetadataReply, TakesTheLargestRevisionOrRefusesTheWholeList) {
    struct Case {
        const char* body;
        int rv;
        uint64_t revision;  // when taken
        uint64_t updateDevice;
    } cases[] = {
        {R"({"revisionList":[]})", 0, 0, 0},
        {R"({"revisionList":[{"revision":3,"updateDevice":8},{"revision":9,"updateDevice":4},)"
         R"({"revision":5,"updateDevice":6}]})",
         0, 9, 4},
        {R"({"revisionList":[{"revision":18446744073709551615,"updateDevice":1}]})", 0, 18446744073709551615ull, 1},
        // One broken element refuses the list, wherever it stands: a smaller revision of
        // the others would be fetched as the latest.
        {R"({"revisionList":[{"revision":3,"updateDevice":1},{"revision":"9","updateDevice":1}]})", 1, 0, 0},
        {R"({"revisionList":[{"revision":-9,"updateDevice":1},{"revision":3,"updateDevice":1}]})", 1, 0, 0},
        {R"({"revisionList":[{"revision":3,"updateDevice":1},{"revision":9.5,"updateDevice":1}]})", 1, 0, 0},
        {R"({"revisionList":[{"revision":3,"updateDevice":1},{"updateDevice":1}]})", 1, 0, 0},
        {R"({"revisionList":[{"revision":3,"updateDevice":1},{"revision":9}]})", 1, 0, 0},
        {R"({"revisionList":[{"revision":3,"updateDevice":"1"}]})", 1, 0, 0},
        {R"({"revisionList":[{"revision":3,"updateDevice":1},7]})", 1, 0, 0},
        // No usable list at all.
        {"", 1, 0, 0},
        {"not json", 1, 0, 0},
        {"[]", 1, 0, 0},
        {R"({"compId":5})", 1, 0, 0},
        {R"({"revisionList":{"revision":3,"updateDevice":1}})", 1, 0, 0},
    };
    for (const Case& c : cases) {
        uint64_t revision = 77, updateDevice = 77;
        ASSERT_EQ(FileMetadata_LatestRevision(c.body, revision, updateDevice), c.rv) << c.body;
        if (c.rv != 0) continue;  // a refused list's values are not to be used
        EXPECT_EQ(revision, c.revision) << c.body;
        EXPECT_EQ(updateDevice, c.updateDevice) << c.body;
    }
}

}  // namespace
