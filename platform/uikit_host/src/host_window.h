// The host's Qt side: one widget per UIKit screen, the main-queue pump.
#ifndef ZQE_PLATFORM_UIKIT_HOST_WINDOW_H
#define ZQE_PLATFORM_UIKIT_HOST_WINDOW_H

#include <QObject>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "uikit/UIApplication.h"
#include "uikit_host/UIKitHost.h"

// Runs the main queue on the Qt thread: the dispatch runtime's wake hook posts one event
// whenever the queue turns non-empty.
class MainQueuePump : public QObject {
public:
    MainQueuePump();
    ~MainQueuePump() override;
    bool event(QEvent* e) override;
    static constexpr int kEventType = 1000 + 35;
};

class ScreenWidget : public QWidget {
public:
    ScreenWidget(UIScreenPtr screen, double zoom, bool followsOrientation);
    ~ScreenWidget() override;
    // From now on showing, hiding and closing no longer drive the lifecycle (the host is
    // going away).
    void stopLifecycle() { lifecycle_ = false; }
    const UIScreenPtr& uiScreen() const { return screen_; }
    // Widget position → screen point (native orientation), and back.
    CGPoint toScreen(QPointF pos) const;
    QPointF fromScreen(CGPoint p) const;
    // The picture shown, at widget size before the zoom.
    QImage shownImage() const;
    void updateGeometryForOrientation();
    QVariant inputMethodQuery(Qt::InputMethodQuery q) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    bool event(QEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    QTransform shownTransform() const;
    int orientation() const;
    void touch(UITouchPhase phase, QPointF pos, int id = 1);
    UIScreenPtr screen_;
    double zoom_;
    bool followsOrientation_;
    bool mouseDown_ = false;
    bool background_ = false;
    bool lifecycle_ = true;
    QTimer frameTimer_;
};

// The main screen's widget of a started host (tests and tools).
ScreenWidget* UIKitHost_MainWidget(UIKitHost& host);

#endif
