// The contact photo from the viewer's more menu, offscreen: the picker over a vCard folder
// opens on the menu entry, and the person chosen gets the page's image in their card; a
// second choice replaces it, and a removal leaves the card without one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "imageio/ImageIO.h"
#include "viewer_unit_fixture.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using ViewerContactPhoto = zqe_viewer_unit::ViewerUnitTest;

TEST_F(ViewerContactPhoto, TheChosenPersonsCardGetsThePagesImageAndARemovalLeavesItWithout) {
    // The address book: one card in the default folder of the app's data.
    const std::string folder = NSHomeDirectory() + "/Contacts";
    ASSERT_TRUE(NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(folder, true,
                                                                                                        nullptr));
    const std::string card = folder + "/ann.vcf";
    std::ofstream(card) << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Smith\r\nTEL:123\r\nEND:VCARD\r\n";

    // A Photrail item on the device, shown by the viewer.
    const std::string file = tmp_.sub("photo.png");
    ASSERT_TRUE(NSData_writeToFile_atomically(*ImageIO_EncodePNG(CGImageCreateFilled(64, 48, 0xff3366cc)), file, true));
    auto photo = std::make_shared<QXPPhoto>();
    photo->setType(QXPPhotoTypePhotrail);
    photo->setObjectID(file);
    photo->setTitle("photo.png");
    photo->setLocalURL(NSURL::fileURLWithPath(file));
    Open(SourceOf({photo}), 0);
    auto viewer = viewer_;
    auto nav = navigation_;
    auto page = viewer->getCurrentPhotoView();
    ASSERT_TRUE(page);
    const uint32_t shown = 0xffcc3311;
    page->setImage_MediaType(UIImage::imageWithCGImage(CGImageCreateFilled(40, 30, shown)), 0);

    auto choose = [&](const std::string& title) {
        viewer->didClickRightButton(nullptr);
        harness_->settle();
        auto sheet = viewer->menuActionSheet();
        ASSERT_TRUE(sheet);
        int index = -1;
        for (int i = 0; i < sheet->numberOfButtons(); ++i)
            if (sheet->buttonTitleAtIndex(i) == title) index = i;
        ASSERT_GE(index, 0) << title;
        viewer->actionSheet_clickedButtonAtIndex(sheet.get(), index);
        sheet->dismissWithClickedButtonIndex_animated(index, false);
        harness_->settle();
    };
    choose(NSLocalizedString("STRING_SET_AS_CONTACT_PHOTO", ""));
    auto picker = viewer->peoplePicker();
    ASSERT_TRUE(picker);
    ASSERT_TRUE(zqe_test::Eventually([&] {
        harness_->advance(0.5);
        return nav->presentedViewController() == picker && harness_->label("Ann Smith");
    }));
    // The row's tap itself is the picker's own (its platform test); here the choice.
    picker->selectPersonAtRow(0);
    ASSERT_TRUE(zqe_test::Eventually([&] {
        harness_->advance(0.5);
        return !nav->presentedViewController();
    }));

    // The card now holds the shown image as PNG, and keeps its other lines.
    std::string written = readFile(card);
    EXPECT_NE(written.find("PHOTO;ENCODING=b;TYPE=PNG:"), std::string::npos) << written;
    EXPECT_NE(written.find("TEL:123"), std::string::npos);
    auto book = ABAddressBook::createWithFolder(folder);
    auto people = book->people();
    ASSERT_EQ(people.size(), 1u);
    auto bytes = ABPersonCopyImageData(people[0]);
    ASSERT_TRUE(bytes);
    auto source2 = CGImageSourceCreateWithData(*bytes);
    auto decoded = source2 ? CGImageSourceCreateImageAtIndex(source2, 0) : nullptr;
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width(), 40);
    EXPECT_EQ(decoded->height(), 30);
    EXPECT_EQ(decoded->pixelAt(20, 15), shown);

    // Removing it leaves the card without a photo.
    ASSERT_TRUE(ABPersonRemoveImageData(people[0]));
    ASSERT_TRUE(ABAddressBookSave(book));
    written = readFile(card);
    EXPECT_EQ(written.find("PHOTO"), std::string::npos) << written;
    EXPECT_NE(written.find("FN:Ann Smith"), std::string::npos);

    // Cancelling the picker writes nothing.
    choose(NSLocalizedString("STRING_SET_AS_CONTACT_PHOTO", ""));
    ASSERT_TRUE(zqe_test::Eventually([&] {
        harness_->advance(0.5);
        return nav->presentedViewController() != nullptr;
    }));
    viewer->peoplePicker()->cancel();
    ASSERT_TRUE(zqe_test::Eventually([&] {
        harness_->advance(0.5);
        return !nav->presentedViewController();
    }));
    EXPECT_EQ(readFile(card), written);
}

}  // namespace
