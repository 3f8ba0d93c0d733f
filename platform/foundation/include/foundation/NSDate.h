// NSDate: a point in calendar time, in seconds since the platform's reference date
// (2001-01-01 00:00:00 UTC). "Now" reads the one Clock, so virtual time moves it too.
// A plain value; thread-safe to copy.
#ifndef ZQE_PLATFORM_FOUNDATION_NSDATE_H
#define ZQE_PLATFORM_FOUNDATION_NSDATE_H

#include <chrono>

using NSTimeInterval = double;

// Seconds between 1970-01-01 and 2001-01-01.
constexpr NSTimeInterval NSTimeIntervalSince1970 = 978307200.0;

class NSDate {
public:
    NSDate() = default;  // the reference date
    static NSDate date();  // now
    static NSDate dateWithTimeIntervalSinceNow(NSTimeInterval seconds);
    static NSDate dateWithTimeIntervalSince1970(NSTimeInterval seconds);
    static NSDate dateWithTimeIntervalSinceReferenceDate(NSTimeInterval seconds);
    static NSDate distantFuture();
    static NSDate distantPast();

    NSTimeInterval timeIntervalSinceReferenceDate() const { return t_; }
    NSTimeInterval timeIntervalSince1970() const { return t_ + NSTimeIntervalSince1970; }
    NSTimeInterval timeIntervalSinceNow() const;
    NSTimeInterval timeIntervalSinceDate(const NSDate& other) const { return t_ - other.t_; }
    NSDate dateByAddingTimeInterval(NSTimeInterval seconds) const { return NSDate(t_ + seconds); }
    NSDate earlierDate(const NSDate& o) const { return o.t_ < t_ ? o : *this; }
    NSDate laterDate(const NSDate& o) const { return o.t_ > t_ ? o : *this; }

    auto operator<=>(const NSDate&) const = default;

private:
    explicit NSDate(NSTimeInterval t) : t_(t) {}
    NSTimeInterval t_ = 0;
};

#endif
