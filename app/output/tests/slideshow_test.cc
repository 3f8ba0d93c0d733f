// The slideshow clock on the virtual clock: the step timer, the ready hand-shake with
// observers reporting from other threads (or from inside timesup), the 30 s time-out, the
// wrap through the playlist, and a playlist that shrinks or holds nothing to show.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/dispatch.h"
#include "output/QXPSlideshowManager.h"

namespace {

struct Step {
    double at;  // seconds after the start
    long index;
    bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) { return os << "{" << s.at << "s, #" << s.index << "}"; }

// An observer that reports a step shown `delay` seconds after its timesup, from a pool
// thread; delay 0 reports from inside timesup, a negative delay never reports.
class Observer : public SlideshowTimesupCallerDelegate, public std::enable_shared_from_this<Observer> {
public:
    Observer(std::shared_ptr<QXPSlideshowManager> manager, double delay, Clock::TimePoint start)
        : manager_(std::move(manager)), delay_(delay), start_(start) {}

    void timesup(const NSDictionary& step) override {
        auto photo = step[QXPSlideshowPhoto].objectAs<QXPPhoto>();
        EXPECT_TRUE(photo);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            double at = std::chrono::duration<double>(Clock::now() - start_).count();
            steps_.push_back({at, static_cast<long>(step[QXPSlideshowIndex].longLongValue())});
            photos_.push_back(photo);
        }
        if (delay_ == 0) {
            manager_->observerActionIsDone(this);
        } else if (delay_ > 0) {
            std::weak_ptr<Observer> weak = shared_from_this();
            dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delay_ * 1e9)),
                           dispatch_get_global_queue(0, 0), [weak] {
                               if (auto self = weak.lock()) self->manager_->observerActionIsDone(self.get());
                           });
        }
    }
    std::vector<Step> steps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }
    std::vector<QXPPhotoPtr> photos() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return photos_;
    }

private:
    std::shared_ptr<QXPSlideshowManager> manager_;
    const double delay_;
    const Clock::TimePoint start_;
    mutable std::mutex mutex_;
    std::vector<Step> steps_;
    std::vector<QXPPhotoPtr> photos_;
};

// One playlist item per letter: P a photo (a cloud record: type 3), T a Photrail item
// (type 5), V a video (type 4), M a multi-picture file (type 3, MPO).
std::shared_ptr<std::vector<QXPPhotoPtr>> makePlaylist(const std::string& kinds) {
    auto list = std::make_shared<std::vector<QXPPhotoPtr>>();
    for (char k : kinds) {
        auto p = std::make_shared<QXPPhoto>();
        p->setObjectID(std::string(1, k) + std::to_string(list->size()));
        p->setFileFormat(k == 'M' ? "MPO" : k == 'V' ? "MOV" : "JPG");
        if (k == 'T') p->setType(QXPPhotoTypePhotrail);
        list->push_back(p);
    }
    return list;
}

class Slideshow : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::useVirtual();
        start_ = Clock::now();
    }
    void TearDown() override {
        manager_->stop();
        manager_->removeAllObservers();
        EXPECT_TRUE(Clock::settle());
        Clock::useReal();
    }
    std::shared_ptr<Observer> observe(double delay) {
        auto o = std::make_shared<Observer>(manager_, delay, start_);
        manager_->addObserver(o);
        return o;
    }

    std::shared_ptr<QXPSlideshowManager> manager_ = QXPSlideshowManager::init();
    Clock::TimePoint start_{};
};

struct PaceCase {
    const char* name;
    std::string playlist;
    int32_t startIndex;
    std::vector<double> delays;  // one observer per entry, registered in order
    double run;                  // seconds of virtual time
    std::vector<Step> expected;  // what every observer is told
};

TEST_F(Slideshow, StepsFollowTheSlowestReportAndTheTimeOut) {
    const PaceCase cases[] = {
        // The step comes 3 s after the slower observer's report.
        {"cast 10 s, viewer 1 s", "PPPP", 3, {10, 1}, 45, {{3, 2}, {16, 1}, {29, 0}, {42, 3}}},
        // Nobody reports: the 30 s time-out sets the pace.
        {"never reported", "PPP", 2, {-1}, 70, {{3, 1}, {33, 0}, {63, 2}}},
        // A report from inside timesup counts for the step it reports.
        {"reported inside timesup", "PPP", 0, {0}, 10, {{3, 2}, {6, 1}, {9, 0}}},
        // One of two never reports: the time-out again.
        {"one of two silent", "PP", 1, {0, -1}, 62, {{3, 0}, {33, 1}}},
        // Videos and multi-picture files are passed over; the wrap goes from 0 to
        // the last position.
        {"passes over what it cannot show", "PVPMVVT", 2, {0}, 10, {{3, 0}, {6, 6}, {9, 2}}},
        {"one photo among videos", "VVPV", 2, {0}, 10, {{3, 2}, {6, 2}, {9, 2}}},
        {"photo, video, photo", "PVP", 2, {0}, 7, {{3, 0}, {6, 2}}},
        // A start position past the end begins from the last position.
        {"start past the end", "PTP", 9, {0}, 4, {{3, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager_ = QXPSlideshowManager::init();
        start_ = Clock::now();
        manager_->setPlaylist(makePlaylist(c.playlist));
        manager_->setIndex(c.startIndex);
        std::vector<std::shared_ptr<Observer>> observers;
        for (double d : c.delays) observers.push_back(observe(d));
        manager_->startTimerOnce();
        EXPECT_TRUE(manager_->isSlideshowing());
        ASSERT_TRUE(Clock::advance(c.run));
        for (const auto& o : observers) EXPECT_EQ(o->steps(), c.expected);
        manager_->stop();
        manager_->removeAllObservers();
        ASSERT_TRUE(Clock::settle());
    }
}

TEST_F(Slideshow, AShortenedPlaylistKeepsSteppingWithinIt) {
    auto list = makePlaylist("PPPPP");
    manager_->setPlaylist(list);
    manager_->setIndex(4);
    auto viewer = observe(0);
    manager_->startTimerOnce();
    ASSERT_TRUE(Clock::advance(3.5));
    ASSERT_EQ(viewer->steps(), (std::vector<Step>{{3, 3}}));
    // The viewer's data source drops items from the shared array during the show.
    list->resize(2);
    ASSERT_TRUE(Clock::advance(9));
    EXPECT_EQ(viewer->steps(), (std::vector<Step>{{3, 3}, {6, 1}, {9, 0}, {12, 1}}));
    auto photos = viewer->photos();
    EXPECT_EQ(photos[1], (*list)[1]);
    EXPECT_EQ(photos[2], (*list)[0]);
}

TEST_F(Slideshow, NothingToShowHaltsWithoutCallingObservers) {
    for (const std::string kinds : {"", "VMVM"}) {
        SCOPED_TRACE(kinds);
        manager_ = QXPSlideshowManager::init();
        manager_->setPlaylist(makePlaylist(kinds));
        manager_->setIndex(0);
        auto viewer = observe(0);
        manager_->startTimerOnce();
        ASSERT_TRUE(Clock::advance(100));
        EXPECT_TRUE(viewer->steps().empty());
        EXPECT_TRUE(manager_->isSlideshowing());  // halted, not stopped
        manager_->stop();
        EXPECT_FALSE(manager_->isSlideshowing());
        manager_->removeAllObservers();
    }
}

TEST_F(Slideshow, WithoutAPlaylistNothingStarts) {
    auto viewer = observe(0);
    manager_->startTimerOnce();
    EXPECT_FALSE(manager_->isSlideshowing());
    ASSERT_TRUE(Clock::advance(40));
    EXPECT_TRUE(viewer->steps().empty());
}

TEST_F(Slideshow, TheLastObserverLeavingStopsAndKeepsThePlaylist) {
    auto list = makePlaylist("PPP");
    manager_->setPlaylist(list);
    manager_->setIndex(2);
    auto viewer = observe(-1);
    manager_->addObserver(viewer);  // a second registration changes nothing
    manager_->startTimerOnce();
    ASSERT_TRUE(Clock::advance(4));
    ASSERT_EQ(viewer->steps().size(), 1u);
    // One report releases the step although the observer was added twice.
    manager_->observerActionIsDone(viewer.get());
    manager_->observerActionIsDone(viewer.get());
    ASSERT_TRUE(Clock::advance(3.5));
    ASSERT_EQ(viewer->steps().size(), 2u);
    manager_->removeObserver(viewer.get());
    EXPECT_FALSE(manager_->isSlideshowing());
    EXPECT_EQ(manager_->playlist(), list);
    EXPECT_EQ(manager_->index(), 0);
    ASSERT_TRUE(Clock::advance(100));  // both timers were cancelled
    EXPECT_EQ(viewer->steps().size(), 2u);
}

TEST_F(Slideshow, AStopAfterAReportFromAnotherThreadArmsNothing) {
    manager_->setPlaylist(makePlaylist("PP"));
    manager_->setIndex(1);
    auto viewer = observe(-1);
    manager_->startTimerOnce();
    ASSERT_TRUE(Clock::advance(3.5));
    ASSERT_EQ(viewer->steps().size(), 1u);
    // The report queues the timer's arming on main; the stop comes before main runs it.
    std::thread reporter([this, &viewer] { manager_->observerActionIsDone(viewer.get()); });
    reporter.join();
    manager_->stop();
    ASSERT_TRUE(Clock::advance(100));
    EXPECT_EQ(viewer->steps().size(), 1u);
}

}  // namespace
