// The manager's media reads and Photrail operations over a scripted port: what the real
// daemon and PC cannot be made to answer (an album without a track count, failing
// queries) and the exact query each read sends.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cloud/QXCCDManager.h"
#include "cloud/QXPhotrail.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "net/Reachability.h"
#include "scripted_port.h"
#include "test_support.h"

namespace {

// Tests QXCCDManager by choosing what its port answers. A test sets onQuery on the ScriptedPort,
// usually with an answer that objectsFromText parses from protobuf text, then calls a read and
// checks both the records it gave and the requests the port kept. The fixture makes a new port and
// manager for each test, with home and temporary directories inside tmp_. The hook has to be in
// place before the read that should meet it, and it stays set until a test replaces it.
ccd::MCAQueryMetadataObjectsOutput objectsFromText(const std::string& text) {
    ccd::MCAQueryMetadataObjectsOutput out;
    google::protobuf::TextFormat::Parser parser;
    // Lets the text leave out required fields, so a test spells out just the fields it is about.
    parser.AllowPartialMessage(true);
    // ASSERT_TRUE needs a void function, so a parse failure is only noted here and the test goes
    // on with whatever was parsed.
    EXPECT_TRUE(parser.ParseFromString(text, &out)) << text;
    return out;
}

class MediaManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directories and the defaults are set up before the manager is created, so nothing it
        // reads at creation comes from an earlier test.
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        Reachability_UseScriptedFeed(true);
        manager_ = QXCCDManager::create(port_);
        // No daemon is started here. The song reads work with just this media server, and its id
        // is what they must send as cloud_device_id; the video reads need more, which their own
        // test sets up.
        auto server = std::make_shared<QXDevice>();
        server->deviceId = 4242;
        manager_->setMediaServer(server);
    }
    void TearDown() override {
        // The fixture lets go of the manager first, while the directories and the scripted feed it
        // was created under are still in place.
        manager_.reset();
        Reachability_UseScriptedFeed(false);
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    // The metadata queries sent so far, oldest first; empty when a read was refused before it
    // reached the port.
    std::vector<std::shared_ptr<ccd::MCAQueryMetadataObjectsInput>> queries() {
        return port_->all<ccd::MCAQueryMetadataObjectsInput>("MCAQueryMetadataObjects");
    }

    zqe_test::TempDir tmp_{"media_manager"};
    std::shared_ptr<ScriptedPort> port_ = std::make_shared<ScriptedPort>();
    std::shared_ptr<QXCCDManager> manager_;
};

// Tracks are matched to albums by collection_id. Of the four tracks, "z" has no album and "c"
// belongs to an album without a track count, so both are dropped. "a" takes its album's a.jpg over
// its own own-a.jpg, and "b" keeps own-b.jpg because album B has no thumbnail.
TEST_F(MediaManagerTest, SongsTakeTheirAlbumsThumbnailAndTracksOfMissingAlbumsAreDropped) {
    port_->onQuery = [](const ccd::MCAQueryMetadataObjectsInput& in, ccd::MCAQueryMetadataObjectsOutput& out) {
        // One hook serves both queries of readSongs: filter 2 asks for the albums, the other one
        // for the tracks.
        if (in.filter_field() == 2) {
            out = objectsFromText(R"(
              content_objects { collection_id: "ca" thumbnail_url: "http://127.0.0.1:9/a.jpg" cdo { object_id: "A" music_album { album_name: "A" album_trackcount: 1 } } }
              content_objects { collection_id: "cb" cdo { object_id: "B" music_album { album_name: "B" album_trackcount: 1 } } }
              content_objects { collection_id: "cc" thumbnail_url: "http://127.0.0.1:9/c.jpg" cdo { object_id: "C" music_album { album_name: "C" } } })");
        } else {
            out = objectsFromText(R"(
              content_objects { collection_id: "cz" cdo { object_id: "z" music_track { title: "no album" album_name: "Z" } } }
              content_objects { collection_id: "ca" thumbnail_url: "http://127.0.0.1:9/own-a.jpg" cdo { object_id: "a" music_track { title: "of A" album_name: "A" } } }
              content_objects { collection_id: "cc" cdo { object_id: "c" music_track { title: "of C, counted nowhere" album_name: "C" } } }
              content_objects { collection_id: "cb" thumbnail_url: "http://127.0.0.1:9/own-b.jpg" cdo { object_id: "b" music_track { title: "of B" album_name: "B" } } })");
        }
        return 0;
    };
    // The list starts with two records to show that readSongs appends: the same pointers must stay
    // in front, and 2 + 2 kept tracks make 4.
    std::vector<QXMediaRecordPtr> list{std::make_shared<QXMusic>(), std::make_shared<QXVideo>()};
    const QXMediaRecordPtr first = list[0], second = list[1];
    ASSERT_EQ(manager_->readSongs(&list), 0);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], first);
    EXPECT_EQ(list[1], second);
    auto a = std::dynamic_pointer_cast<QXMusic>(list[2]);
    auto b = std::dynamic_pointer_cast<QXMusic>(list[3]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, "a");
    EXPECT_EQ(a->thumbnailUrl->absoluteString(), "http://127.0.0.1:9/a.jpg");
    EXPECT_EQ(b->id, "b");
    EXPECT_EQ(b->thumbnailUrl->absoluteString(), "http://127.0.0.1:9/own-b.jpg") << "album B has no thumbnail";

    // The albums have to be asked for first, as they decide which tracks are kept. The sort field
    // must be unset, not just empty.
    const auto sent = queries();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->filter_field(), 2);
    EXPECT_EQ(sent[1]->filter_field(), 1);
    for (const auto& q : sent) {
        EXPECT_EQ(q->cloud_device_id(), 4242u);
        EXPECT_EQ(q->search_field(), "");
        EXPECT_FALSE(q->has_sort_field());
    }
}

TEST_F(MediaManagerTest, SongsLeaveTheListAloneWhenAQueryFailsOrNoAlbumExists) {
    struct Row {
        int albumsRc, tracksRc;
        bool albums;
        int want;
    };
    // In turn: the album query fails, the track query fails, and both succeed but there is no
    // album. The first two hand back the failing query's own code; the last is a success that adds
    // nothing.
    for (const Row& row : {Row{-9999, 0, true, -9999}, Row{0, -14201, true, -14201}, Row{0, 0, false, 0}}) {
        // The row is captured by value because the port keeps the hook after this pass of the loop
        // has ended.
        port_->onQuery = [row](const ccd::MCAQueryMetadataObjectsInput& in, ccd::MCAQueryMetadataObjectsOutput& out) {
            if (in.filter_field() == 2) {
                if (row.albums)
                    out = objectsFromText(
                        R"(content_objects { collection_id: "ca" cdo { music_album { album_trackcount: 1 } } })");
                return row.albumsRc;
            }
            // The track is filled in even when tracksRc is an error, so the second row also shows
            // that the content of a failed answer is not used.
            out = objectsFromText(R"(content_objects { collection_id: "ca" cdo { music_track { title: "t" } } })");
            return row.tracksRc;
        };
        std::vector<QXMediaRecordPtr> list{std::make_shared<QXMusic>()};
        EXPECT_EQ(manager_->readSongs(&list), row.want);
        EXPECT_EQ(list.size(), 1u);
    }
    // Empties the record of calls, so that the check below proves a null list is refused before
    // any query is sent.
    port_->clear();
    EXPECT_EQ(manager_->readSongs(nullptr), QX_ERROR_REQUIRED_MISSING);
    EXPECT_TRUE(queries().empty());
}

TEST_F(MediaManagerTest, VideoReadsNeedTheDaemonAndTheSetupAndPassTheirConditionOn) {
    // The one record in the list shows that a refused read leaves it as it was, while a successful
    // one replaces it.
    std::vector<QXMediaRecordPtr> list{std::make_shared<QXVideo>()};
    EXPECT_EQ(manager_->readVideos(&list), QX_ERROR_CCD_NOT_STARTED);
    EXPECT_EQ(manager_->readVideoAlbums(&list), QX_ERROR_CCD_NOT_STARTED);
    // With the daemon started the refusal changes to the incomplete setup, so the two conditions
    // are told apart by their codes.
    ASSERT_EQ(manager_->startCCD(), 0);
    EXPECT_EQ(manager_->readVideos(&list), QX_ERROR_CCD_SETUP_INCOMPLETE);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(queries().empty());

    manager_->setIsCCDSetupComplete(true);
    // Both video reads get this same answer; for the albums only the query is checked.
    port_->onQuery = [](const ccd::MCAQueryMetadataObjectsInput&, ccd::MCAQueryMetadataObjectsOutput& out) {
        out = objectsFromText(R"(content_objects { cdo { object_id: "v1" video_item { title: "T" } } })");
        return 0;
    };
    const std::string condition = "title LIKE '%a%'", field = "title";
    EXPECT_EQ(manager_->readVideos_WithSQLCondition_sortByField(&list, &condition, &field), 0);
    ASSERT_EQ(list.size(), 1u) << "replaced by the answer";
    EXPECT_EQ(list[0]->id, "v1");
    EXPECT_EQ(manager_->readVideoAlbums(&list), 0);
    const auto sent = queries();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]->filter_field(), 7);
    EXPECT_EQ(sent[0]->search_field(), condition);
    EXPECT_EQ(sent[0]->sort_field(), field);
    EXPECT_EQ(sent[1]->filter_field(), 8);
    EXPECT_EQ(sent[1]->search_field(), "");
    EXPECT_FALSE(sent[1]->has_sort_field());
    manager_->stopCCD();
}

TEST_F(MediaManagerTest, PhotoAddressesCarryTheQueryAsGiven) {
    struct Row {
        std::string url, format;
        int width, height;
        std::string want;
    };
    // The keys come in the order fmt, height, width, and the format keeps its letter case: "JPG"
    // stays "JPG".
    const std::vector<Row> rows = {
        {"http://127.0.0.1:5/minidms/p/1.jpg", "jpg", 480, 320, "http://127.0.0.1:5/minidms/p/1.jpg?fmt=jpg&height=320&width=480"},
        {"http://127.0.0.1:5/p?id=7", "JPG", 256, 256, "http://127.0.0.1:5/p?id=7?fmt=JPG&height=256&width=256"},
    };
    for (const Row& row : rows) {
        const auto got = manager_->readPhotoURL_withFormat_width_height(*NSURL::URLWithString(row.url), row.format,
                                                                         row.width, row.height);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->absoluteString(), row.want);
    }
}

TEST_F(MediaManagerTest, PhotrailSwitchWaitsForTheSetupAndRefreshPostsThreeKeys) {
    // Before the setup is complete the switch is only remembered: the call succeeds, but no
    // UpdateSyncSettings goes out.
    EXPECT_EQ(manager_->setPhotrailEnabled(true), 0);
    EXPECT_TRUE(manager_->isPhotrailEnabled());
    EXPECT_TRUE(port_->all<ccd::UpdateSyncSettingsInput>("UpdateSyncSettings").empty());
    manager_->setIsCCDSetupComplete(true);
    manager_->setServiceType(QXServiceTypeMusic);
    // The new state is kept even though the call reports an error, so the return value does not
    // tell whether the switch moved.
    EXPECT_EQ(manager_->setPhotrailEnabled(false), QX_ERROR_REQUIRED_MISSING) << "the bridge's refusal";
    EXPECT_FALSE(manager_->isPhotrailEnabled());

    // The largest 64-bit value would not survive a trip through a signed integer or a double, so
    // it shows that the id is carried unsigned.
    manager_->ccdiCommander()->setPhotrailDatasetId(18446744073709551615ull);
    std::vector<NSDictionary> posted;
    // The observer writes to a local vector, so it is removed before the assertions that can leave
    // the test early. The post must therefore arrive before refreshPhotrail returns.
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this, [&](const NSNotification& n) { posted.push_back(n.userInfo()); }, QXNotificationVistelRefreshComplete,
        nullptr);
    const double before = NSDate::date().timeIntervalSince1970();
    EXPECT_EQ(manager_->refreshPhotrail(), 0);
    NSNotificationCenter::defaultCenter().removeObserver(this);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].allKeys(), (std::vector<std::string>{"datasetId", "datasetType", "RefreshTime"}));
    EXPECT_EQ(posted[0]["datasetId"].unsignedLongLongValue(), 18446744073709551615ull);
    EXPECT_EQ(posted[0]["datasetType"].intValue(), 2);
    EXPECT_EQ(posted[0]["RefreshTime"].kind(), NSValueBox::Kind::real);
    EXPECT_GE(posted[0]["RefreshTime"].doubleValue(), before);
}

TEST_F(MediaManagerTest, PhotrailReadAndDeleteWorkInTheAppsDownloadFolder) {
    const std::string down = manager_->ccdiCommander()->getPhotrailDownloadPath();
    ASSERT_EQ(down, QXFilePathManager::getDocumentDirectory() + "/CR_DOWN");
    // mkdir makes a single level, so this also requires CR_DOWN to exist by now.
    ASSERT_EQ(::mkdir((down + "/d1").c_str(), 0700), 0);
    ASSERT_TRUE(zqe_test::WriteFile(down + "/d1/20130102_030405.png", "x"));
    // A file directly in the download folder is not listed, which is why one photo is expected and
    // not two.
    ASSERT_TRUE(zqe_test::WriteFile(down + "/flat.jpg", "x"));
    std::vector<QXMediaRecordPtr> list;
    bool whole = false;
    EXPECT_EQ(manager_->readPhotrailPhotos(&list, &whole), 0);
    EXPECT_TRUE(whole) << "the folder and its device folder were listed";
    ASSERT_EQ(list.size(), 1u);
    auto photo = std::dynamic_pointer_cast<QXPhoto>(list[0]);
    ASSERT_TRUE(photo);
    // The content "x" is no picture, so the date comes from the name: 20130102_030405 gives
    // 20130102030405.
    EXPECT_EQ(photo->dateTime, 20130102030405u);

    // A media-server album named "Photrail" whose address is a file of the app elsewhere.
    const std::string elsewhere = QXFilePathManager::getDocumentDirectory() + "/keep.db";
    ASSERT_TRUE(zqe_test::WriteFile(elsewhere, "data"));
    // The album name alone must not be enough to delete: the address lies outside CR_DOWN, so the
    // call is refused and the file keeps its content.
    auto foreign = std::make_shared<QXPhoto>();
    foreign->albumName = "Photrail";
    foreign->url = elsewhere;
    foreign->thumbnailUrl = elsewhere;
    EXPECT_EQ(manager_->deletePhotrailItem(foreign), QX_ERROR_REQUIRED_MISSING);
    EXPECT_EQ(zqe_test::ReadFile(elsewhere), "data");
    EXPECT_EQ(manager_->deletePhotrailItem(photo), 0);
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(down + "/d1/20130102_030405.png"));
}

}  // namespace
