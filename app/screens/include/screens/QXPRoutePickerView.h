// The system's route picker as the viewer's toolbar carries it for a video when no second
// screen is attached: a place-holder view that reserves the route button's room and draws
// nothing (the desktop offers no output routes of its own).
//
// Thread safety: main thread only.
#ifndef ZQE_APP_SCREENS_QXPROUTEPICKERVIEW_H
#define ZQE_APP_SCREENS_QXPROUTEPICKERVIEW_H

#include "uikit/UIView.h"

class QXPRoutePickerView : public UIView {
public:
    explicit QXPRoutePickerView(CGRect frame = CGRectZero);

    bool showsVolumeSlider() const { return showsVolumeSlider_; }
    void setShowsVolumeSlider(bool on) { showsVolumeSlider_ = on; }
    bool showsRouteButton() const { return showsRouteButton_; }
    void setShowsRouteButton(bool on) { showsRouteButton_ = on; }

    // The route button's 32 x 32 points, and the slider's width beside it when shown.
    CGSize sizeThatFits(CGSize size) const override;

private:
    bool showsVolumeSlider_ = true;
    bool showsRouteButton_ = true;
};

#endif
