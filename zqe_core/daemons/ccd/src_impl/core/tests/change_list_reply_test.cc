// The reader of a change-list page that both sync-down engines act on: the versions must
// be unsigned numbers (a negative one refuses the page), broken entries are passed over
// and the others come out in page order.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "change_list_reply.hpp"

namespace {

TEST(ChangeListReply, RefusesAPageWithoutUsableVersionsOrList) {
    const char* const kRefused[] = {
        "",
        "not json",
        "[]",
        R"({"changeList":[]})",
        R"({"currentVersion":"9","changeList":[]})",
        R"({"currentVersion":-1,"changeList":[]})",
        R"({"currentVersion":1.5,"changeList":[]})",
        R"({"currentVersion":9})",
        R"({"currentVersion":9,"changeList":{}})",
        R"({"currentVersion":9,"nextVersion":-4,"changeList":[]})",
        R"({"currentVersion":9,"nextVersion":"4","changeList":[]})",
    };
    for (const char* body : kRefused) {
        ChangeListPage page;
        page.changes.push_back({"left over", 1});
        EXPECT_EQ(ChangeList_ParsePage(body, page), -1) << body;
        EXPECT_TRUE(page.changes.empty()) << body;
    }
}

TEST(ChangeListReply, TakesVersionsAndTheUsableFilesInOrder) {
    ChangeListPage page;
    ASSERT_EQ(ChangeList_ParsePage(R"({"currentVersion":18446744073709551615,"changeList":[]})", page), 0);
    EXPECT_EQ(page.currentVersion, 18446744073709551615ull);
    EXPECT_EQ(page.nextVersion, page.currentVersion);  // none given

    const std::string body = R"({"currentVersion":9,"nextVersion":4,"changeList":[
        {"name":"photos/a.jpg","compId":5,"type":"file","isDeleted":false},
        {"name":"gone.jpg","compId":6,"type":"file","isDeleted":true},
        {"name":"folder","compId":7,"type":"dir","isDeleted":false},
        {"name":"noflag.jpg","compId":8,"type":"file"},
        {"name":"badflag.jpg","compId":8,"type":"file","isDeleted":"no"},
        {"name":"notype.jpg","compId":8,"isDeleted":false},
        {"name":7,"compId":8,"type":"file","isDeleted":false},
        {"name":"negative.jpg","compId":-8,"type":"file","isDeleted":false},
        {"name":"text.jpg","compId":"8","type":"file","isDeleted":false},
        {"name":"nocomp.jpg","type":"file","isDeleted":false},
        "not an object",
        {"name":"zero.jpg","compId":0,"type":"file","isDeleted":false},
        {"name":"../b.jpg","compId":18446744073709551615,"type":"file","isDeleted":false}]})";
    ASSERT_EQ(ChangeList_ParsePage(body, page), 0);
    EXPECT_EQ(page.currentVersion, 9u);
    EXPECT_EQ(page.nextVersion, 4u);
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const ChangeListPage::Change& c : page.changes) got.emplace_back(c.name, c.compId);
    // Names are the caller's to check; component id 0 is the caller's to skip.
    const std::vector<std::pair<std::string, uint64_t>> want = {
        {"photos/a.jpg", 5}, {"zero.jpg", 0}, {"../b.jpg", 18446744073709551615ull}};
    EXPECT_EQ(got, want);
}

}  // namespace
