// The welcome page: what a user sees while no account is known on the device. The product
// logo, a still picture of the how-to video with a play button over it (the video plays
// in place, in a web view under the still picture), a sign-in button and an underlined
// how-to-sign-up link. The partner edition (`initForTams`) adds a sign-up and a cancel
// button and fixes the orientation. The page reports to the sign-in screen through
// QXWelcomeViewControllerDelegate.
//
// Thread safety: main thread only (the video address is fetched while the main thread
// waits).
#ifndef ZQE_APP_ACCOUNT_QXWELCOMEVIEWCONTROLLER_H
#define ZQE_APP_ACCOUNT_QXWELCOMEVIEWCONTROLLER_H

#include <memory>
#include <optional>
#include <string>

#include "ui/QXButton.h"
#include "ui/QXSmallControls.h"
#include "uikit/UIKit.h"
#include "web/UIWebView.h"

class QXWelcomeViewControllerDelegate {
public:
    virtual ~QXWelcomeViewControllerDelegate() = default;
    // Cancel (partner edition): the sign-in screen closes itself.
    virtual void closeSignInPage() = 0;
    // Sign-in while an account already exists: the sign-in screen removes the page.
    virtual void closeWelcomePage() = 0;
    // The how-to link: the sign-in screen opens the how-to web page.
    virtual void openHowToSignPage() = 0;
};

class QXWelcomeViewController : public UIViewController, public UIWebViewDelegate {
public:
    // The layout name the page is built under.
    static constexpr const char* kNibName = "QXWelcomeViewController";
    // The address the embedded player's page navigates to once its script interface is
    // ready.
    static constexpr const char* kPlayerReadyScheme = "apiready";

    static std::shared_ptr<QXWelcomeViewController> initWithNibName_bundle(const std::string& nibName,
                                                                           std::shared_ptr<NSObject> bundle);
    static std::shared_ptr<QXWelcomeViewController> initForTams_bundle(const std::string& nibName,
                                                                       std::shared_ptr<NSObject> bundle);
    QXWelcomeViewController(std::string nibName, std::shared_ptr<NSObject> bundle, bool forTams);

    bool forTams() const { return forTams_; }
    const std::optional<std::string>& videoId() const { return videoId_; }
    std::shared_ptr<QXWelcomeViewControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<QXWelcomeViewControllerDelegate> d) { delegate_ = std::move(d); }

    // The views (after the view loaded).
    std::shared_ptr<UIImageView> logo() const { return logo_.lock(); }
    std::shared_ptr<UIImageView> logoText() const { return logoText_.lock(); }
    std::shared_ptr<UIImageView> screenCapture() const { return screenCapture_.lock(); }
    std::shared_ptr<UIImageView> screenCaptureFrame() const { return screenCaptureFrame_.lock(); }
    std::shared_ptr<UIButton> moviePlayer() const { return moviePlayer_.lock(); }
    std::shared_ptr<UIWebView> youtubePlayer() const { return youtubePlayer_.lock(); }
    QXButtonPtr btnReady() const { return btnReady_.lock(); }
    std::shared_ptr<UIUnderlineButton> btnHowTo() const { return btnHowTo_.lock(); }
    QXButtonPtr registerToNorvelCloud() const { return registerToNorvelCloud_.lock(); }
    QXButtonPtr cancel() const { return cancel_.lock(); }

    // Button actions.
    void btnClicked(UIButton* sender);
    void howToSignUp(UIButton* sender);
    void videoLink(UIButton* sender);
    void registerNewAccount(UIButton* sender);
    void cancel(UIButton* sender);

    // Web view delegate.
    bool webView_shouldStartLoadWithRequest_navigationType(UIWebView* w, const NSURLRequest& request,
                                                           UIWebViewNavigationType type) override;
    void webViewDidFinishLoad(UIWebView* w) override;

    // Own operations.
    void getVideoID();
    // The video id of an address: the whole address for "zh-Hans" as first language, else
    // the first "&" part of the last "/" piece.
    static std::string videoIdFromAddress(const std::string& address, const std::string& firstLanguage);
    bool checkUserAccount();
    bool canUseNetWork();
    void unableConnectToNetwork();
    void failToReachHTTP();
    void changeLayoutToPortrait();
    void changeLayoutToLandscape();

    // Platform overrides.
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidUnload() override;
    void willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    unsigned supportedInterfaceOrientations() override;

    // The video service's host (the bundle setting "QXVideoServiceHost"), against which
    // the player page's navigations are compared. It may name a port ("host:port", the
    // service of a private cloud); an address must then be on that port too.
    static std::string videoServiceHost();
    static bool isVideoServiceAddress(const NSURL& url);

private:
    std::shared_ptr<QXWelcomeViewController> self() {
        return std::static_pointer_cast<QXWelcomeViewController>(shared_from_this());
    }
    void runPlayerSetUp();
    // The how-to link at `y`, as wide as its title, centred under the sign-in button.
    void placeHowTo(CGFloat y);

    bool forTams_ = false;
    std::optional<std::string> videoId_;
    std::weak_ptr<QXWelcomeViewControllerDelegate> delegate_;
    std::weak_ptr<UIImageView> logo_, logoText_, screenCapture_, screenCaptureFrame_;
    std::weak_ptr<UIButton> moviePlayer_;
    std::weak_ptr<UIWebView> youtubePlayer_;
    std::weak_ptr<QXButton> btnReady_, registerToNorvelCloud_, cancel_;
    std::weak_ptr<UIUnderlineButton> btnHowTo_;
};
using QXWelcomeViewControllerPtr = std::shared_ptr<QXWelcomeViewController>;

#endif
