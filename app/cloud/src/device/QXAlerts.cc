/*
 * Builds alerts through a replaceable factory and supplies a default one whose alerts are only
 * recorded, so they can be listed and pressed from code. An alert enters its factory's list when
 * it is first shown, and a press then goes to the delegate and dismisses it. The factory holds
 * shown alerts strongly while each alert refers back weakly, so the two do not keep each other
 * alive.
 */
#include "cloud/QXAlerts.h"

#include "base/QXPAppLog.h"

namespace {

// Guards gFactory, which may be replaced while another thread is making an alert.
std::mutex gFactoryMutex;
// Null until a factory is set; QXAlerts_Make then falls back to the shared recording factory, so
// setting null restores that default.
std::shared_ptr<QXAlertFactory> gFactory;

}  // namespace

void QXAlerts_SetFactory(std::shared_ptr<QXAlertFactory> factory) {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    gFactory = std::move(factory);
}

QXAlertPtr QXAlerts_Make(const std::string& title, const std::string& message,
                         std::weak_ptr<QXAlertDelegate> delegate, const std::string& cancelButtonTitle,
                         const std::vector<std::string>& otherButtonTitles) {
    // The pointer is copied under the lock and used after it, so a replacement made meanwhile
    // cannot destroy the factory in use, and the factory's code runs without the lock held.
    std::shared_ptr<QXAlertFactory> factory;
    {
        std::lock_guard<std::mutex> lock(gFactoryMutex);
        factory = gFactory;
    }
    if (!factory) factory = QXRecordingAlertFactory::shared();
    return factory->initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        title, message, std::move(delegate), cancelButtonTitle, otherButtonTitles);
}

// ---------------------------------------------------------------------------------------

QXRecordedAlert::QXRecordedAlert(std::weak_ptr<QXRecordingAlertFactory> factory, std::string title,
                                 std::string message, std::weak_ptr<QXAlertDelegate> delegate, std::string cancel,
                                 std::vector<std::string> others)
    : title(std::move(title)),
      message(std::move(message)),
      cancelButtonTitle(std::move(cancel)),
      otherButtonTitles(std::move(others)),
      factory_(std::move(factory)),
      delegate_(std::move(delegate)) {}

int QXRecordedAlert::tag() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tag_;
}

void QXRecordedAlert::setTag(int tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    tag_ = tag;
}

// Only the first call counts: the flag is tested and set under one lock, so two threads cannot
// both record the alert.
void QXRecordedAlert::show() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shown_) return;
        shown_ = true;
    }
    // The lock must be released by here, because tag() takes the same non-recursive mutex.
    QXPAppLog("alert (tag %d): %@ / %@", tag(), title, message);
    if (auto factory = factory_.lock()) factory->recordShow(shared_from_this());
}

bool QXRecordedAlert::isShown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
}

bool QXRecordedAlert::isDismissed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dismissed_;
}

// An empty cancel title means no cancel button: "Cancel" with two other titles gives 3, so
// pressButton accepts indexes 0 to 2.
int QXRecordedAlert::numberOfButtons() const {
    return static_cast<int>(otherButtonTitles.size()) + (cancelButtonTitle.empty() ? 0 : 1);
}

bool QXRecordedAlert::pressButton(int index) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!shown_ || dismissed_) return false;
    }
    if (index < 0 || index >= numberOfButtons()) return false;
    // Keep the alert alive through its delegate's call, as the platform keeps a shown
    // alert until it is dismissed.
    auto self = shared_from_this();
    // Called without the lock, so the delegate may use tag() or isShown(); isDismissed() still
    // reads false during the call. If the delegate is gone, the press still dismisses the alert.
    if (auto delegate = delegate_.lock()) delegate->alertView_clickedButtonAtIndex(*this, index);
    std::lock_guard<std::mutex> lock(mutex_);
    dismissed_ = true;
    return true;
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<QXRecordingAlertFactory> QXRecordingAlertFactory::shared() {
    static const std::shared_ptr<QXRecordingAlertFactory> factory = std::make_shared<QXRecordingAlertFactory>();
    return factory;
}

QXAlertPtr QXRecordingAlertFactory::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
    const std::string& title, const std::string& message, std::weak_ptr<QXAlertDelegate> delegate,
    const std::string& cancelButtonTitle, const std::vector<std::string>& otherButtonTitles) {
    return QXRecordedAlertPtr(new QXRecordedAlert(weak_from_this(), title, message, std::move(delegate),
                                                  cancelButtonTitle, otherButtonTitles));
}

void QXRecordingAlertFactory::recordShow(const QXRecordedAlertPtr& alert) {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back(alert);
}

std::vector<QXRecordedAlertPtr> QXRecordingAlertFactory::shownAlerts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
}

std::vector<QXRecordedAlertPtr> QXRecordingAlertFactory::shownAlertsWithTag(int tag) const {
    std::vector<QXRecordedAlertPtr> out;
    // Works on a snapshot, so the factory's lock is not held while each alert's own is taken. The
    // tag is the present one, even if it was set after show().
    for (const auto& a : shownAlerts())
        if (a->tag() == tag) out.push_back(a);
    return out;
}

void QXRecordingAlertFactory::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.clear();
}
