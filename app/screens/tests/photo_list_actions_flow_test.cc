// The photo list's actions against the daemon, the loopback cloud and the PC stand-in:
// deleting from all devices while the PC refuses one of the photos.
#include <gtest/gtest.h>

#include "foundation/NSBundle.h"
#include "pc_device.h"
#include "photo_list_flow_fixture.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "ui/QXToast.h"

namespace zqe_photo_list_test {
namespace {

std::string L(const char* key) { return NSLocalizedString(key, ""); }

// The text of the toast over `view`, or empty.
std::string ToastText(const UIViewPtr& view) {
    if (!view) return "";
    for (const auto& sub : view->subviews())
        if (auto toast = std::dynamic_pointer_cast<QXToast>(sub))
            if (toast->notificationText) return toast->notificationText->text();
    return "";
}

class PhotoListActionsFlow : public PhotoListFlowTest {};

TEST_F(PhotoListActionsFlow, DeletingThreeWithOneRefusedByThePcShowsTheProblemAlertThenAToastOfTwo) {
    auto list = ShowLibraryList();
    ASSERT_TRUE(list);
    ASSERT_GE(pcPhotos_.size(), 3u);
    const QXPPhotoPtr first = pcPhotos_[0], second = pcPhotos_[1], third = pcPhotos_[2];
    app().Pc()->RefuseEdits({second->objectID()});
    // The second photo was selected last: the deletion goes in selection order and stops
    // at the refusal, after the other two.
    list->selectedPhotos() = {first, third, second};
    list->deleteFromAllDevices();
    EXPECT_TRUE(list->isDeleteMode());
    std::vector<std::string> order;  // what came on screen, in order
    ASSERT_TRUE(RunUntil([&] {
        auto alert = QXAlertView::currentAlertView();
        if (alert && alert->isVisible() && alert->title() == L("STRING_ERROR_MESSAGE_PROBLEM_WHEN_DELETE") &&
            (order.empty() || order.back() != "problem"))
            order.push_back("problem");
        if (!ToastText(list->view()).empty() && (order.empty() || order.back() != "toast")) order.push_back("toast");
        return order.size() >= 2;
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"problem", "toast"}));
    EXPECT_EQ(ToastText(list->view()), "2 items deleted");
    EXPECT_FALSE(list->isDeleteMode());
    EXPECT_EQ(QXPLoadingActivityAlert::progressAlert(), nullptr);
    // The PC was asked for all three and refused only the one.
    int refused = 0, asked = 0;
    for (const auto& r : app().Pc()->Requests())
        if (r.path.rfind("/mediafile/tag/", 0) == 0 && r.method != "GET") {
            ++asked;
            if (r.body.find(second->objectID()) != std::string::npos) ++refused;
        }
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(refused, 1);
    app().Pc()->RefuseEdits({});
}

}  // namespace
}  // namespace zqe_photo_list_test
