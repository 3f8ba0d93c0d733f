// The welcome page: the how-to video in place, the sign-in button and the how-to link;
// in the partner edition also sign-up and cancel.
#include "account/QXWelcomeViewController.h"

#include <fstream>
#include <sstream>

#include "account/QXAccountLinks.h"
#include "account/QXSignInViewController.h"
#include "account/QXSignUpViewController.h"
#include "account_pages.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSException.h"
#include "foundation/NSLocale.h"
#include "foundation/UIDevice.h"
#include "net/Reachability.h"
#include "ui/QXAlertView.h"
#include "uikit/UIApplication.h"

using qx_account_pages::FirstLanguage;
using qx_account_pages::IsFourInchScreen;
using qx_account_pages::IsPartnerService;
using qx_account_pages::SignInText;

namespace {

// Changes the position and keeps the size. A null view is skipped, so layouts can pass an outlet
// without testing it.
void MoveTo(const UIViewPtr& v, CGFloat x, CGFloat y) {
    if (!v) return;
    CGRect f = v->frame();
    f.origin = CGPointMake(x, y);
    v->setFrame(f);
}
// Sets position and size together, and skips a null view just as MoveTo does.
void Frame(const UIViewPtr& v, CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
    if (v) v->setFrame(CGRectMake(x, y, w, h));
}
// x, y and width; the height stays.
void FrameKeepHeight(const UIViewPtr& v, CGFloat x, CGFloat y, CGFloat w) {
    if (v) v->setFrame(CGRectMake(x, y, w, v->frame().size.height));
}

// The characters that have a meaning in HTML, as entities.
std::string EscapeHTML(const std::string& s) {
    // Works in a single pass over the input, so the ampersands it writes are not escaped again:
    // a&b becomes a&amp;b. Both kinds of quote are covered, which lets the result stand inside an
    // attribute value, as videoLink uses it.
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// A script string literal: quotes, backslashes and line breaks escaped.
std::string ScriptLiteral(const std::string& s) {
    // The result includes its own single quotes, so callers join it to the script without adding
    // any: it's becomes 'it\'s'. Going byte by byte does not harm UTF-8 text, because the escaped
    // characters are all ASCII and never occur inside a longer sequence.
    std::string out = "'";
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    // The two line separators a script string may not hold either.
    for (const std::string sep : {"\u2028", "\u2029"}) {
        // These separators take several bytes in UTF-8, so they need a search for the whole
        // sequence after the loop above. Searching on from the same position is fine: the
        // replacement is plain ASCII and cannot match again.
        for (size_t at = out.find(sep); at != std::string::npos; at = out.find(sep, at))
            out.replace(at, sep.size(), sep == "\u2028" ? "\\u2028" : "\\u2029");
    }
    return out + "'";
}

}  // namespace

std::shared_ptr<QXWelcomeViewController> QXWelcomeViewController::initWithNibName_bundle(
    const std::string& nibName, std::shared_ptr<NSObject> bundle) {
    // The last argument becomes forTams_, which is set for the page's whole life. It decides about
    // the extra buttons, their titles and several frames.
    return std::make_shared<QXWelcomeViewController>(nibName, std::move(bundle), false);
}

std::shared_ptr<QXWelcomeViewController> QXWelcomeViewController::initForTams_bundle(const std::string& nibName,
                                                                                     std::shared_ptr<NSObject> bundle) {
    return std::make_shared<QXWelcomeViewController>(nibName, std::move(bundle), true);
}

QXWelcomeViewController::QXWelcomeViewController(std::string nibName, std::shared_ptr<NSObject> bundle, bool forTams)
    : UIViewController(std::move(nibName), std::move(bundle)), forTams_(forTams) {}

// Read from the app's Info.plist, with the public host as the fallback for an empty value. The
// entry may carry a port, as in host:8080, and isVideoServiceAddress takes it apart.
std::string QXWelcomeViewController::videoServiceHost() {
    const std::string host = NSBundle::mainBundle().objectForInfoDictionaryKey("QXVideoServiceHost").stringValue();
    return host.empty() ? std::string("www.youtube.com") : host;
}

// Decides whether a navigation may stay in the web view. Without a port in the service entry the
// host alone has to match. With one, the ports are compared too, and an address that names none
// gets its scheme's default: https against host:443 matches, http gives 80 and does not.
bool QXWelcomeViewController::isVideoServiceAddress(const NSURL& url) {
    const std::string service = videoServiceHost();
    const size_t colon = service.rfind(':');
    if (colon == std::string::npos) return url.host() == service;
    const std::string scheme = url.scheme();
    // Another scheme without a port gives -1, whose text equals no port number, so such an address
    // is refused.
    const int port = url.port() != -1 ? url.port() : scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
    return url.host() == service.substr(0, colon) && std::to_string(port) == service.substr(colon + 1);
}

void QXWelcomeViewController::loadView() {
    // The page's view tree; the layouts place what they name, the rest stands here.
    auto view = std::make_shared<UIView>(UIScreen::mainScreen()->bounds());
    // Takes the view by its own type and hands it back, so a line can create, add and name it at
    // once. Views added later lie on top, which puts the play button over the still picture and
    // its frame.
    auto add = [&](auto v) {
        view->addSubview(v);
        return v;
    };
    // The frame picture added next runs from 111 to 295 and this view from 113 to 293, so an edge
    // of 2 points shows above and below. The layouts keep that offset when they move the two.
    auto web = add(std::make_shared<UIWebView>(CGRectMake(0, 113, 320, 180)));
    auto frame = add(std::make_shared<UIImageView>(UIImage::imageNamed("_0001_screen_capture_frame.png")));
    frame->setFrame(CGRectMake(0, 111, 320, 184));
    auto capture = add(std::make_shared<UIImageView>(UIImage::imageNamed("screen_capture.png")));
    capture->setFrame(CGRectMake(0, 113, 320, 180));
    auto logoView = add(std::make_shared<UIImageView>(UIImage::imageNamed("cloud_logo")));
    logoView->setFrame(CGRectMake(83, 20, 154, 100));
    logoView->setHidden(!QXPIsPad());
    auto logoTextView = add(std::make_shared<UIImageView>(UIImage::imageNamed("cloud_logotype")));
    logoTextView->setFrame(CGRectMake(75, 42, 170, 28));
    // The word-mark keeps its proportions in this wider place.
    logoTextView->setContentMode(UIViewContentModeScaleAspectFit);
    auto play = add(UIButton::buttonWithType(UIButtonTypeCustom));
    play->setFrame(CGRectMake(118, 164, 84, 84));
    auto ready = add(std::make_shared<QXButton>(CGRectMake(14, 367, 292, 42)));
    auto howTo = add(std::make_shared<UIUnderlineButton>(CGRectMake(14, 427, 292, 21)));
    auto signUp = add(std::make_shared<QXButton>(CGRectMake(14, 420, 292, 42)));
    auto cancelButton = add(std::make_shared<QXButton>(CGRectMake(14, 470, 292, 42)));
    // Both stay hidden unless viewDidLoad finds forTams_ set. Their actions are wired in either
    // case.
    signUp->setHidden(true);
    cancelButton->setHidden(true);
    for (const QXButtonPtr& b : {ready, signUp, cancelButton}) {
        b->setOnImage_middleImage_rightImage("btn_signIn_on_0", "btn_signIn_on_1", "btn_signIn_on_2");
        b->setOffImage_middleImage_rightImage("btn_signIn_off_0", "btn_signIn_off_1", "btn_signIn_off_2");
        b->setPressImage_middleImage_rightImage("btn_signIn_press_0", "btn_signIn_press_1", "btn_signIn_press_2");
    }
    auto me = self();
    ready->addTarget_action_forControlEvents(me, &QXWelcomeViewController::btnClicked, UIControlEventTouchUpInside);
    howTo->addTarget_action_forControlEvents(me, &QXWelcomeViewController::howToSignUp, UIControlEventTouchUpInside);
    play->addTarget_action_forControlEvents(me, &QXWelcomeViewController::videoLink, UIControlEventTouchUpInside);
    signUp->addTarget_action_forControlEvents(me, &QXWelcomeViewController::registerNewAccount,
                                              UIControlEventTouchUpInside);
    // The cast picks the action: `cancel` is also the name of the accessor that returns the
    // button, so the bare name would be ambiguous.
    cancelButton->addTarget_action_forControlEvents(me, static_cast<void (QXWelcomeViewController::*)(UIButton*)>(
                                                            &QXWelcomeViewController::cancel),
                                                    UIControlEventTouchUpInside);
    // The outlets are filled before setView, so they are ready by the time viewDidLoad and the
    // layouts use them.
    youtubePlayer_ = web;
    screenCaptureFrame_ = frame;
    screenCapture_ = capture;
    logo_ = logoView;
    logoText_ = logoTextView;
    moviePlayer_ = play;
    btnReady_ = ready;
    btnHowTo_ = howTo;
    registerToNorvelCloud_ = signUp;
    cancel_ = cancelButton;
    setView(view);
}

void QXWelcomeViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    auto v = view();
    v->setBackgroundColor(
        UIColor::colorWithPatternImage(UIImage::imageNamed(IsFourInchScreen() ? "bg_568h" : "bg_Portrait")));
    const CGRect screen = UIScreen::mainScreen()->bounds();
    v->setFrame(CGRectMake(0, 0, screen.size.width, screen.size.height));
    auto howTo = btnHowTo();
    howTo->setTitleColor_forState(UIColor::colorWithRed_green_blue_alpha(180 / 255.0, 180 / 255.0, 180 / 255.0, 1),
                                  UIControlStateNormal);
    howTo->setBackgroundColor(UIColor::colorWithWhite_alpha(1, 0));
    howTo->setTitleShadowColor_forState(UIColor::colorWithWhite_alpha(0, 0.75), UIControlStateNormal);
    howTo->titleLabel()->setShadowOffset(CGSizeMake(0, 2));
    moviePlayer()->setImage_forState(UIImage::imageNamed("MVP_photo_movie_player_n"), UIControlStateNormal);
    moviePlayer()->setImage_forState(UIImage::imageNamed("MVP_photo_movie_player_p"), UIControlStateHighlighted);
    auto web = youtubePlayer();
    // The player waits behind the still picture and its frame until videoLink uncovers it.
    v->sendSubviewToBack(web);
    // As delegate the page sees each navigation before it starts. The player's set-up hangs on
    // that, so without this line the video would not be configured.
    web->setDelegate(std::static_pointer_cast<UIWebViewDelegate>(self()));
    // Lets the video start by itself, so the tap on the play button is enough and the player needs
    // no second one.
    web->setMediaPlaybackRequiresUserAction(false);
    btnReady()->setTitle_forState(SignInText("STRING_SIGN_IN"), UIControlStateNormal);
    howTo->setTitle_forState(SignInText("STRING_HOW_TO_SIGN_UP"), UIControlStateNormal);
    howTo->setTitle_forState(SignInText("STRING_HOW_TO_SIGN_UP"), UIControlStateHighlighted);
    // Replaces the sign-in title set above, so this block has to come after it. Both states get
    // the same text, as the title should not change while a button is pressed.
    if (forTams_) {
        for (unsigned state : {UIControlStateHighlighted, UIControlStateNormal}) {
            btnReady()->setTitle_forState(SignInText("STRING_HAVE_NORVELID"), state);
            cancel()->setTitle_forState(SignInText("STRING_CANCEL"), state);
            registerToNorvelCloud()->setTitle_forState(SignInText("STRING_NEW_TO_NORVELCLOUD"), state);
        }
        cancel()->setHidden(false);
        registerToNorvelCloud()->setHidden(false);
    }
}

void QXWelcomeViewController::viewWillAppear(bool animated) {
    UIViewController::viewWillAppear(animated);
    // UIKit's values: 1 and 2 are the portrait orientations, 3 and 4 the landscape ones. Any other
    // value leaves the frames as they are.
    const int o = UIApplication::sharedApplication().statusBarOrientation();
    if (o == 1 || o == 2) changeLayoutToPortrait();
    else if (o == 3 || o == 4) changeLayoutToLandscape();
}

void QXWelcomeViewController::viewDidUnload() {
    btnHowTo_.reset();
    btnReady_.reset();
    logo_.reset();
    logoText_.reset();
    screenCapture_.reset();
    screenCaptureFrame_.reset();
    moviePlayer_.reset();
    youtubePlayer_.reset();
    UIViewController::viewDidUnload();
}

// Applies the same choice as viewWillAppear, but for the orientation being turned to. UIKit calls
// it inside the rotation animation, so the new frames are animated along with it.
void QXWelcomeViewController::willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) {
    (void)duration;
    if (orientation == 1 || orientation == 2) changeLayoutToPortrait();
    else if (orientation == 3 || orientation == 4) changeLayoutToLandscape();
}

// The partner edition is held to landscape on the tablet and upright portrait on the phone.
// Otherwise the page turns every way.
bool QXWelcomeViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    if (IsPartnerService()) return QXPIsPad() ? (orientation == 3 || orientation == 4) : orientation == 1;
    return true;
}

// Each bit is 1 shifted by the orientation's value: 24 is 8 + 16 for orientations 3 and 4, 2 is
// orientation 1, and 30 is 2 + 4 + 8 + 16 for all four. The masks have to agree with
// shouldAutorotateToInterfaceOrientation.
unsigned QXWelcomeViewController::supportedInterfaceOrientations() {
    if (IsPartnerService()) return QXPIsPad() ? 24u : 2u;
    return 30u;
}

bool QXWelcomeViewController::canUseNetWork() {
    const int status = Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
    return status == ReachableViaWiFi || status == ReachableViaWWAN;
}

// The message comes from the SoftwareUpdate string table, while the title and the button use the
// sign-in texts.
void QXWelcomeViewController::unableConnectToNetwork() {
    QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        SignInText("STRING_CONNECT_LOST"), NSLocalizedStringFromTable("STRING_NETWORK_LOST_MSG", "SoftwareUpdate", ""),
        {}, SignInText("STRING_OK"), {})
        ->show();
}

void QXWelcomeViewController::failToReachHTTP() {
    QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        SignInText("STRING_INCORRECT"), SignInText("STRING_ERROR_UNREACHABLE"), {}, SignInText("STRING_OK"), {})
        ->show();
}

// The account is refreshed first, so the answer reflects the present state and not what the
// manager last knew. No manager counts as no account.
bool QXWelcomeViewController::checkUserAccount() {
    auto manager = QXAccountLinks::cloudManager();
    if (!manager) return false;
    manager->updateUserAccount();
    return manager->isAccountExists();
}

// Offline, the user gets an alert and the page stays. With an account already there, closing is
// left to the delegate; otherwise the page dismisses itself.
void QXWelcomeViewController::btnClicked(UIButton* sender) {
    (void)sender;
    if (!canUseNetWork()) {
        unableConnectToNetwork();
        return;
    }
    // New content takes the player's place in the web view, so a running video does not play on
    // while the page closes.
    if (auto web = youtubePlayer()) web->loadHTMLString_baseURL("about:blank", std::nullopt);
    if (checkUserAccount()) {
        if (auto d = delegate()) d->closeWelcomePage();
        return;
    }
    if (!IsPartnerService()) {
        // Each distance is larger than the screen is high, so the page ends up wholly below it:
        // 500 against 480 points, 588 against 568, and 1080 against 1024 on the tablet.
        const CGFloat by = QXPIsPad() ? 1080 : (IsFourInchScreen() ? 588 : 500);
        auto v = view();
        UIView::animateWithDuration_animations(0.4, [v, by] {
            CGRect f = v->frame();
            f.origin.y += by;
            v->setFrame(f);
        });
        dismissViewControllerAnimated_completion(false, nullptr);
    } else {
        dismissViewControllerAnimated_completion(true, nullptr);
    }
}

// The how-to page is opened by the delegate; without one the tap has no effect. The connection is
// checked first, and a missing one brings the alert.
void QXWelcomeViewController::howToSignUp(UIButton* sender) {
    (void)sender;
    if (canUseNetWork()) {
        if (auto d = delegate()) d->openHowToSignPage();
    } else {
        unableConnectToNetwork();
    }
}

void QXWelcomeViewController::registerNewAccount(UIButton* sender) {
    (void)sender;
    presentViewController_animated_completion(QXSignUpViewController::init(), true, nullptr);
}

void QXWelcomeViewController::cancel(UIButton* sender) {
    (void)sender;
    // Holds the page until the queued block has run. The delegate call below happens first, since
    // the block waits for this method to return, and that call may drop the last other reference
    // to the page.
    auto me = self();
    // The page's own dismissal is queued before whatever the delegate queues in turn.
    dispatch_async(dispatch_get_main_queue(), [me] { me->dismissViewControllerAnimated_completion(false, nullptr); });
    if (auto d = delegate()) d->closeSignInPage();
}

// For zh-Hans the address is used whole, because videoLink puts it straight into a video element.
// For other languages it is cut to the part after the last slash and before the first ampersand:
// .../v/abc&x=1 gives abc. An address ending in a slash gives an empty id, which videoLink treats
// as a failure.
std::string QXWelcomeViewController::videoIdFromAddress(const std::string& address, const std::string& firstLanguage) {
    if (firstLanguage == "zh-Hans") return address;
    const size_t slash = address.rfind('/');
    const std::string last = slash == std::string::npos ? address : address.substr(slash + 1);
    const size_t amp = last.find('&');
    return amp == std::string::npos ? last : last.substr(0, amp);
}

// Clears the id when no address is available, so that a later tap cannot play the video of an
// earlier one.
void QXWelcomeViewController::getVideoID() {
    auto manager = QXAccountLinks::cloudManager();
    const std::optional<std::string> address = manager ? manager->getVideoUrlString() : std::nullopt;
    if (!address) {
        videoId_.reset();
        return;
    }
    videoId_ = videoIdFromAddress(*address, FirstLanguage());
}

// Uncovers the web view, fetches the id and then loads one of two players. For zh-Hans it is a
// small page written here; otherwise it is the bundled player page, which gets its id later in
// runPlayerSetUp.
void QXWelcomeViewController::videoLink(UIButton* sender) {
    (void)sender;
    try {
        if (!canUseNetWork()) {
            unableConnectToNetwork();
            return;
        }
        auto v = view();
        auto web = youtubePlayer();
        // With the frame sent behind it and the still picture and button hidden, the web view is
        // what remains in sight.
        v->sendSubviewToBack(screenCaptureFrame());
        screenCapture()->setHidden(true);
        moviePlayer()->setHidden(true);
        web->setBounces(false);
        getVideoID();
        // Puts the still picture, the button and the stacking back as they were, so the user can
        // tap again after the alert.
        if (!videoId_ || videoId_->empty()) {
            screenCapture()->setHidden(false);
            moviePlayer()->setHidden(false);
            v->sendSubviewToBack(web);
            failToReachHTTP();
            return;
        }
        if (FirstLanguage() == "zh-Hans") {
            const int w = QXPIsPad() ? 764 : 316;
            // Follows the height of the web view in the tablet's landscape layout, which is 364
            // points with forTams_ and 433 without.
            const int h = QXPIsPad() ? (forTams_ ? 364 : 433) : 192;
            std::ostringstream html;
            // The address is data inside a quoted attribute, so it is escaped; a plain quote or
            // ampersand in it would change the markup.
            html << "<html><body style=\"margin:0;background-color:black\"><video src=\"" << EscapeHTML(*videoId_)
                 << "\" width=\"" << w << "\" height=\"" << h
                 << "\" frameborder=\"0\" controls autoplay></video></body></html>";
            web->loadHTMLString_baseURL(html.str(), std::nullopt);
            return;
        }
        const std::string path = NSBundle::mainBundle().pathForResource_ofType("youtubePlayer", "html");
        std::ifstream in(path);
        if (path.empty() || !in) return;
        // A file address has no host, so the navigation check lets it load inside the app.
        const NSURLRequest request = NSURLRequest::requestWithURL(NSURL::fileURLWithPath(path));
        QXPAppLog("Player page: %@", request.URL().absoluteString());
        web->loadRequest(request);
    } catch (...) {
        // Anything thrown above ends here and is only logged. Turning it into an NSException gives
        // the log a name and a reason whatever its type was.
        const NSException e = NSException::fromExceptionPtr(std::current_exception());
        QXPAppLog("The how-to video failed: %@: %@", e.name(), e.reason());
    }
}

// Called when the loaded page navigates to kPlayerReadyScheme, because its script functions exist
// only from then on. Both values go through ScriptLiteral, so a quote in them cannot end the
// literal early. A missing id is passed as an empty string.
void QXWelcomeViewController::runPlayerSetUp() {
    QXPAppLog("Video id: %@", videoId_.value_or(""));
    // The page's player is on the video service the navigations are compared with.
    if (auto web = youtubePlayer())
        web->stringByEvaluatingJavaScriptFromString("setVideoServiceHost(" + ScriptLiteral(videoServiceHost()) +
                                                    ");settingYoutubePlayer(" + ScriptLiteral(videoId_.value_or("")) +
                                                    ");");
}

// Sorts the navigations into three kinds. A foreign host goes to the system and is refused here,
// the player's ready signal triggers the set-up, and the rest loads in place.
bool QXWelcomeViewController::webView_shouldStartLoadWithRequest_navigationType(UIWebView* w,
                                                                                const NSURLRequest& request,
                                                                                UIWebViewNavigationType type) {
    (void)w;
    (void)type;
    const NSURL& url = request.URL();
    const std::string host = url.host();
    // Addresses without a host, such as the bundled page's file address, skip this test. The ready
    // signal must have no host either, or it would be taken for a foreign address and sent
    // outside.
    if (!host.empty() && !isVideoServiceAddress(url)) {
        // Another host opens outside the app, and only there: the web view never loads
        // it as well, whether or not the system could open it.
        if (!UIApplication::sharedApplication().openURL(url.absoluteString()))
            QXPAppLog("No app opens %@", url.absoluteString());
        return false;
    }
    if (url.scheme() == kPlayerReadyScheme) runPlayerSetUp();
    return true;
}

// The page's script sets the player's size, so it can be called only after loading. On the phone
// nothing is called and the page keeps the size it comes with.
void QXWelcomeViewController::webViewDidFinishLoad(UIWebView* w) {
    if (!QXPIsPad()) return;
    w->stringByEvaluatingJavaScriptFromString(forTams_ ? "changeSizeToIpad_Tams();" : "changeSizeToIpad();");
}

// Sets every frame from constants and not from the previous layout, so it can be applied
// repeatedly and after either orientation. The exceptions are heights that stay and the size of
// the still picture.
void QXWelcomeViewController::changeLayoutToPortrait() {
    const CGFloat howToY = [&] {
        if (QXPIsPad()) return CGFloat(950);
        return CGFloat(IsFourInchScreen() ? 515 : 427);
    }();
    if (QXPIsPad()) {
        if (auto l = logo()) {
            l->setHidden(false);
            MoveTo(l, 307, 77);
        }
        MoveTo(logoText(), 302, 184);
        screenCaptureFrame()->setImage(UIImage::imageNamed("screen_capture_frame.png"));
        // The frame picture reaches 2 points beyond the video on both sides: 307 to 744 around 309
        // to 742.
        Frame(screenCaptureFrame(), 0, 307, 768, 437);
        Frame(youtubePlayer(), 0, 309, 768, 433);
        screenCapture()->setImage(UIImage::imageNamed("screen_capture.png"));
        Frame(screenCapture(), 0, 309, 768, 433);
        MoveTo(moviePlayer(), 343, 484);
        MoveTo(btnReady(), 237, 863);
        if (IsPartnerService()) {
            MoveTo(registerToNorvelCloud(), 237, 908);
            MoveTo(cancel(), 237, 953);
        }
    } else {
        // The upper edge of the frame picture. The video and the still picture start 2 points
        // below it, at 157 on the taller phone and 113 on the other.
        const CGFloat top = IsFourInchScreen() ? 155 : 111;
        screenCaptureFrame()->setImage(UIImage::imageNamed("_0001_screen_capture_frame.png"));
        FrameKeepHeight(screenCaptureFrame(), 0, top, 320);
        MoveTo(logoText(), 75, 42);
        // Read once, so the web view covers just the area of the still picture it takes over from.
        const CGSize still = screenCapture()->frame().size;
        Frame(youtubePlayer(), 0, top + 2, still.width, still.height);
        MoveTo(screenCapture(), 0, top + 2);
        MoveTo(moviePlayer(), 118, IsFourInchScreen() ? 208 : 164);
        MoveTo(btnReady(), 14, IsFourInchScreen() ? 455 : 367);
        // Overrides the frames set just above, to make room for three buttons below the video, and
        // therefore has to come after them.
        if (forTams_) {
            FrameKeepHeight(screenCaptureFrame(), 0, 75, 320);
            Frame(logoText(), 86, 26, 157, 25);
            Frame(youtubePlayer(), 0, 77, still.width, still.height);
            MoveTo(screenCapture(), 0, 77);
            Frame(moviePlayer(), 135, 140, 60, 60);
            Frame(btnReady(), 9, 280, 297, 42);
            Frame(registerToNorvelCloud(), 9, 334, 297, 42);
            Frame(cancel(), 9, 391, 297, 42);
        }
    }
    // Comes last, since placeHowTo centers the link on the sign-in button and needs that button's
    // final frame.
    placeHowTo(howToY);
}

void QXWelcomeViewController::changeLayoutToLandscape() {
    if (QXPIsPad()) {
        if (auto l = logo()) {
            l->setHidden(false);
            MoveTo(l, 435, 25);
        }
        MoveTo(logoText(), 429, 132);
        screenCaptureFrame()->setImage(UIImage::imageNamed("screen_capture_frame_L.png"));
        Frame(screenCaptureFrame(), 0, 183, 1024, 437);
        Frame(youtubePlayer(), 112, 185, 768, 433);
        screenCapture()->setImage(UIImage::imageNamed("screen_capture.png"));
        Frame(screenCapture(), 112, 185, 768, 433);
        // The still picture comes forward first and the play button after it; the other way round
        // the picture would cover the button. Views hidden while a video plays stay hidden.
        view()->bringSubviewToFront(screenCapture());
        MoveTo(moviePlayer(), 469, 341);
        view()->bringSubviewToFront(moviePlayer());
        MoveTo(btnReady(), 366, 663);
        // Moves everything up and hides the logo, again on top of the frames set before.
        if (forTams_) {
            if (auto l = logo()) l->setHidden(true);
            logoText()->setImage(UIImage::imageNamed("img_logotype.png"));
            Frame(logoText(), 410, 30, 203, 29);
            Frame(screenCaptureFrame(), 0, 87, 1024, 368);
            Frame(youtubePlayer(), 112, 89, 768, 364);
            Frame(screenCapture(), 112, 89, 768, 364);
            Frame(moviePlayer(), 482, 227, 60, 60);
            // Centered on the 1024-point width: (1024 - 408) / 2 = 308. The two buttons below
            // share this position and width.
            Frame(btnReady(), 308, 503, 408, 42);
            Frame(registerToNorvelCloud(), 308, 562, 408, 42);
            Frame(cancel(), 308, 622, 408, 42);
        }
        placeHowTo(710);
        return;
    }
    // From iOS 7 on the view reaches under the status bar, so everything moves down by the bar's
    // 20 points.
    const CGFloat dy = QXPIsOSVersionAtLeast7() ? 20 : 0;
    const bool tall = IsFourInchScreen();
    screenCaptureFrame()->setImage(UIImage::imageNamed("_0000_screen_capture_frame_L.png"));
    view()->bringSubviewToFront(screenCapture());
    view()->bringSubviewToFront(moviePlayer());
    MoveTo(logoText(), tall ? 198 : 154, 1 + dy);
    FrameKeepHeight(screenCaptureFrame(), 0, 37 + dy, tall ? 568 : 480);
    const CGSize still = screenCapture()->frame().size;
    // Centers the 320-point video: (568 - 320) / 2 = 124 on the taller phone, (480 - 320) / 2 = 80
    // on the other.
    Frame(youtubePlayer(), tall ? 124 : 80, 39 + dy, still.width, still.height);
    MoveTo(screenCapture(), tall ? 124 : 80, 39 + dy);
    MoveTo(moviePlayer(), tall ? 243 : 199, 93 + dy);
    // The same centering for the 292-point button: (568 - 292) / 2 = 138, or (480 - 292) / 2 = 94.
    MoveTo(btnReady(), tall ? 138 : 94, 241 + dy);
    placeHowTo(275 + dy);
}

// Makes the link as wide as its text and centers it on the sign-in button. With the button at 14,
// 292 wide, and a text of 100 points, x is 14 + (292 - 100) / 2 = 110. It does nothing when either
// button is missing.
void QXWelcomeViewController::placeHowTo(CGFloat y) {
    auto howTo = btnHowTo();
    auto ready = btnReady();
    if (!howTo || !ready) return;
    // Measured in the font the label really uses, so a change of font needs no change here.
    const CGFloat textWidth = NSString_sizeWithFont(SignInText("STRING_HOW_TO_SIGN_UP"), howTo->titleLabel()->font()).width;
    const CGRect r = ready->frame();
    howTo->setFrame(CGRectMake(r.origin.x + (r.size.width - textWidth) / 2, y, textWidth, howTo->frame().size.height));
}
