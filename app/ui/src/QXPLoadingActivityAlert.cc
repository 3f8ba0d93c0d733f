// The progress alert and the full-view loading indicator.
#include "ui/QXPLoadingActivityAlert.h"
#include "base/QXPAppStatus.h"

#include <cmath>
#include <cstdio>

#include "base/QXPAppLog.h"
#include "foundation/NSBundle.h"
#include "foundation/UIDevice.h"
#include "uikit/UIApplication.h"

namespace {

// One set of these serves the whole program, so the functions below act on whichever alert was
// stored last. The delegate is held here because alerts take theirs as a weak pointer, and it
// would otherwise die as soon as showLoadingAlert returned.
struct LoadingState {
    QXAlertViewPtr alert;
    std::shared_ptr<UIActivityIndicatorView> spinner;
    std::shared_ptr<QXPLoadingAlertDelegate> loadingDelegate;
    UIViewPtr fullView;
};

LoadingState& loadingState() {
    static LoadingState s;
    return s;
}

// The centre of the spinner of the alerts with a short message.
CGPoint shortAlertSpinnerCentre() {
    if (QXPIsPad()) return CGPointMake(143, 85);
    // Rounded down to whole points: a width of 320 gives 145, and 375 gives 172 rather than 172.5.
    return CGPointMake(std::floor(UIScreen::mainScreen()->bounds().size.width / 2 - 15), 85);
}

// Also stores the spinner in the shared state, so that setProgress_andTotalSize can move it later.
// The alert must not be null.
void addSpinner(const QXAlertViewPtr& alert, CGPoint centre) {
    auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhiteLarge);
    spinner->setCenter(centre);
    spinner->startAnimating();
    loadingState().spinner = spinner;
    alert->addSubview(spinner);
}

// The format must hold exactly two conversions for doubles. Text beyond 127 characters is cut off.
std::string format2(const char* format, double a, double b) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

// Pads a text with line feeds to seven lines, leaving room for the spinner below it.
std::string padToSevenLines(std::string line) {
    // Counts line feeds plus one, so "1 / 5" is one line and gets six feeds added. Text that
    // already has seven lines or more comes back unchanged.
    auto lines = [](const std::string& s) {
        size_t n = 1;
        for (char c : s) n += c == '\n';
        return n;
    };
    while (lines(line) < 7) line += '\n';
    return line;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    // The search goes on after the inserted text, so a replacement that contains the placeholder
    // is not replaced again. The placeholder must not be empty, or the loop would never end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The full-view indicator's layout: a dimmed cover with a large spinner at its centre.
void registerIndicatorNib() {
    if (UINib::hasNib("QXPLoadingActivityAlert")) return;
    UINib::registerNib("QXPLoadingActivityAlert", [](const std::shared_ptr<NSObject>&) {
        auto cover = std::make_shared<UIView>(CGRectMake(0, 0, 320, 480));
        cover->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        cover->setBackgroundColor(UIColor::colorWithWhite_alpha(0, 0.5));
        cover->setOpaque(false);
        auto spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhiteLarge);
        // The centre of the 320 by 480 design size. With all four margins flexible, the spinner
        // stays in the middle when the cover takes the real screen size.
        spinner->setCenter(CGPointMake(160, 240));
        spinner->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin |
                                     UIViewAutoresizingFlexibleTopMargin | UIViewAutoresizingFlexibleBottomMargin);
        spinner->startAnimating();
        cover->addSubview(spinner);
        return std::vector<UIViewPtr>{cover};
    });
}

}  // namespace

void QXPLoadingAlertDelegate::willPresentAlertView(QXAlertView* alert) {
    auto current = loadingState().alert;
    // An alert that has been replaced or dismissed in the meantime gets no spinner, since only the
    // stored one matches.
    if (!alert || current.get() != alert) return;
    addSpinner(current, shortAlertSpinnerCentre());
}

QXAlertViewPtr QXPLoadingActivityAlert::progressAlert() { return loadingState().alert; }
std::shared_ptr<UIActivityIndicatorView> QXPLoadingActivityAlert::spinner() { return loadingState().spinner; }
UIViewPtr QXPLoadingActivityAlert::fullViewIndicator() { return loadingState().fullView; }

void QXPLoadingActivityAlert::setDelegateAndText_setTitle_totalSize(std::weak_ptr<QXAlertViewDelegate> delegate,
                                                                    std::optional<std::string> title,
                                                                    double totalSize) {
    // Takes down any earlier alert or cover before the new alert is stored.
    dismiss();
    // Six line feeds make seven lines, the same number padToSevenLines keeps, so later progress
    // texts fit the room set aside here.
    auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        std::move(title), std::string(6, '\n'), std::move(delegate), NSLocalizedString("STRING_CANCEL", ""), {});
    // Stored before the text is set, because setTextForSize_andTotalSize writes to the stored
    // alert and does nothing without one.
    loadingState().alert = alert;
    setTextForSize_andTotalSize(0, totalSize);
    alert->show();
    addSpinner(alert, QXPIsPad() ? CGPointMake(143, 110) : CGPointMake(140, 135));
}

void QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
    std::optional<std::string> title, bool showIndicator, std::optional<std::string> buttonTitle,
    std::weak_ptr<QXAlertViewDelegate> delegate) {
    // Without a button title the alert has no buttons at all, so the user cannot close it and the
    // code must call dismiss.
    std::vector<std::string> others;
    if (buttonTitle) others.push_back(*buttonTitle);
    auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        std::move(title), std::string(4, '\n'), std::move(delegate), std::nullopt, others);
    loadingState().alert = alert;
    alert->show();
    if (showIndicator) addSpinner(alert, shortAlertSpinnerCentre());
}

void QXPLoadingActivityAlert::showLoadingAlert(std::optional<std::string> title) {
    auto& s = loadingState();
    if (!s.loadingDelegate) s.loadingDelegate = std::make_shared<QXPLoadingAlertDelegate>();
    auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        std::move(title), std::string(3, '\n'), s.loadingDelegate, std::nullopt, {});
    // Must come before show: the delegate adds the spinner when the alert is about to appear, and
    // only if that alert is the stored one.
    s.alert = alert;
    alert->show();
}

// Fills the localized pattern, so a translation may put {0} and {1} in either order. Does nothing
// when no alert is stored.
void QXPLoadingActivityAlert::setDownloadItemProgress_totalSize(int item, int count) {
    auto alert = loadingState().alert;
    if (!alert) return;
    std::string title = NSLocalizedString("STRING_DOWNLOADING_X_OF_Y", "");
    replaceAll(title, "{0}", std::to_string(item));
    replaceAll(title, "{1}", std::to_string(count));
    alert->setTitle(title);
    alert->setNeedsLayout();
}

void QXPLoadingActivityAlert::setTextForSize_andTotalSize(double size, double totalSize) {
    auto alert = loadingState().alert;
    if (!alert) return;
    double sizeKB = size / 1024, totalKB = totalSize / 1024;
    // The unit follows the total alone, so both numbers share it. A total of 3145728 bytes is 3072
    // KB and reads "3.0 MB", while 512000 bytes reads "500.0 KB". A total below 1 KB, zero
    // included, is shown as 1.0 KB.
    std::string line = totalKB > 1000 ? format2("%.1f MB / %.1f MB", sizeKB / 1024, totalKB / 1024)
                                      : format2("%.1f KB / %.1f KB", sizeKB, std::max(totalKB, 1.0));
    alert->setMessage(padToSevenLines(line));
    alert->setNeedsLayout();
}

void QXPLoadingActivityAlert::setProgress_andTotalSize(int done, int total) {
    auto alert = loadingState().alert;
    if (!alert) return;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%i / %i", done, total);
    // The message now has seven lines, so a spinner placed at height 85 for a short alert has to
    // move down below the text.
    if (auto spinner = loadingState().spinner) spinner->setCenter(CGPointMake(140, 135));
    alert->setMessage(padToSevenLines(buf));
    alert->setNeedsLayout();
    alert->show();
}

void QXPLoadingActivityAlert::dismiss() {
    QXPAppLog("%s", "");
    auto& s = loadingState();
    // Removed from its superview as well as released here, since the superview holds the cover
    // too.
    if (s.fullView) {
        s.fullView->removeFromSuperview();
        s.fullView.reset();
    }
    if (auto alert = s.alert) {
        // Cleared before the dismissal, so that closing by code is not reported to the delegate as
        // a press of button 0.
        alert->setDelegate({});
        alert->dismissWithClickedButtonIndex_animated(0, false);
        s.alert.reset();
    }
    s.loadingDelegate.reset();
}

bool QXPLoadingActivityAlert::fullViewLoadingIndicator(const UIViewPtr& view) {
    // Tested before dismiss, so a call with no view leaves the current alert in place.
    if (!view) return false;
    dismiss();
    registerIndicatorNib();
    auto objects = UINib::loadNibNamed_owner("QXPLoadingActivityAlert", nullptr);
    if (objects.empty()) return false;
    auto indicator = objects.front();
    CGSize screen = UIScreen::mainScreen()->bounds().size;
    int o = UIApplication::sharedApplication().statusBarOrientation();
    bool landscape = o == UIInterfaceOrientationLandscapeLeft || o == UIInterfaceOrientationLandscapeRight;
    // The bounds are taken as portrait, so landscape swaps both sides: 320 by 480 gives a cover
    // 480 wide and 320 high.
    CGFloat w = landscape ? screen.height : screen.width, h = landscape ? screen.width : screen.height;
    indicator->setFrame(CGRectMake(0, 0, w, h));
    view->addSubview(indicator);
    // Kept so that dismiss can find the cover and take it down again.
    loadingState().fullView = indicator;
    return true;
}
