// The detail page of a photo, video or album.
#include "screens/QXPDetailViewController.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "imageio/ImageIO.h"
#include "photos/QXPPhotoHandler.h"
#include "screens/QXPSceneHandler.h"

// Shows what is known of one photo or album as labelled rows, or gives such facts as plain text.
// The constructor turns the target into rows_, a list of label and value strings, and the table
// methods, the measuring and the popover size read that list. Row heights come from getLabelHeight
// wherever they are needed, so cells, table and popover agree. The two text builders at the end
// take their object as an argument and leave rows_ alone. An empty name, an unset date or a zero
// size becomes the localized word for unknown; a photo's title is shown as it is.
void QXPScreensNibs_Register();

namespace {

// Photo types: library photo, library video, cloud photo, cloud video, Photrail item.
constexpr int32_t kLibraryPhoto = 1;
// This type and kLibraryPhoto are the two whose dimensions text gets a row in the table. The video
// types have no constant because no branch here tests for them.
constexpr int32_t kCloudPhoto = 3;
constexpr int32_t kPhotrailItem = 5;

std::string Unknown() { return QXLocalized("STRING_UNKNOWN"); }
std::string OrUnknown(const std::string& value) { return value.empty() ? Unknown() : value; }

// Unknown can come from either of two steps: the photo has no date, or the formatter returns no
// text for the date it has.
std::string DateText(const QXPPhoto& photo) {
    auto date = photo.dateTime();
    if (!date) return Unknown();
    auto text = QXPPhotoHandler::getFormatDateString(NSValueBox(*date));
    return text ? *text : Unknown();
}

// Zero is taken as a size nobody has found out, not as an empty file, so it is not formatted.
std::string SizeText(int64_t bytes) { return bytes == 0 ? Unknown() : QXPPhotoHandler::getFileSize(bytes); }

// A Photrail item's file on the device is the stream's low-resolution copy: its pixels and
// bytes are not the photo's. The copy keeps the photo's Exif, where a camera writes the
// size it took the picture at; that is the photo's resolution, and without it the
// resolution is not known.
std::string PhotrailResolution(const QXPPhoto& photo) {
    // No local file, no image source, no Exif dictionary or no usable dimensions: each of these
    // falls through to the single return at the end.
    if (auto url = photo.localURL()) {
        if (CGImageSourceRef source = CGImageSourceCreateWithURL(url->path())) {
            const NSDictionary properties = CGImageSourceCopyPropertiesAtIndex(source, 0);
            if (const NSDictionary* exif = properties.objectForKey(kCGImagePropertyExifDictionary).dictionary()) {
                const int width = exif->objectForKey(kCGImagePropertyExifPixelXDimension).intValue();
                const int height = exif->objectForKey(kCGImagePropertyExifPixelYDimension).intValue();
                // Half a pair, such as 4032 and 0, is refused as a whole; 4032 and 3024 give "4032
                // x 3024".
                if (width > 0 && height > 0) return NSString::stringWithFormat("%d x %d", width, height);
            }
        }
    }
    return Unknown();
}

// The size row's value: the photo's size in bytes; a Photrail item's file is its copy's,
// and the photo's own size is not known on the device.
std::string FileSizeText(const QXPPhoto& photo) {
    if (photo.type() == kPhotrailItem) return Unknown();
    return SizeText(static_cast<int64_t>(photo.fileSize()));
}

// The resolution row's value; nullopt: no such row. `everyType`: the dimensions text is
// shown for every type (the text form), not only for photos.
std::optional<std::string> Resolution(const QXPPhoto& photo, bool everyType) {
    // The photo's own dimensions text wins when there is one, and the file of a Photrail item is
    // opened just when that text is empty. A library video with the text "1920 x 1080" gives
    // nullopt for the table and the text itself when everyType is set.
    const std::string dimensions = photo.dimensions();
    const int32_t type = photo.type();
    if (!dimensions.empty()) {
        if (everyType || type == kLibraryPhoto || type == kCloudPhoto) return dimensions;
        return std::nullopt;
    }
    if (type == kPhotrailItem) return PhotrailResolution(photo);
    // Without dimensions the row stays and says unknown, for videos too.
    return Unknown();
}

}  // namespace

// The controller has to be owned by a shared_ptr: measuring a row and loading a cell call
// shared_from_this, which throws on an object without such an owner.
std::shared_ptr<QXPDetailViewController> QXPDetailViewController::initWithObject(std::shared_ptr<NSObject> object) {
    return std::make_shared<QXPDetailViewController>(std::move(object));
}

// The nibs are registered before any cell is loaded from one. getInformation can run this early
// because it only builds strings; the measuring, which needs shared_from_this, waits until the
// view loads.
QXPDetailViewController::QXPDetailViewController(std::shared_ptr<NSObject> object)
    : UIViewController("QXPDetailViewController"), target_(std::move(object)) {
    QXPScreensNibs_Register();
    setHidesBottomBarWhenPushed(true);
    getInformation();
}

// Takes a string key first and finished display text second: the label is localized here, the
// value is stored as given.
QXPDetailViewController::Row QXPDetailViewController::setStringFormat_value(const std::string& labelKey,
                                                                            const std::string& value) {
    return {NSLocalizedString(labelKey, ""), value};
}

// Clears first, so that a second call replaces the rows and does not double them. The order of the
// pushes is the order on screen. A target that is null, or neither photo nor album, leaves the
// list empty.
void QXPDetailViewController::getInformation() {
    rows_.clear();
    if (auto photo = std::dynamic_pointer_cast<QXPPhoto>(target_)) {
        rows_.push_back(setStringFormat_value("STRING_TITLE", photo->title()));
        rows_.push_back(setStringFormat_value("STRING_EVENT", OrUnknown(photo->albumName())));
        rows_.push_back(setStringFormat_value("STRING_FORMAT", OrUnknown(photo->fileFormat())));
        rows_.push_back(setStringFormat_value("STRING_DATE_TAKEN", DateText(*photo)));
        // A photo has six rows, or five when Resolution gives nullopt.
        if (auto resolution = Resolution(*photo, false))
            rows_.push_back(setStringFormat_value("STRING_RESOLUTION", *resolution));
        rows_.push_back(setStringFormat_value("STRING_FILE_SIZE", FileSizeText(*photo)));
    } else if (auto album = std::dynamic_pointer_cast<QXPAlbum>(target_)) {
        rows_.push_back(setStringFormat_value("STRING_EVENT", OrUnknown(album->albumName)));
        rows_.push_back(setStringFormat_value("STRING_PHOTO_NUMBER", NSString::stringWithFormat("%i", album->photoCount)));
        rows_.push_back(setStringFormat_value("STRING_VIDEO_NUMBER", NSString::stringWithFormat("%i", album->videoCount)));
        rows_.push_back(setStringFormat_value("STRING_FILE_SIZE", SizeText(album->itemTotalSize)));
    }
}

// An index outside the list gives nullopt, which a caller can tell from a row whose value is
// empty, such as a photo without a title. getLabelHeight treats the two alike.
std::optional<std::string> QXPDetailViewController::getSubtitle(int index) const {
    if (index < 0 || index >= static_cast<int>(rows_.size())) return std::nullopt;
    return rows_[static_cast<size_t>(index)].second;
}

// Measures on a spare cell loaded from the nib for this call, so the font, width and line breaking
// are those of the real row and no visible cell is disturbed. If the nib gives no cell or label,
// or the value is empty, the text counts as 0 high and the minimum below decides.
int QXPDetailViewController::getLabelHeight(int index) {
    const std::string value = getSubtitle(index).value_or("");
    CGFloat measured = 0;
    auto top = UINib::loadNibNamed_owner("QXPDetailCell", shared_from_this());
    auto cell = top.empty() ? nullptr : std::dynamic_pointer_cast<QXPDetailCell>(top.front());
    if (cell) {
        if (auto label = cell->subtitleLabel.lock()) {
            label->setText(value);
            label->sizeToFit();
            // The fitted label's width is the wrapping limit, while 9999 leaves the height
            // practically open.
            const CGFloat width = label->frame().size.width;
            if (!value.empty())
                measured = NSString_sizeWithFont_constrainedToSize_lineBreakMode(value, label->font(),
                                                                                 CGSizeMake(width, 9999.0),
                                                                                 label->lineBreakMode())
                               .height;
        }
    }
    // Adds 20 to the text height, cuts off the fraction and applies the minimum. Text 18 high
    // gives 38, which stays 38 on an iPad and becomes 50 on a phone; text 40.6 high gives 60 on
    // both.
    const int height = static_cast<int>(measured + 20);
    return std::max(height, QXPIsPad() ? 30 : 50);
}

// Sums the measured rows, each with its padding. An album's four rows at the iPad minimum of 30
// make 4 * (30 + 15) = 180, a photo's six make 6 * (30 + 10) = 240.
int QXPDetailViewController::getPadTotalHeight() {
    const bool album = std::dynamic_pointer_cast<QXPAlbum>(target_) != nullptr;
    const int padding = album ? 15 : 10;
    int total = 0;
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
        const int height = getLabelHeight(i);
        QXPAppLog("[self getLabelHeight:i]=%i", height);
        total += height + padding;
    }
    return total;
}

// The delegate is held weakly; once it is gone the tap does nothing.
void QXPDetailViewController::viewDetailDone(UIBarButtonItem*) {
    if (auto d = detailDelegate_.lock()) d->viewDetailDone();
}

void QXPDetailViewController::back() {
    if (auto navigation = navigationController()) navigation->popViewControllerAnimated(true);
}

void QXPDetailViewController::reviseBackButton() {
    auto image = UIImage::imageNamed("img_nav_back");
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    // The button is as large as its image, so a missing image leaves it with an empty frame.
    button->setFrame(image ? CGRectMake(0, 0, image->size().width, image->size().height) : CGRectZero);
    button->setImage_forState(image, UIControlStateNormal);
    button->addTarget_action_forControlEvents(std::static_pointer_cast<QXPDetailViewController>(self()),
                                              &QXPDetailViewController::back, UIControlEventTouchUpInside);
    navigationItem()->setLeftBarButtonItem(UIBarButtonItem::initWithCustomView(button));
}

void QXPDetailViewController::setupUI() {
    if (auto bar = navigationBar.lock())
        bar->setBackgroundImage_forBarMetrics(UIImage::imageNamed("iPad_dialog_titlebar_bg"), UIBarMetricsDefault);
}

void QXPDetailViewController::viewDidLoad() {
    if (QXPIsOSVersionAtLeast7()) setEdgesForExtendedLayout(0);
    QXPSceneHandler::setupNavigationBarWoodenStyle(navigationController());
    if (auto table = detialTableView.lock()) {
        auto me = std::static_pointer_cast<QXPDetailViewController>(self());
        // The aliasing constructor makes an interface pointer that shares the controller's
        // existing reference count. A fresh shared_ptr from the raw pointer would start a second
        // count and delete the controller twice.
        table->setDataSource(std::shared_ptr<UITableViewDataSource>(me, me.get()));
        table->setDelegate(std::shared_ptr<UITableViewDelegate>(me, me.get()));
    }
    // The iPad layout has its own bar and title item from the nib, so the title goes there as a
    // label; the phone uses the controller's navigationItem.
    if (QXPIsPad()) {
        view()->layer()->setCornerRadius(6.0);
        view()->layer()->setMasksToBounds(true);
        setupUI();
        auto title = std::make_shared<UILabel>(CGRectZero);
        title->setBackgroundColor(UIColor::clearColor());
        title->setTextColor(UIColor::whiteColor());
        title->setText(QXLocalized("STRING_DETAIL_INFORMATION"));
        title->setFont(UIFont::fontWithName_size("HelveticaNeue-Bold", 20));
        title->sizeToFit();
        if (auto item = navitaionItem.lock()) item->setTitleView(title);
        if (done) done->setTintColor(UIColor::blackColor());
    } else {
        navigationItem()->setTitle(QXLocalized("STRING_DETAIL_INFORMATION"));
        QXPSceneHandler::setupBackgroundImage_oritentation(view(),
                                                           UIApplication::sharedApplication().statusBarOrientation());
    }
    const bool album = std::dynamic_pointer_cast<QXPAlbum>(target_) != nullptr;
    const int least = album ? 200 : 250;
    // The popover follows the rows but keeps a least height: four minimal album rows come to 180
    // and get 200, six minimal photo rows come to 240 and get 250.
    setContentSizeForViewInPopover(CGSizeMake(600, std::max(getPadTotalHeight(), least)));
}

void QXPDetailViewController::viewWillAppear(bool) {
    if (auto navigation = navigationController()) navigation->setNavigationBarHidden_animated(false, false);
}

void QXPDetailViewController::viewDidUnload() {
    // rows_ holds copies of the texts, so dropping the target does not empty the list.
    target_.reset();
    detialTableView.reset();
    navigationBar.reset();
    navitaionItem.reset();
    done.reset();
}

void QXPDetailViewController::didRotateFromInterfaceOrientation(int) {
    // Asking isViewLoaded first matters, since calling view() on a UIKit controller would load the
    // view just to change its background.
    if (isViewLoaded())
        QXPSceneHandler::setupBackgroundImage_oritentation(view(), UIApplication::sharedApplication().statusBarOrientation());
}

bool QXPDetailViewController::shouldAutorotateToInterfaceOrientation(int) { return true; }

int QXPDetailViewController::tableView_numberOfRowsInSection(UITableView*, int) {
    return static_cast<int>(rows_.size());
}

// Tries a reused cell, then a new one from the nib, then a plain cell, so the table gets a cell
// even if the nib fails. A row outside the list returns the cell without new texts or frames.
UITableViewCellPtr QXPDetailViewController::tableView_cellForRowAtIndexPath(UITableView* table, NSIndexPath path) {
    std::shared_ptr<QXPDetailCell> cell;
    if (table) cell = std::dynamic_pointer_cast<QXPDetailCell>(table->dequeueReusableCellWithIdentifier("QXPDetailCell"));
    if (!cell) {
        for (auto& object : UINib::loadNibNamed_owner("QXPDetailCell", shared_from_this()))
            if ((cell = std::dynamic_pointer_cast<QXPDetailCell>(object))) break;
    }
    if (!cell) return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "QXPDetailCell");
    const int row = path.row;
    if (row >= 0 && row < static_cast<int>(rows_.size())) {
        // The same height that tableView_heightForRowAtIndexPath reports; both labels are
        // stretched to it and keep their origin and width.
        const int height = getLabelHeight(row);
        auto title = cell->titleLabel.lock();
        auto subtitle = cell->subtitleLabel.lock();
        if (title) {
            title->setText(rows_[static_cast<size_t>(row)].first);
            CGRect f = title->frame();
            title->setFrame(CGRectMake(f.origin.x, f.origin.y, f.size.width, height));
        }
        if (subtitle) {
            subtitle->setText(rows_[static_cast<size_t>(row)].second);
            CGRect f = subtitle->frame();
            subtitle->setFrame(CGRectMake(f.origin.x, f.origin.y, f.size.width, height));
        }
    }
    cell->setBackgroundColor(UIColor::clearColor());
    return cell;
}

CGFloat QXPDetailViewController::tableView_heightForRowAtIndexPath(UITableView*, NSIndexPath path) {
    return getLabelHeight(path.row);
}

// Builds one "label : value" line per fact, joined by line breaks with none at the end; a null
// photo gives an empty string. The album name stands under its own label after the date, not under
// the event label that the table uses.
std::string QXPDetailViewController::getPhotoDetailInformation(const QXPPhotoPtr& photo) {
    if (!photo) return "";
    auto line = [](const char* key, const std::string& value) { return QXLocalized(key) + " : " + value; };
    std::string text = line("STRING_TITLE", photo->title());
    text += "\n" + line("STRING_FORMAT", OrUnknown(photo->fileFormat()));
    text += "\n" + line("STRING_DATE_TAKEN", DateText(*photo));
    text += "\n" + line("STRING_ALBUM", OrUnknown(photo->albumName()));
    // With everyType set, Resolution has a value on every path; value_or just unwraps the
    // optional.
    text += "\n" + line("STRING_RESOLUTION", Resolution(*photo, true).value_or(Unknown()));
    text += "\n" + line("STRING_FILE_SIZE", FileSizeText(*photo));
    return text;
}

// The text form opens with the album name as its title, where the table shows it as the event.
// Counts are printed even when 0, while a total size of 0 reads as unknown.
std::string QXPDetailViewController::getAlbumDetailInformation(const QXPAlbumPtr& album) {
    if (!album) return "";
    auto line = [](const char* key, const std::string& value) { return QXLocalized(key) + " : " + value; };
    std::string text = line("STRING_TITLE", OrUnknown(album->albumName));
    text += "\n" + line("STRING_PHOTO_NUMBER", std::to_string(album->photoCount));
    text += "\n" + line("STRING_VIDEO_NUMBER", std::to_string(album->videoCount));
    text += "\n" + line("STRING_FILE_SIZE", SizeText(album->itemTotalSize));
    return text;
}
