// The ring cache's slots (the re-added key keeps its slot and takes the new object) and
// the resize operation on a real operation queue against a scripted photo manager.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "photos/QXPCacheManager.h"
#include "photos/QXPResizeOperation.h"

namespace {

// A cache entry with a number, so a test can tell which addition a key returns.
class Token : public NSObject {
public:
    explicit Token(int v) : value(v) {}
    int value;
};

// Gives -1 for a missing object, a value no test stores.
int valueOf(const std::shared_ptr<NSObject>& o) {
    auto t = std::dynamic_pointer_cast<Token>(o);
    return t ? t->value : -1;
}

TEST(CacheManager, SlotsAreReusedInTurn) {
    EXPECT_EQ(QXPCacheManager::initWithSize(0), nullptr);
    EXPECT_EQ(QXPCacheManager::initWithSize(-3), nullptr);
    auto cache = QXPCacheManager::initWithSize(3);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->getCache("A"), nullptr);
    // The index is that of the slot filled last, -1 while nothing has been added.
    EXPECT_EQ(cache->index(), -1);
    int n = 0;
    // A, B and C fill slots 0 to 2 with the values 1 to 3; D wraps round to slot 0 and pushes A
    // out.
    for (const char* key : {"A", "B", "C", "D"}) cache->addObject_setKey(std::make_shared<Token>(++n), std::string(key));
    EXPECT_EQ(cache->getCache("A"), nullptr);
    EXPECT_EQ(valueOf(cache->getCache("B")), 2);
    EXPECT_EQ(valueOf(cache->getCache("C")), 3);
    EXPECT_EQ(valueOf(cache->getCache("D")), 4);
    cache->addObject_setKey(std::make_shared<Token>(5), std::string("E"));
    EXPECT_EQ(cache->getCache("B"), nullptr) << "the next addition overwrites B";
    EXPECT_EQ(valueOf(cache->getCache("E")), 5);

    // Clearing also restarts the turn: E was in slot 1, yet F goes to slot 0 and not to slot 2.
    cache->removeCache();
    EXPECT_EQ(cache->getCache("E"), nullptr);
    EXPECT_EQ(cache->index(), -1);
    cache->addObject_setKey(std::make_shared<Token>(6), std::string("F"));
    EXPECT_EQ(cache->index(), 0);
}

TEST(CacheManager, ReAddedKeyReturnsTheNewObject) {
    auto cache = QXPCacheManager::initWithSize(3);
    cache->addObject_setKey(std::make_shared<Token>(1), std::string("K"));  // slot 0
    cache->addObject_setKey(std::make_shared<Token>(2), std::string("L"));  // slot 1
    cache->addObject_setKey(std::make_shared<Token>(3), std::string("K"));  // K's own slot
    EXPECT_EQ(valueOf(cache->getCache("K")), 3) << "a re-fetched thumbnail replaces the stale one";
    EXPECT_EQ(cache->index(), 1) << "no slot taken";
    // The index stayed at 1, so M takes slot 2 and L survives. Had the second K taken a slot of
    // its own, it would have used slot 2 and M would have gone to slot 0.
    cache->addObject_setKey(std::make_shared<Token>(4), std::string("M"));  // slot 2
    EXPECT_EQ(valueOf(cache->getCache("L")), 2);
    EXPECT_EQ(valueOf(cache->getCache("K")), 3);

    // An absent key changes nothing; an absent object leaves the key without one.
    cache->addObject_setKey(std::make_shared<Token>(9), std::nullopt);
    EXPECT_EQ(cache->index(), 2);
    // A null object still uses up a turn: the index wraps from 2 to 0 and K is evicted, although a
    // lookup of N finds nothing.
    cache->addObject_setKey(nullptr, std::string("N"));  // slot 0, K goes
    EXPECT_EQ(cache->index(), 0);
    EXPECT_EQ(cache->getCache("N"), nullptr);
    EXPECT_EQ(cache->getCache("K"), nullptr);

    // With one slot every new key replaces the one before it.
    auto single = QXPCacheManager::initWithSize(1);
    single->addObject_setKey(std::make_shared<Token>(1), std::string("A"));
    single->addObject_setKey(std::make_shared<Token>(2), std::string("B"));
    EXPECT_EQ(single->getCache("A"), nullptr);
    EXPECT_EQ(valueOf(single->getCache("B")), 2);
}

// Twelve keys compete for eight slots. The threads start at keys 0, 7, 2 and 9 and step through
// all twelve, so they add the same keys and evict each other's at the same time.
TEST(CacheManager, AdditionsAndLookupsFromSeveralThreads) {
    auto cache = QXPCacheManager::initWithSize(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([cache, t] {
            for (int i = 0; i < 500; ++i) {
                const std::string key = "k" + std::to_string((t * 7 + i) % 12);
                cache->addObject_setKey(std::make_shared<Token>(i), key);
                // The result is not checked, because another thread may have evicted or replaced
                // the key since the line above.
                auto o = cache->getCache(key);
                (void)o;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Every key is held at most once: a key found gives the one slot's object.
    int found = 0;
    // The threads are done, so the count is steady. Which keys remain depends on timing, so only
    // the bounds are tested: no more than the eight slots, and at least one.
    for (int k = 0; k < 12; ++k) found += cache->getCache("k" + std::to_string(k)) ? 1 : 0;
    EXPECT_LE(found, 8);
    EXPECT_GE(found, 1);
}

// The photo manager's two answers, scripted.
class ScriptedSource : public QXPPhotoImageSource {
public:
    // Set by the test while no operation is running, which is why they need no lock; null stands
    // for nothing found. The counters and the code are atomic because the queue's threads write
    // them and the test reads them.
    std::shared_ptr<NSObject> downloaded, cached;
    std::atomic<int> downloadedAsks{0}, cachedAsks{0};
    std::atomic<int32_t> requestCode{-1};
    std::shared_ptr<NSObject> getDownloadedImageForPhoto(const QXPPhotoPtr&) override {
        ++downloadedAsks;
        return downloaded;
    }
    void cachedImageForPhoto_usingBlock_withRequestCode(const QXPPhotoPtr&, PictureBlock block,
                                                        int32_t code) override {
        ++cachedAsks;
        requestCode = code;
        // Answered later from a thread of the manager's own.
        std::lock_guard<std::mutex> lock(mutex_);
        // The picture is copied into the thread at the time of the request, so a later change of
        // cached does not alter an answer already under way.
        threads_.emplace_back([block, code, image = cached] { block(code, image); });
    }
    void join() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each thread is joined before clear, since destroying a joinable std::thread ends the
        // process. The lock is held meanwhile, so an answer must not ask this source for another
        // picture.
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Collects what reached the callback and what reached the delegate in separate lists, so a test
// can tell the route. One mutex guards both, because waitFor adds up their sizes.
struct Results {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<int32_t, std::shared_ptr<NSObject>>> callback, delegate;
    void add(std::vector<std::pair<int32_t, std::shared_ptr<NSObject>>>& list, int32_t index,
             std::shared_ptr<NSObject> o) {
        std::lock_guard<std::mutex> lock(mutex);
        list.emplace_back(index, std::move(o));
        cv.notify_all();
    }
    // The count is a running total over both lists, not the number of new results: a test waits
    // for 1 and then for 2. Gives false after 20 seconds.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return callback.size() + delegate.size() >= n; });
    }
};

// Records the image and leaves the callback it is handed uncalled, so one delivery shows up in one
// list. The Results object must outlive it, as it is held by reference.
class RecordingDelegate : public ImageResizeDoneDelegate {
public:
    explicit RecordingDelegate(Results& r) : results(r) {}
    Results& results;
    void imageResizeDidFinish_photo_downSizeImage_setCallback(int32_t index, QXPPhotoPtr, UIImagePtr image,
                                                              QXPResizeCallback) override {
        results.add(results.delegate, index, image);
    }
};

class ResizeOperation : public ::testing::Test {
protected:
    void SetUp() override { QXPSetDefaultPhotoImageSource(source_); }
    // The order matters. Running operations may still start answer threads, so the queue is
    // emptied first; those threads write to results_, so they are joined before the fixture goes.
    // Last, the process-wide source is cleared so that it does not leak into the next test.
    void TearDown() override {
        queue_->waitUntilAllOperationsAreFinished();
        source_->join();
        QXPSetDefaultPhotoImageSource(nullptr);
    }
    // The callback writes to the fixture through this, which TearDown's waiting makes possible.
    std::shared_ptr<QXPResizeOperation> op(int32_t index, const std::shared_ptr<ImageResizeDoneDelegate>& d) {
        return QXPResizeOperation::initObject_setPhoto_delegate_setCallback(
            index, std::make_shared<QXPPhoto>(), d,
            [this](int32_t i, QXPPhotoPtr, std::shared_ptr<NSObject> o) { results_.add(results_.callback, i, o); });
    }
    std::shared_ptr<ScriptedSource> source_ = std::make_shared<ScriptedSource>();
    std::shared_ptr<NSOperationQueue> queue_ = NSOperationQueue::create();
    Results results_;
    UIImagePtr image_ = UIImage::imageWithCGImage(CGImageCreateFilled(4, 4, 0xff000000));
};

TEST_F(ResizeOperation, DownloadedImageGoesToTheDelegateAndMultiPictureToTheCallback) {
    auto delegate = std::make_shared<RecordingDelegate>(results_);
    source_->downloaded = image_;
    queue_->addOperation(op(4, delegate));
    ASSERT_TRUE(results_.waitFor(1));
    // A result is recorded while main is still running, so the operation has to finish before
    // downloaded is changed below.
    queue_->waitUntilAllOperationsAreFinished();
    ASSERT_EQ(results_.delegate.size(), 1u);
    EXPECT_EQ(results_.delegate[0].first, 4);
    EXPECT_EQ(results_.delegate[0].second, image_);

    source_->downloaded = std::make_shared<QXPMultiPictureObject>();
    queue_->addOperation(op(5, delegate));
    ASSERT_TRUE(results_.waitFor(2));
    queue_->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(results_.delegate.size(), 1u) << "a multi-picture record never goes to the delegate";
    ASSERT_EQ(results_.callback.size(), 1u);
    EXPECT_EQ(results_.callback[0].first, 5);
    EXPECT_NE(std::dynamic_pointer_cast<QXPMultiPictureObject>(results_.callback[0].second), nullptr);
    // Both kinds of downloaded picture end main before the cache request.
    EXPECT_EQ(source_->cachedAsks, 0);
}

TEST_F(ResizeOperation, NothingDownloadedAsksTheCacheWithTheIndex) {
    source_->cached = image_;
    queue_->addOperation(op(7, nullptr));  // no delegate: the callback gets it
    ASSERT_TRUE(results_.waitFor(1));
    // The source stores the code before it starts the answering thread, so it is in place once a
    // result has arrived.
    EXPECT_EQ(source_->requestCode, 7);
    ASSERT_EQ(results_.callback.size(), 1u);
    EXPECT_EQ(results_.callback[0].first, 7);
    EXPECT_EQ(results_.callback[0].second, image_);

    // A delegate gone before the answer: the callback.
    auto gone = std::make_shared<RecordingDelegate>(results_);
    auto o = op(8, gone);
    // The operation holds its delegate weakly, so this destroys it before the operation runs, and
    // deliver falls back to the callback.
    gone.reset();
    queue_->addOperation(o);
    ASSERT_TRUE(results_.waitFor(2));
    EXPECT_EQ(results_.callback.size(), 2u);
    EXPECT_TRUE(results_.delegate.empty());
}

// A multi-picture file nothing holds on the device is fetched whole: its record comes
// with the fetch's answer and goes to the callback, as a downloaded one does.
TEST_F(ResizeOperation, AMultiPictureRecordTheFetchBringsGoesToTheCallback) {
    auto delegate = std::make_shared<RecordingDelegate>(results_);
    // downloaded stays null, so the record comes through the block, which must pass over the
    // living delegate just as main does.
    source_->cached = std::make_shared<QXPMultiPictureObject>();
    queue_->addOperation(op(6, delegate));
    ASSERT_TRUE(results_.waitFor(1));
    EXPECT_EQ(source_->requestCode, 6);
    EXPECT_TRUE(results_.delegate.empty());
    ASSERT_EQ(results_.callback.size(), 1u);
    EXPECT_EQ(results_.callback[0].first, 6);
    EXPECT_NE(std::dynamic_pointer_cast<QXPMultiPictureObject>(results_.callback[0].second), nullptr);
}

TEST_F(ResizeOperation, CancelledBeforeStartHandsNothing) {
    // With the queue held, the cancellation is sure to come before the operation starts.
    queue_->setSuspended(true);
    auto o = op(1, nullptr);
    queue_->addOperation(o);
    o->cancel();
    queue_->setSuspended(false);
    o->waitUntilFinished();
    // No request at all shows that the cancellation took effect before the source was asked for a
    // downloaded picture.
    EXPECT_EQ(source_->downloadedAsks, 0);
    EXPECT_EQ(source_->cachedAsks, 0);
    EXPECT_TRUE(results_.callback.empty());
}

}  // namespace
