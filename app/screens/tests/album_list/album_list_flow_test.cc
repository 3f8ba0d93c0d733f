// The album list against the daemon, the loopback cloud and the PC stand-in: the Events
// tab's rows read the PC's album names in the photo manager's order and stand 60 points
// apart with their labels and posters where the row cell puts them; each row's poster
// becomes the thumbnail the PC serves for the album's cover photo; the Photos tab always
// has its two rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "album_list_flow_fixture.h"
#include "pc_device.h"
#include "photos/QXPPhotoHandler.h"
#include "screens/QXPAlbumListCell.h"

namespace zqe_album_list_test {
namespace {

class PhoneAlbumListFlow : public AlbumListFlowTest {
protected:
    bool Tablet() const override { return false; }
    CGRect OnScreen(const UIViewPtr& view) { return view->convertRect_toView(view->bounds(), window_.get()); }
};

TEST_F(PhoneAlbumListFlow, TheEventsRowsReadThePcsAlbumsInOrderAtTheirFrames) {
    auto albums = ShowAlbumList(true);
    ASSERT_TRUE(albums && albums->displayAlbums());
    const std::vector<QXPAlbumPtr> order = photos_->getAlbums();
    ASSERT_EQ(order.size(), kPcAlbums.size());
    ASSERT_EQ(albums->displayAlbums()->size(), kPcAlbums.size());
    harness_->settle();

    Snapshot shot = harness_->snapshot();
    CGFloat previousY = -1;
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]->albumName);
        // The name on screen is the label of the row of that album, rows in the manager's order.
        auto label = harness_->label(order[i]->albumName);
        ASSERT_TRUE(label) << "no row reads " << order[i]->albumName;
        auto cell = std::dynamic_pointer_cast<QXPAlbumListCell>(albums->tableView()->cellForRowAtIndexPath({0, static_cast<int>(i)}));
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->albumName.lock(), label);
        const CGRect row = OnScreen(cell);
        EXPECT_EQ(row.size.height, 60);
        if (previousY >= 0) {
            EXPECT_EQ(row.origin.y - previousY, 60);
        }
        previousY = row.origin.y;
        // The name: x 90, 6 points down, ending 10 points before the download button.
        const CGRect name = OnScreen(label);
        const CGFloat downloadX = cell->cloudDownloadButton.lock()->frame().origin.x;
        EXPECT_EQ(name.origin.x - row.origin.x, 90);
        EXPECT_EQ(name.origin.y - row.origin.y, 6);
        EXPECT_EQ(name.size.width, downloadX - 100);
        EXPECT_EQ(cell->albumDescription.lock()->text(),
                  QXPPhotoHandler::getAlbumDescription_videos(order[i]->photoCount, order[i]->videoCount));
        // The poster stands in its frame (7, 5, 68 x 46) with an image (the placeholder
        // until the cover arrives), unlike the row's background.
        auto poster = cell->albumPosterImage.lock();
        const CGRect posterFrame = OnScreen(poster);
        EXPECT_EQ(posterFrame.origin.x - row.origin.x, 7);
        EXPECT_EQ(posterFrame.origin.y - row.origin.y, 5);
        EXPECT_TRUE(poster->image());
        const CGPoint centre = CGPointMake(CGRectGetMidX(posterFrame), CGRectGetMidY(posterFrame));
        const CGPoint background = CGPointMake(row.origin.x + 300, CGRectGetMidY(row));
        EXPECT_NE(shot.pixelAtPoint(centre), shot.pixelAtPoint(background));
    }
}

// The PC's own thumbnail of the mirror's photo whose thumbnail object id is `thumbnailId`
// (the file the PC stand-in publishes for it), decoded; null when none.
UIImagePtr PcThumbnail(zqe_pc::PcDevice& pc, const std::vector<QXPPhotoPtr>& photos, const std::string& thumbnailId,
                       QXPPhotoPtr* cover) {
    for (const auto& photo : photos) {
        if (QXPPhotoHandler::getThumbnailObjectId(photo->objectID()) != thumbnailId) continue;
        *cover = photo;
        const zqe_pc::Catalog catalog = pc.CurrentCatalog();
        const zqe_pc::MediaObject* object = catalog.Find(photo->objectID());
        if (!object || object->thumbnail.empty()) return nullptr;
        return UIImage::imageWithData(NSData{object->thumbnail});
    }
    return nullptr;
}

// Whether two images hold the same bitmap.
bool SameBitmap(const UIImagePtr& a, const UIImagePtr& b) {
    if (!a || !b || !a->CGImage() || !b->CGImage()) return false;
    const size_t w = CGImageGetWidth(a->CGImage()), h = CGImageGetHeight(a->CGImage());
    if (w != CGImageGetWidth(b->CGImage()) || h != CGImageGetHeight(b->CGImage())) return false;
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            if (a->CGImage()->pixelAt(static_cast<int>(x), static_cast<int>(y)) !=
                b->CGImage()->pixelAt(static_cast<int>(x), static_cast<int>(y)))
                return false;
    return true;
}

TEST_F(PhoneAlbumListFlow, EachEventsPosterIsThePcsThumbnailOfTheAlbumsCover) {
    auto albums = ShowAlbumList(true);
    ASSERT_TRUE(albums && albums->displayAlbums());
    const std::vector<QXPAlbumPtr> shown = *albums->displayAlbums();
    ASSERT_EQ(shown.size(), kPcAlbums.size());
    zqe_pc::PcDevice* pc = app().Pc();
    ASSERT_TRUE(pc);

    std::vector<UIImagePtr> covers;
    for (const auto& album : shown) {
        SCOPED_TRACE(album->albumName);
        QXPPhotoPtr cover;
        covers.push_back(PcThumbnail(*pc, pcPhotos_, album->albumThumbnailObjectId, &cover));
        ASSERT_TRUE(cover) << "no PC photo is the cover " << album->albumThumbnailObjectId;
        ASSERT_TRUE(covers.back()) << "the PC publishes no thumbnail of " << cover->objectID();
        EXPECT_EQ(cover->albumName(), album->albumName);
    }
    // The covers differ, so a poster of another album would not pass for this one's.
    for (size_t i = 0; i < covers.size(); ++i)
        for (size_t j = i + 1; j < covers.size(); ++j) EXPECT_FALSE(SameBitmap(covers[i], covers[j])) << i << " " << j;

    auto posterOf = [&](size_t row) -> UIImageViewPtr {
        auto cell = std::dynamic_pointer_cast<QXPAlbumListCell>(
            albums->tableView()->cellForRowAtIndexPath({0, static_cast<int>(row)}));
        return cell ? cell->albumPosterImage.lock() : nullptr;
    };
    // The covers come from the PC through the download engine, then reload their rows.
    ASSERT_TRUE(RunUntil([&] {
        for (size_t i = 0; i < shown.size(); ++i) {
            auto poster = posterOf(i);
            if (!poster || !SameBitmap(poster->image(), covers[i])) return false;
        }
        return true;
    })) << "the PC's covers did not reach the rows' posters";
    harness_->settle();

    // On screen each poster shows its cover as the poster view draws it (aspect fill,
    // clipped): the screen's pixels at named points of the poster against the cover drawn
    // alone in a view of the poster's size.
    Snapshot shot = harness_->snapshot();
    ASSERT_FALSE(shot.isNull());
    for (size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(shown[i]->albumName);
        auto poster = posterOf(i);
        ASSERT_TRUE(poster);
        auto alone = std::make_shared<UIImageView>(CGRectMake(0, 0, 68, 46));
        alone->setContentMode(poster->contentMode());
        alone->setClipsToBounds(true);
        alone->setImage(covers[i]);
        Snapshot reference = harness_->snapshotOfView(alone);
        ASSERT_FALSE(reference.isNull());
        const CGRect frame = poster->convertRect_toView(poster->bounds(), window_.get());
        struct Named {
            const char* name;
            CGPoint at;  // in the poster
        };
        for (const Named& n : std::vector<Named>{{"centre", {34.5, 23.5}},
                                                 {"upper left", {6.5, 5.5}},
                                                 {"upper right", {61.5, 5.5}},
                                                 {"lower left", {6.5, 40.5}},
                                                 {"lower right", {61.5, 40.5}}}) {
            SCOPED_TRACE(n.name);
            const CGPoint onScreen = CGPointMake(frame.origin.x + n.at.x, frame.origin.y + n.at.y);
            EXPECT_NEAR(shot.redAt(onScreen), reference.redAt(n.at), 4);
            EXPECT_NEAR(shot.greenAt(onScreen), reference.greenAt(n.at), 4);
            EXPECT_NEAR(shot.blueAt(onScreen), reference.blueAt(n.at), 4);
        }
    }
}

TEST_F(PhoneAlbumListFlow, ThePhotosTabAlwaysShowsTheCameraRollAndTheCloudLibrary) {
    auto albums = ShowAlbumList(false);
    ASSERT_TRUE(albums);
    ASSERT_TRUE(RunUntil([&] { return albums->refreshTimePhotos() > 0; })) << "the cloud library did not load";
    ASSERT_EQ(albums->tableView()->numberOfRowsInSection(0), 2);
    const auto& shown = *albums->displayAlbums();
    EXPECT_EQ(shown[0]->albumType, QXPAlbumTypeALAssetsAll);
    EXPECT_EQ(shown[1]->albumType, QXPAlbumTypePhotoLibrary);
    EXPECT_GE(shown[1]->itemCount, kPcAlbumPhotoCount);
    EXPECT_TRUE(harness_->label(shown[0]->albumName));
    EXPECT_TRUE(harness_->label(shown[1]->albumName));
}

}  // namespace
}  // namespace zqe_album_list_test
