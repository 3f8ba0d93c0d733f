// Quarter turns from the viewer against the daemon in process, the loopback cloud and the
// PC stand-in: a PC photo's left turn reaches the PC as a tag edit carrying the new code
// and the mirror keeps it; with the PC refusing the edit the record, the mirror's stored
// value and the shown image stay as they were. A library photo's four left turns are kept
// in the photo store (a SQLite file) as 0, 2, 1, 3, 0, and a second store over the same
// file reads them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/QXPAppStatus.h"
#include "imageio/ImageIO.h"
#include "pc_device.h"
#include "photos/QXPDatabaseManager.h"
#include "ui/QXAlertView.h"
#include "viewer_flow_fixture.h"

namespace {

class ViewerRotationFlowTest : public zqe_viewer_test::ViewerFlowTest {
protected:
    void SetUp() override {
        ViewerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        RunAsTheApp();
        // The mirror's edits go to the PC through this process's cloud manager, as the
        // app's go through its shared one.
        library_->setMediaServerCommands(QXPCloudPhotoManager2::mediaServerCommandsOf(manager_));
    }
    void TearDown() override {
        QXPSetRotationLookup(nullptr);
        QXAlertView::resetClassStateForTesting();
        QXPAppStatus::reset();
        ViewerFlowTest::TearDown();
    }
    // The PC's tag edits of `objectId` so far (PUT or POST of /mediafile/tag/.../<id>).
    std::vector<zqe_pc::HttpRequest> TagEdits(const std::string& objectId) const {
        std::vector<zqe_pc::HttpRequest> out;
        auto* self = const_cast<ViewerRotationFlowTest*>(this);
        for (const auto& r : self->app().Pc()->Requests()) {
            if (r.method != "PUT" && r.method != "POST") continue;
            if (r.target.find("/mediafile/tag/") == std::string::npos) continue;
            if (r.target.find(objectId) == std::string::npos && r.body.find(objectId) == std::string::npos) continue;
            out.push_back(r);
        }
        return out;
    }
    // The orientation the mirror stores for `objectId`, as a fresh read of its file gives it.
    std::optional<uint32_t> StoredOrientation(const std::string& objectId) const {
        auto all = library_->getAllPhotosIsOfflineOnly(false);
        if (!all) return std::nullopt;
        for (const auto& p : *all)
            if (p->objectID() == objectId && p->qxPhoto()) return p->qxPhoto()->orientation;
        return std::nullopt;
    }
    bool ShowsFullScreenPicture() const {
        auto page = viewer_->getCurrentPhotoView();
        return page && page->imageView()->image() && page->responseTouchEvent();
    }
    CGSize ShownSize() const {
        auto page = viewer_->getCurrentPhotoView();
        auto image = page ? page->imageView()->image() : nullptr;
        return image ? image->size() : CGSizeMake(-1, -1);
    }
};

TEST_F(ViewerRotationFlowTest, APcPhotosTurnReachesThePcAsATagEditAndARefusedOneChangesNothing) {
    auto source = Source(false);
    OpenViewer(source, 0);
    ASSERT_TRUE(RunUntil([&] { return ShowsFullScreenPicture(); })) << "the PC's picture did not arrive";
    auto photo = viewer_->getCurrentPhoto();
    ASSERT_TRUE(photo && photo->qxPhoto());
    const std::string id = photo->objectID();
    const uint32_t before = photo->qxPhoto()->orientation.value_or(1);
    ASSERT_EQ(before, 1u) << "the generated photos stand upright";
    ASSERT_EQ(StoredOrientation(id), std::optional<uint32_t>(1));
    const CGSize upright = ShownSize();
    ASSERT_GT(upright.width, upright.height);

    // Accepted: one tag edit of this object names the left turn's code (8), and the
    // record and the mirror keep it.
    viewer_->rotateLeft();
    EXPECT_EQ(ShownSize().width, upright.height) << "the shown image turns at once";
    ASSERT_TRUE(RunUntil([&] { return photo->qxPhoto()->orientation == 8u; })) << "the turn was not recorded";
    auto edits = TagEdits(id);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].method, "POST");
    EXPECT_NE(edits[0].body.find("\"objectid\":\"" + id + "\""), std::string::npos) << edits[0].body;
    EXPECT_NE(edits[0].body.find("\"orientation\":\"8\""), std::string::npos) << edits[0].body;
    EXPECT_EQ(StoredOrientation(id), std::optional<uint32_t>(8));
    EXPECT_EQ(photo->rotation(), 2);

    // Refused by the PC: the edit arrives and is answered 500; the shown image turns back,
    // and the record and the stored value stay at 8.
    app().Pc()->RefuseEdits({id});
    const CGSize turned = ShownSize();
    viewer_->rotateLeft();
    ASSERT_TRUE(RunUntil([&] { return TagEdits(id).size() == 2; })) << "the second edit did not reach the PC";
    EXPECT_NE(TagEdits(id)[1].body.find("\"orientation\":\"3\""), std::string::npos) << TagEdits(id)[1].body;
    ASSERT_TRUE(RunUntil([&] { return ShownSize().width == turned.width && ShownSize().height == turned.height; }))
        << "the shown image did not turn back";
    Harness().settle();
    EXPECT_EQ(photo->qxPhoto()->orientation, 8u);
    EXPECT_EQ(photo->rotation(), 2);
    EXPECT_EQ(StoredOrientation(id), std::optional<uint32_t>(8));
}

TEST_F(ViewerRotationFlowTest, FourLeftTurnsOfALibraryPhotoAreStoredAsZeroTwoOneThreeZero) {
    // The photo store reads the rotations, as the app wires it at start-up.
    auto store = store_;
    QXPSetRotationLookup([store](const QXPPhoto& p) { return store->getPhotoRotation(p); });
    const std::string file = files_.sub("library.png");
    ASSERT_TRUE(NSData_writeToFile_atomically(*ImageIO_EncodePNG(CGImageCreateFilled(64, 48, 0xff3366cc)), file, true));
    auto photo = std::make_shared<QXPPhoto>();
    photo->setType(QXPPhotoTypePhotrail);
    photo->setObjectID(file);
    photo->setTitle("library.png");
    photo->setLocalURL(NSURL::fileURLWithPath(file));
    auto list = std::make_shared<std::vector<QXPPhotoPtr>>(pcPhotos_);
    list->push_back(photo);
    auto source = QXPPhotoDataSource::init();
    source->setImages(list);
    OpenViewer(source, static_cast<int32_t>(list->size() - 1));
    ASSERT_EQ(viewer_->getCurrentPhoto(), photo);
    ASSERT_TRUE(RunUntil([&] { return viewer_->getCurrentPhotoView()->imageView()->image() != nullptr; }));
    ASSERT_EQ(photo->rotation(), 0);

    std::vector<int32_t> stored = {store_->getPhotoRotation(*photo)};
    for (int i = 0; i < 4; ++i) {
        viewer_->rotateLeft();
        Harness().settle();
        stored.push_back(store_->getPhotoRotation(*photo));
    }
    EXPECT_EQ(stored, (std::vector<int32_t>{0, 2, 1, 3, 0}));
    // A store opened anew over the same file reads the last one; the PC got no edit.
    auto again = QXPDatabaseManager::create();
    EXPECT_EQ(again->getPhotoRotation(*photo), 0);
    viewer_->rotateLeft();
    Harness().settle();
    EXPECT_EQ(QXPDatabaseManager::create()->getPhotoRotation(*photo), 2);
    EXPECT_TRUE(TagEdits(file).empty());
}

}  // namespace
