// The app's media channel to its receiver: the cast kit's channel of the media protocol
// with one override, the incoming message. The receiver's own "PHOTO_STATUS" message goes
// to the delegate with its "state" and no further; every other message (statuses and
// command replies) goes to the kit's handling.
//
// Messages come from the device on the network: the channel trusts none of their shapes.
// A "state" that is not an integer that fits a long (missing, text, null, a fraction,
// beyond 2^63, an object) reads as 0, which the cast playback manager takes as a photo
// the receiver could not show.
#ifndef ZQE_APP_OUTPUT_QXPLAYTOMESSAGESTREAM_H
#define ZQE_APP_OUTPUT_QXPLAYTOMESSAGESTREAM_H

#include <memory>
#include <mutex>

#include "cast/CastKit.h"
#include "foundation/NSValueBox.h"

class QXPlayToMessageStreamDelegate : public CastMediaChannelDelegate {
public:
    virtual void playToMessageStreamDidReceivePhotoStatus(long state) = 0;
};

// The app's media channel: the kit's channel with one override, the incoming message. A
// "PHOTO_STATUS" message goes to the delegate with its "state" (0 when missing or not
// an integer) and no further; any other message goes to the kit's handling.
class QXPlayToMessageStream : public CastMediaChannel {
public:
    QXPlayToMessageStream() = default;
    void didReceiveMessage(const NSValueBox& message) override;
    // Held weakly; also told of the channel's status updates.
    void setDelegate(const std::shared_ptr<QXPlayToMessageStreamDelegate>& delegate);
    std::shared_ptr<QXPlayToMessageStreamDelegate> delegate() const;

private:
    mutable std::mutex delegateMutex_;
    std::weak_ptr<QXPlayToMessageStreamDelegate> delegate_;
};

#endif
