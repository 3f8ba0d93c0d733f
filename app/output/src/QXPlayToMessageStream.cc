/*
 * Filters the messages of a media channel: a photo status goes to the delegate as a plain number,
 * and everything else goes on to the base class's handling.
 */
#include "output/QXPlayToMessageStream.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// "state" of a photo status: an integer that fits, else 0 (unknown: not shown).
long photoState(const NSValueBox& value) {
    switch (value.kind()) {
    case NSValueBox::Kind::integer:
        return static_cast<long>(value.longLongValue());
    case NSValueBox::Kind::unsignedInteger: {
        uint64_t u = value.unsignedLongLongValue();
        // A value too large for long becomes 0 instead of wrapping to a negative state.
        return u <= static_cast<uint64_t>(std::numeric_limits<long>::max()) ? static_cast<long>(u) : 0;
    }
    case NSValueBox::Kind::real: {
        double d = value.doubleValue();
        // Only whole numbers pass, so 3.0 gives 3 and 3.5 gives 0. The bound lies just below 2^63,
        // beyond which the cast would be undefined.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 9.2e18) return 0;
        return static_cast<long>(d);
    }
    default:
        return 0;
    }
}

}  // namespace

void QXPlayToMessageStream::didReceiveMessage(const NSValueBox& message) {
    const NSDictionary* fields = message.dictionary();
    const std::string* type = fields ? (*fields)["type"].string() : nullptr;
    if (type && *type == "PHOTO_STATUS") {
        if (auto d = delegate()) d->playToMessageStreamDidReceivePhotoStatus(photoState((*fields)["state"]));
        return;
    }
    handleMessage(message);
}

void QXPlayToMessageStream::setDelegate(const std::shared_ptr<QXPlayToMessageStreamDelegate>& delegate) {
    {
        std::lock_guard<std::mutex> lock(delegateMutex_);
        // Held weakly, so the channel does not keep its owner alive; delegate() returns null once
        // the owner is gone.
        delegate_ = delegate;
    }
    CastMediaChannel::setDelegate(delegate);
}

std::shared_ptr<QXPlayToMessageStreamDelegate> QXPlayToMessageStream::delegate() const {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    return delegate_.lock();
}

