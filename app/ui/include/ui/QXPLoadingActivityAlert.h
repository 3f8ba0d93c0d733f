// QXPLoadingActivityAlert: the application's one modal progress display, a QXAlertView
// whose message area is reserved for a spinner (download progress with item counts and
// sizes, exporting, deleting, any step the screen waits for), and the full-view loading
// indicator that covers a given view. The class keeps only the last one of each that was
// opened. A progress alert waits in the shared alert queue like any alert: pushed aside by
// a newer one, it comes back later with its spinner.
//
// The caller hears a press on the progress alert's button (index 0, the only one)
// through its own delegate; dismiss clears that delegate first, so closing the alert
// from code reports nothing.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_UI_QXPLOADINGACTIVITYALERT_H
#define ZQE_APP_UI_QXPLOADINGACTIVITYALERT_H

#include <memory>
#include <optional>
#include <string>

#include "ui/QXAlertView.h"
#include "uikit/UIControls.h"

// Puts the spinner into a title-only progress alert each time it is presented.
class QXPLoadingAlertDelegate : public NSObject, public QXAlertViewDelegate {
public:
    void willPresentAlertView(QXAlertView* alert) override;
    void alertView_willDismissWithButtonIndex(QXAlertView* alert, int index) override {
        (void)alert;
        (void)index;
    }
};

class QXPLoadingActivityAlert {
public:
    // A download alert with a cancel button and the size line (closes what was open).
    static void setDelegateAndText_setTitle_totalSize(std::weak_ptr<QXAlertViewDelegate> delegate,
                                                      std::optional<std::string> title, double totalSize);
    // An alert with an optional button and an optional spinner (an earlier one stays).
    static void showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
        std::optional<std::string> title, bool showIndicator, std::optional<std::string> buttonTitle,
        std::weak_ptr<QXAlertViewDelegate> delegate);
    // A title-only alert without buttons; it stays until dismiss.
    static void showLoadingAlert(std::optional<std::string> title);
    // "item X of Y" as the title.
    static void setDownloadItemProgress_totalSize(int item, int count);
    // The size line ("%.1f KB / %.1f KB", or MB above 1000 KB), sizes in bytes.
    static void setTextForSize_andTotalSize(double size, double totalSize);
    // The count line "%i / %i".
    static void setProgress_andTotalSize(int done, int total);
    static void dismiss();
    // Covers `view` with the loading indicator (closes what was open); false without a view.
    static bool fullViewLoadingIndicator(const UIViewPtr& view);

    // What the class holds now.
    static QXAlertViewPtr progressAlert();
    static std::shared_ptr<UIActivityIndicatorView> spinner();
    static UIViewPtr fullViewIndicator();

    QXPLoadingActivityAlert() = delete;
};

#endif
