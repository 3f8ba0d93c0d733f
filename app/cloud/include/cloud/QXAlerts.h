// The queued alert as the cloud layer asks for it. The alert view itself belongs to the
// controls layer, which stands above this one; it fills this interface at start-up with
// a factory of its queued alert views (QXAlerts_SetFactory). Until one is installed the
// recording factory below stands in: it keeps each alert it was asked to show (and logs
// it) so that a caller can read it and press one of its buttons.
//
// An alert holds its delegate weakly; a button press calls the delegate's
// alertView_clickedButtonAtIndex with the alert and the button's index (the cancel
// button is 0 when there is one, the others follow in order), then dismisses the alert.
// The tag the caller sets stays on the alert.
//
// Thread safety: alerts are made, shown and answered on the main thread. The factory
// is installed at start-up; the recording factory's lists may be read from any thread.
#ifndef ZQE_APP_CLOUD_QXALERTS_H
#define ZQE_APP_CLOUD_QXALERTS_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QXAlert;

class QXAlertDelegate {
public:
    virtual ~QXAlertDelegate() = default;
    virtual void alertView_clickedButtonAtIndex(QXAlert& alert, int buttonIndex) = 0;
};

class QXAlert {
public:
    virtual ~QXAlert() = default;
    virtual int tag() const = 0;
    virtual void setTag(int tag) = 0;
    // Queues the alert; the queue presents one alert at a time.
    virtual void show() = 0;
};
using QXAlertPtr = std::shared_ptr<QXAlert>;

class QXAlertFactory {
public:
    virtual ~QXAlertFactory() = default;
    // Title, message, delegate, cancel-button title (empty: none), further buttons.
    virtual QXAlertPtr initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        const std::string& title, const std::string& message, std::weak_ptr<QXAlertDelegate> delegate,
        const std::string& cancelButtonTitle, const std::vector<std::string>& otherButtonTitles) = 0;
};

// Installs the factory (null: the shared recording factory again).
void QXAlerts_SetFactory(std::shared_ptr<QXAlertFactory> factory);
// An alert of the installed factory.
QXAlertPtr QXAlerts_Make(const std::string& title, const std::string& message,
                         std::weak_ptr<QXAlertDelegate> delegate, const std::string& cancelButtonTitle,
                         const std::vector<std::string>& otherButtonTitles = {});

// ---------------------------------------------------------------------------------------
// The recording stand-in.

class QXRecordingAlertFactory;

class QXRecordedAlert : public QXAlert, public std::enable_shared_from_this<QXRecordedAlert> {
public:
    const std::string title, message, cancelButtonTitle;
    const std::vector<std::string> otherButtonTitles;

    int tag() const override;
    void setTag(int tag) override;
    void show() override;
    bool isShown() const;
    bool isDismissed() const;
    int numberOfButtons() const;
    std::shared_ptr<QXAlertDelegate> delegate() const { return delegate_.lock(); }
    // A press of button `index` (main thread): the delegate's call, then the alert is
    // dismissed. False, with no call, for an alert not shown, already dismissed, or a
    // button it does not have.
    bool pressButton(int index);

private:
    friend class QXRecordingAlertFactory;
    QXRecordedAlert(std::weak_ptr<QXRecordingAlertFactory> factory, std::string title, std::string message,
                    std::weak_ptr<QXAlertDelegate> delegate, std::string cancel, std::vector<std::string> others);
    std::weak_ptr<QXRecordingAlertFactory> factory_;
    std::weak_ptr<QXAlertDelegate> delegate_;
    mutable std::mutex mutex_;
    int tag_ = 0;
    bool shown_ = false, dismissed_ = false;
};
using QXRecordedAlertPtr = std::shared_ptr<QXRecordedAlert>;

class QXRecordingAlertFactory : public QXAlertFactory, public std::enable_shared_from_this<QXRecordingAlertFactory> {
public:
    // The factory in use while no other is installed.
    static std::shared_ptr<QXRecordingAlertFactory> shared();

    QXAlertPtr initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        const std::string& title, const std::string& message, std::weak_ptr<QXAlertDelegate> delegate,
        const std::string& cancelButtonTitle, const std::vector<std::string>& otherButtonTitles) override;

    // Alerts shown so far, in the order of their show() calls (a second show of the same
    // alert is not counted again).
    std::vector<QXRecordedAlertPtr> shownAlerts() const;
    // The shown alerts with `tag`.
    std::vector<QXRecordedAlertPtr> shownAlertsWithTag(int tag) const;
    // Forgets what was recorded.
    void reset();

private:
    friend class QXRecordedAlert;
    void recordShow(const QXRecordedAlertPtr& alert);
    mutable std::mutex mutex_;
    std::vector<QXRecordedAlertPtr> shown_;
};

#endif
