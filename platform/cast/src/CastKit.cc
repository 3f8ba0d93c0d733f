/*
 * Runs the worker behind a cast session and turns media channel calls into SOAP requests to the
 * renderer. A channel call records a pending command and posts a task; the worker makes the
 * request, polls the renderer, and delivers a RESPONSE that finishes the command with the same id.
 * When no task waits, the worker polls for STATUS messages while a channel is attached to a
 * started session. The engine owns the channel while the channel holds the engine weakly, so they
 * form no cycle. Delegates are called with no mutex held, so they may call back into the session,
 * channel or command.
 */
#include "cast/CastKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "cast/upnp.h"
#include "log.h"
#include "vplex_http2.h"

namespace {

std::mutex g_settingsMutex;
CastSettings g_settings;

NSError kitError(long code, const std::string& text) { return NSError::errorWithDomain_code(CastKitErrorDomain, code, text); }

// Collects a reply body up to a cap, so a device cannot make the process buffer without limit.
struct BoundedBody {
    std::string body;
    size_t cap;
};

int32_t collectBounded(VPLHttp2*, void* ctx, const char* buf, uint32_t size) {
    auto* b = static_cast<BoundedBody*>(ctx);
    // The check comes before the append, so the body never grows past cap. With a cap of 65536 and
    // 65000 bytes held, a chunk of 536 still fits and one of 537 is refused.
    if (b->body.size() + size > b->cap) return -1;  // refused: the request ends
    b->body.append(buf, size);
    return static_cast<int32_t>(size);
}

// Converts milliseconds to the microseconds of VPLTime_t: the default 5000 ms becomes 5000000.
VPLTime_t timeoutOf(const CastSettings& s) { return static_cast<VPLTime_t>(s.requestTimeout.count()) * 1000; }

// GET of a description, at most kMaxDescription bytes; none on any failure.
std::optional<std::string> fetchDescription(const std::string& url, const std::string& userAgent) {
    VPLHttp2 http;
    http.SetUri(url);
    http.SetTimeout(timeoutOf(CastKit_Settings()));
    http.AddRequestHeader("User-Agent", userAgent);
    BoundedBody b{{}, cast_upnp::kMaxDescription};
    int rc = http.GetWithCallback(reinterpret_cast<VPLHttp2_RecvCb>(&collectBounded), &b, nullptr, nullptr);
    if (rc != 0 || http.GetStatusCode() != 200) return std::nullopt;
    return b.body;
}

// Keeps "no usable reply" apart from "the renderer refused". The first becomes a network error of
// the kit, the second a UPnP error with the renderer's own code.
struct SoapOutcome {
    bool answered = false;  // a SOAP reply (normal or fault) came back
    cast_upnp::SoapReply reply;
};

SoapOutcome soapCall(const std::string& controlURL, const char* serviceType, const std::string& action,
                     const std::vector<std::pair<std::string, std::string>>& args, const std::string& userAgent) {
    SoapOutcome out;
    std::string body = cast_upnp::BuildSoapRequest(serviceType, action, args);
    // An empty body means the request did not fit the writer, and an empty URL that the device
    // lacks the service. Both count as unanswered without any request, so a volume command to a
    // renderer without RenderingControl completes with kCastErrorNetwork.
    if (body.empty() || controlURL.empty()) return out;
    VPLHttp2 http;
    http.SetUri(controlURL);
    http.SetTimeout(timeoutOf(CastKit_Settings()));
    http.AddRequestHeader("Content-Type", "text/xml; charset=\"utf-8\"");
    // SOAP 1.1 over HTTP names the action in this header, in quotes, for example
    // "urn:schemas-upnp-org:service:AVTransport:1#Play".
    http.AddRequestHeader("SOAPACTION", std::string("\"") + serviceType + "#" + action + "\"");
    http.AddRequestHeader("User-Agent", userAgent);
    BoundedBody b{{}, cast_upnp::kMaxSoapReply};
    int rc = http.PostWithReceiveCallback(body, reinterpret_cast<VPLHttp2_RecvCb>(&collectBounded), &b, nullptr, nullptr);
    int status = http.GetStatusCode();
    // Status 500 is let through because UPnP devices send their faults with it, and the body holds
    // the error code.
    if (rc != 0 || (status != 200 && status != 500)) {
        LOG_WARN("cast: %s to %s failed: rc %d status %d", action.c_str(), controlURL.c_str(), rc, status);
        return out;
    }
    std::optional<cast_upnp::SoapReply> reply = cast_upnp::ParseSoapReply(b.body);
    // A 500 whose body parses but holds no fault is not taken as success; it stays unanswered. A
    // fault sent with status 200 is still reported as a fault.
    if (!reply || (status == 500 && !reply->fault)) return out;
    out.answered = true;
    out.reply = std::move(*reply);
    return out;
}

std::string mimeTypeFor(const std::string& url, bool photo) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "mp4") return "video/mp4";
    if (ext == "mov") return "video/quicktime";
    if (ext == "m4v") return "video/x-m4v";
    return photo ? "image/jpeg" : "video/mp4";
}

}  // namespace

void CastKit_SetSettings(const CastSettings& settings) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settings = settings;
}

// Returns a copy, so no caller keeps the lock. The code below asks again for each request and
// poll, so changed settings apply from the next one on, even in a running session.
CastSettings CastKit_Settings() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_settings;
}

// ---------------------------------------------------------------------------------------
// Command handles

bool CastCommand::hasError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The domain is the error flag, not the code: a fault without a number has code 0 but still
    // the domain "upnp". A cancelled command has an empty domain and so reports no error.
    return !domain_.empty();
}
std::string CastCommand::errorDomain() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return domain_;
}
long CastCommand::errorCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return code_;
}
NSValueBox CastCommand::errorInfo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
}

// Stores the delegate and reads finished_ under one lock. Either finish runs later and finds the
// delegate, or it ran before and this call reports the outcome, so a result arriving at the same
// moment is neither lost nor told twice.
void CastCommand::setDelegate(const std::shared_ptr<CastCommandDelegate>& delegate) {
    bool tellNow, cancelled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate_ = delegate;
        tellNow = finished_;
        cancelled = cancelled_;
    }
    if (tellNow && delegate) {
        if (cancelled) delegate->commandWasCancelled(*this);
        else delegate->commandDidComplete(*this);
    }
}

void CastCommand::finish(bool cancelled, std::string domain, long code, NSValueBox info) {
    std::shared_ptr<CastCommandDelegate> delegate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first outcome wins; a later finish changes nothing and tells nobody.
        if (finished_) return;
        finished_ = true;
        cancelled_ = cancelled;
        domain_ = std::move(domain);
        code_ = code;
        info_ = std::move(info);
        delegate = delegate_.lock();
    }
    // The delegate is called after the lock is released, because it will usually read errorCode or
    // errorInfo, which take the same mutex.
    if (!delegate) return;
    if (cancelled) delegate->commandWasCancelled(*this);
    else delegate->commandDidComplete(*this);
}

// ---------------------------------------------------------------------------------------
// The session's worker

class CastSessionEngine : public std::enable_shared_from_this<CastSessionEngine> {
public:
    CastSessionEngine(CastApplicationSession* owner, std::shared_ptr<CastContext> context, CastDeviceRef device)
        : owner_(owner), context_(std::move(context)), device_(std::move(device)) {
        // Started in the constructor body, when every member is initialised, since run uses the
        // mutex, the queue and the state at once.
        thread_ = std::thread([this] { run(); });
    }
    ~CastSessionEngine() { shutdown(); }

    // Stops the worker for good. A task already running is finished, but queued ones are dropped,
    // so the commands still pending on the channel are cancelled here instead of waiting for a
    // RESPONSE.
    void shutdown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The session's destructor calls this first and the engine's destructor again; the
            // second call returns here.
            if (stop_) return;
            stop_ = true;
        }
        wake_.notify_all();
        // The join must happen without the mutex, as the worker needs it to see stop_ and leave
        // its loop.
        if (thread_.joinable()) thread_.join();
        std::shared_ptr<CastMediaChannel> channel;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            channel = std::move(channel_);
        }
        if (channel) channel->cancelPending();
    }

    // Tasks run in the order they are posted. After shutdown has begun, a task is dropped
    // silently.
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
    }

    void setDelegate(const std::shared_ptr<CastApplicationSessionDelegate>& delegate) {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate_ = delegate;
    }
    int state() const { return state_.load(); }

    bool start() {
        int expected = kCastSessionStateIdle;
        // The exchange lets only one of several simultaneous callers move the session from idle to
        // starting, so doStart is not queued twice.
        if (!state_.compare_exchange_strong(expected, kCastSessionStateStarting)) return false;
        post([this] { doStart(); });
        return true;
    }
    bool resume() {
        if (!everStarted_.load() || state_.load() != kCastSessionStateIdle) return false;
        return start();
    }
    // Changes the state at once, so new commands are refused immediately, while the cleanup and
    // the report wait their turn behind the tasks already queued.
    bool end() {
        int s = state_.load();
        if (s != kCastSessionStateStarting && s != kCastSessionStateStarted) return false;
        state_.store(kCastSessionStateEnding);
        post([this] { doEnd(); });
        return true;
    }

    // Swaps the channel under the engine's mutex, then sets the channel's link under its own
    // mutex. The two locks are never held together, which rules out a deadlock between them.
    bool attach(const std::shared_ptr<CastMediaChannel>& channel) {
        if (state_.load() != kCastSessionStateStarted) return false;
        std::shared_ptr<CastMediaChannel> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = std::move(channel_);
            channel_ = channel;
            // Makes the first poll due now, so a new channel gets its status without waiting a
            // whole interval.
            nextPoll_ = std::chrono::steady_clock::now();
        }
        // Cancelling also cuts the old channel's link to the engine. Attaching the same channel
        // again skips this, so its pending commands live on.
        if (old && old != channel) old->cancelPending();
        {
            std::lock_guard<std::mutex> lock(channel->mutex_);
            channel->engine_ = shared_from_this();
        }
        wake_.notify_all();
        return true;
    }

    // Actions (on the worker).
    void load(long cmdId, const std::string& url, const CastContentMetadata& metadata, bool autoplay) {
        const NSValueBox& type = metadata.contentInfo["content_type"];
        bool photo = type.string() && *type.string() == "photo";
        std::string didl = cast_upnp::BuildDidlLite(metadata.title, url, mimeTypeFor(url, photo),
                                                    photo ? "object.item.imageItem.photo" : "object.item.videoItem",
                                                    metadata.imageURL);
        // Forgets an earlier photo, so that the polls of this load cannot report it as shown.
        photoPending_ = false;
        SoapOutcome r = transport("SetAVTransportURI", {{"InstanceID", "0"}, {"CurrentURI", url}, {"CurrentURIMetaData", didl}});
        // A renderer shows a photo only once it is told to play it; a video waits for
        // the caller's play unless autoplay was asked.
        if (r.answered && !r.reply.fault && (autoplay || photo)) r = transport("Play", {{"InstanceID", "0"}, {"Speed", "1"}});
        // Here r is the reply of the last action sent, so a refusal by either SetAVTransportURI or
        // Play counts. With error 714 the channel gets PHOTO_STATUS 0 first and then the RESPONSE
        // with domain "upnp" and code 714.
        if (photo && r.answered && r.reply.fault &&
            (r.reply.errorCode == cast_upnp::kUPnPErrorIllegalMimeType || r.reply.errorCode == cast_upnp::kUPnPErrorUnsupportedFormat))
            deliver(NSDictionary{{"type", "PHOTO_STATUS"}, {"state", 0}});
        // Set before respond, whose own status poll can already report the photo as shown. If the
        // renderer is still in another state, such as TRANSITIONING, the flag waits for a later
        // poll.
        if (photo && r.answered && !r.reply.fault) photoPending_ = true;
        respond(cmdId, r);
    }
    // A negative position means "play from where it is" and skips the Seek.
    void play(long cmdId, double position) {
        SoapOutcome r;
        // Marked as answered so that the check below passes when there was no Seek. After a Seek,
        // r holds its real outcome, and a failed one stops the Play and is reported instead.
        r.answered = true;
        if (position >= 0) r = transport("Seek", {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", cast_upnp::FormatTime(position)}});
        if (r.answered && !r.reply.fault) r = transport("Play", {{"InstanceID", "0"}, {"Speed", "1"}});
        respond(cmdId, r);
    }
    void stopPlayback(long cmdId) { respond(cmdId, transport("Stop", {{"InstanceID", "0"}})); }
    void volume(long cmdId, double v) {
        // Scales to whole percent: 0.25 gives 25 and 1.7 gives 100. NaN is replaced first, because
        // clamp would let it through and lround has no defined result for it.
        long level = std::lround(std::clamp(std::isnan(v) ? 0.0 : v, 0.0, 1.0) * 100);
        respond(cmdId, rendering("SetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", std::to_string(level)}}));
    }
    void mute(long cmdId, bool muted) {
        respond(cmdId, rendering("SetMute", {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredMute", muted ? "1" : "0"}}));
    }

private:
    SoapOutcome transport(const std::string& action, const std::vector<std::pair<std::string, std::string>>& args) {
        return soapCall(device_->avTransportURL(), CAST_UPNP_AVTRANSPORT, action, args, context_->userAgent());
    }
    SoapOutcome rendering(const std::string& action, const std::vector<std::pair<std::string, std::string>>& args) {
        return soapCall(device_->renderingControlURL(), CAST_UPNP_RENDERING_CONTROL, action, args, context_->userAgent());
    }

    std::shared_ptr<CastApplicationSessionDelegate> delegate() {
        std::lock_guard<std::mutex> lock(mutex_);
        return delegate_.lock();
    }
    std::shared_ptr<CastMediaChannel> channel() {
        std::lock_guard<std::mutex> lock(mutex_);
        return channel_;
    }

    // Fetches the description again to see that the device is alive and has an AVTransport. It
    // serves only as a check: the actions keep using the control URLs stored in device_.
    void doStart() {
        std::optional<std::string> xml = fetchDescription(device_->location(), context_->userAgent());
        std::optional<cast_upnp::DeviceDescription> d = xml ? cast_upnp::ParseDescription(*xml) : std::nullopt;
        NSError error;
        if (!d) error = kitError(kCastErrorNetwork, "the device did not answer with its description");
        else if (d->controlURLOf(CAST_UPNP_AVTRANSPORT).empty()) error = kitError(kCastErrorNoTransport, "no AVTransport service");
        // The fetch can take as long as the request timeout, and endSession may have run
        // meanwhile. Its doEnd is then queued behind this task and makes the only report.
        if (state_.load() != kCastSessionStateStarting) return;  // ended meanwhile: the end reports
        if (error) {
            // The state changes before the report, so the delegate may start the session again
            // from inside its callback.
            state_.store(kCastSessionStateIdle);
            if (auto del = delegate()) del->applicationSessionDidFailToStartWithError(*owner_, error);
            return;
        }
        everStarted_.store(true);
        unansweredPolls_ = 0;
        // Must precede the report: attach accepts a channel only in the started state, and the
        // delegate may attach one from applicationSessionDidStart.
        state_.store(kCastSessionStateStarted);
        if (auto del = delegate()) del->applicationSessionDidStart(*owner_);
    }

    // Shared by an ordinary end, which passes no error, and by a lost device. The order is fixed:
    // the commands are cancelled, the state turns idle, and only then is the end reported, so the
    // delegate can already resume.
    void doEnd(const NSError& error = NSError{}) {
        std::shared_ptr<CastMediaChannel> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = std::move(channel_);
        }
        if (old) old->cancelPending();
        photoPending_ = false;
        state_.store(kCastSessionStateIdle);
        if (auto del = delegate()) del->applicationSessionDidEndWithError(*owner_, error);
    }

    // The status the renderer reports; none when it does not answer (`answered` tells
    // that apart from a fault) or answers with a fault.
    std::optional<NSDictionary> pollStatus(bool* answered = nullptr) {
        // This request alone decides whether the device counts as answering and whether there is a
        // status at all. If GetPositionInfo fails, the status is still returned, with position and
        // duration 0.
        SoapOutcome t = transport("GetTransportInfo", {{"InstanceID", "0"}});
        if (answered) *answered = t.answered;
        if (!t.answered || t.reply.fault) return std::nullopt;
        SoapOutcome p = transport("GetPositionInfo", {{"InstanceID", "0"}});
        // A missing value reads as an empty string and maps to unknown, as does a state not named
        // here, such as TRANSITIONING.
        const std::string& ts = t.reply.values["CurrentTransportState"];
        int state = ts == "PLAYING" ? kCastPlayerStatePlaying
                    : (ts == "STOPPED" || ts == "PAUSED_PLAYBACK") ? kCastPlayerStateStopped
                    : ts == "NO_MEDIA_PRESENT" ? kCastPlayerStateIdle : kCastPlayerStateUnknown;
        double current = 0, duration = 0;
        if (p.answered && !p.reply.fault) {
            current = cast_upnp::ParseTime(p.reply.values["RelTime"]).value_or(0);
            duration = cast_upnp::ParseTime(p.reply.values["TrackDuration"]).value_or(0);
        }
        // STOPPED counts as shown as well as PLAYING, so a renderer that stops right after
        // displaying a still image is covered. The flag is cleared first, so each load reports
        // state 1 at most once.
        if (photoPending_ && (ts == "PLAYING" || ts == "STOPPED")) {
            photoPending_ = false;
            deliver(NSDictionary{{"type", "PHOTO_STATUS"}, {"state", 1}});
        }
        return NSDictionary{{"state", state}, {"current_time", current}, {"duration", duration}};
    }

    // Polls before answering, so the RESPONSE carries the renderer's state after the action. If
    // the poll fails, the status holds no state, and the channel keeps its old values but still
    // completes the command. These polls do not count towards unansweredPolls_.
    void respond(long cmdId, const SoapOutcome& r) {
        NSDictionary status = pollStatus().value_or(NSDictionary{});
        if (!r.answered) {
            status.setObject_forKey(NSDictionary{{"domain", CastKitErrorDomain}, {"code", kCastErrorNetwork}, {"error_info", NSNull{}}}, "error");
        } else if (r.reply.fault) {
            status.setObject_forKey(NSDictionary{{"domain", CastUPnPErrorDomain}, {"code", r.reply.errorCode},
                                                 {"error_info", r.reply.errorDescription}},
                                    "error");
        }
        deliver(NSDictionary{{"type", "RESPONSE"}, {"cmd_id", cmdId}, {"status", status}});
    }

    // Takes a reference to the channel under the lock and calls it without, so that the channel
    // stays alive and its delegates may send further commands.
    void deliver(const NSDictionary& message) {
        if (auto ch = channel()) ch->didReceiveMessage(NSValueBox(message));
    }

    // The worker loop holds the mutex only while it looks at the queue and the timer, and drops it
    // around tasks and polls, since these use the network and call delegates.
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            // Tasks go before polls, so a command never waits behind more than the one poll
            // already running.
            if (!tasks_.empty()) {
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                lock.lock();
                continue;
            }
            bool polling = channel_ && state_.load() == kCastSessionStateStarted;
            auto now = std::chrono::steady_clock::now();
            if (polling && now >= nextPoll_) {
                // Counted from the start of the poll. If polling takes longer than the interval,
                // the next one is due at once, but missed polls do not pile up. Written under the
                // lock, because attach sets it from other threads.
                nextPoll_ = now + CastKit_Settings().pollInterval;
                lock.unlock();
                bool answered = true;
                std::optional<NSDictionary> status = pollStatus(&answered);
                if (status) deliver(NSDictionary{{"type", "STATUS"}, {"status", *status}});
                // A renderer switched off or gone from the network ends the session as a
                // lost connection does, so the app stops showing it as the one it plays on.
                unansweredPolls_ = answered ? 0 : unansweredPolls_ + 1;
                // Only polls in a row count, and a fault is an answer. With the default 3, two
                // unanswered polls and one answered set the count back to 0, while a third
                // unanswered one ends the session. The exchange fails if endSession has already
                // set the state to ending, whose queued doEnd then reports alone.
                int started = kCastSessionStateStarted;
                if (unansweredPolls_ >= CastKit_Settings().lostAfterPolls &&
                    state_.compare_exchange_strong(started, kCastSessionStateEnding)) {
                    unansweredPolls_ = 0;
                    doEnd(kitError(kCastErrorNetwork, "the device stopped answering"));
                }
                lock.lock();
                continue;
            }
            // Both waits end on a new task, an attached channel or shutdown. The loop then checks
            // everything afresh, so a spurious wake-up does no harm.
            if (polling) wake_.wait_until(lock, nextPoll_);
            else wake_.wait(lock);
        }
    }

    // A plain pointer, valid because the session's destructor joins the worker before the session
    // is gone.
    CastApplicationSession* const owner_;
    const std::shared_ptr<CastContext> context_;
    const CastDeviceRef device_;
    std::atomic<int> state_{kCastSessionStateIdle};
    std::atomic<bool> everStarted_{false};
    bool photoPending_ = false;  // worker only
    int unansweredPolls_ = 0;    // worker only
    // Guards the members from stop_ to nextPoll_.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::deque<std::function<void()>> tasks_;
    std::weak_ptr<CastApplicationSessionDelegate> delegate_;
    std::shared_ptr<CastMediaChannel> channel_;
    std::chrono::steady_clock::time_point nextPoll_;
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// Sessions and channels

CastApplicationSession::CastApplicationSession(std::shared_ptr<CastContext> context, CastDeviceRef device)
    : context_(std::move(context)), device_(std::move(device)),
      engine_(std::make_shared<CastSessionEngine>(this, context_, device_)) {}

// Called explicitly because a channel call on another thread may hold a reference to the engine
// for a moment. Relying on the last reference could leave the worker using owner_ after the
// session's destruction.
CastApplicationSession::~CastApplicationSession() { engine_->shutdown(); }

void CastApplicationSession::setDelegate(const std::shared_ptr<CastApplicationSessionDelegate>& delegate) {
    engine_->setDelegate(delegate);
}
bool CastApplicationSession::startSessionWithApplication_argument(const std::string&, const std::string&, const std::string&) {
    return engine_->start();
}
bool CastApplicationSession::endSession() { return engine_->end(); }
bool CastApplicationSession::resumeSession() { return engine_->resume(); }
int CastApplicationSession::sessionState() const { return engine_->state(); }
// Each call makes a new handle without state of its own; all of them attach to the same engine.
std::shared_ptr<CastApplicationChannel> CastApplicationSession::channel() const {
    return std::make_shared<CastApplicationChannel>(engine_);
}

bool CastApplicationChannel::attachMediaChannel(const std::shared_ptr<CastMediaChannel>& channel) {
    std::shared_ptr<CastSessionEngine> engine = engine_.lock();
    return engine && channel && engine->attach(channel);
}

// Ids count up from 1 within each channel and tie the RESPONSE to its command. Without a started
// session, null is returned and no id is used.
std::shared_ptr<CastCommand> CastMediaChannel::send(const std::string& type,
                                                    std::function<void(CastSessionEngine&, long)> action) {
    std::shared_ptr<CastSessionEngine> engine;
    std::shared_ptr<CastCommand> command;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        engine = engine_.lock();
        if (!engine || engine->state() != kCastSessionStateStarted) return nullptr;
        command = std::make_shared<CastCommand>(nextCmdId_++, type);
        // Recorded before the task is posted; otherwise a quick RESPONSE could find no command to
        // finish.
        pending_.push_back(command);
    }
    long id = command->cmdId();
    // The task holds the engine weakly, because it sits in the engine's own queue and a strong
    // reference there would keep the engine alive.
    std::weak_ptr<CastSessionEngine> weakEngine = engine;
    engine->post([weakEngine, action = std::move(action), id] {
        if (auto e = weakEngine.lock()) action(*e, id);
    });
    return command;
}

std::shared_ptr<CastCommand> CastMediaChannel::loadMedia_contentMetadata_autoplay(const std::string& contentID,
                                                                                  const CastContentMetadata& metadata,
                                                                                  bool autoplay) {
    return send("LOAD", [contentID, metadata, autoplay](CastSessionEngine& e, long id) { e.load(id, contentID, metadata, autoplay); });
}
std::shared_ptr<CastCommand> CastMediaChannel::resumeStream() {
    // The position -1 tells play to skip the Seek.
    return send("PLAY", [](CastSessionEngine& e, long id) { e.play(id, -1); });
}
std::shared_ptr<CastCommand> CastMediaChannel::playFrom(double position) {
    // Negative positions become 0, since play would otherwise take them as a plain resume:
    // playFrom(-3) seeks to 0:00:00.
    return send("PLAY", [position](CastSessionEngine& e, long id) { e.play(id, position < 0 ? 0 : position); });
}
bool CastMediaChannel::stopStream() {
    // The caller gets no handle, but the command stays in pending_ until its RESPONSE arrives or
    // it is cancelled.
    return send("STOP", [](CastSessionEngine& e, long id) { e.stopPlayback(id); }) != nullptr;
}
std::shared_ptr<CastCommand> CastMediaChannel::setStreamVolume(double volume) {
    return send("VOLUME", [volume](CastSessionEngine& e, long id) { e.volume(id, volume); });
}
std::shared_ptr<CastCommand> CastMediaChannel::setStreamMuted(bool muted) {
    return send("VOLUME", [muted](CastSessionEngine& e, long id) { e.mute(id, muted); });
}

int CastMediaChannel::playerState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return playerState_;
}
double CastMediaChannel::streamPosition() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
}
double CastMediaChannel::streamDuration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return duration_;
}
void CastMediaChannel::setDelegate(const std::shared_ptr<CastMediaChannelDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
}

void CastMediaChannel::didReceiveMessage(const NSValueBox& message) { handleMessage(message); }

// Updates the stored values and takes the matching command out of pending_ under the lock, then
// calls the delegates outside it. A command's delegate therefore already sees the new player state
// and may send the next command.
void CastMediaChannel::handleMessage(const NSValueBox& message) {
    if (!message.dictionary()) return;
    const std::string type = message["type"].stringValue();
    if (type != "STATUS" && type != "RESPONSE") return;
    const NSValueBox& status = message["status"];
    std::shared_ptr<CastCommand> command;
    std::shared_ptr<CastMediaChannelDelegate> delegate;
    bool update = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (type == "RESPONSE") {
            // Ids start at 1, so the -1 used for a missing or non-numeric id matches no command.
            int64_t id = message["cmd_id"].isNumber() ? message["cmd_id"].longLongValue() : -1;
            auto it = std::find_if(pending_.begin(), pending_.end(), [id](const auto& c) { return c->cmdId() == id; });
            // Also reached when the command was cancelled in the meantime; its late status is then
            // ignored too.
            if (it == pending_.end()) return;  // not a command of ours
            command = *it;
            pending_.erase(it);
        }
        // Each field is taken only if it is a number, so a partial or empty status leaves the
        // other values as they were. The delegate is told only when a state came with it.
        if (const NSDictionary* s = status.dictionary()) {
            const NSValueBox& state = (*s)["state"];
            if (state.isNumber()) {
                playerState_ = state.intValue();
                update = true;
            }
            if ((*s)["current_time"].isNumber()) position_ = (*s)["current_time"].doubleValue();
            if ((*s)["duration"].isNumber()) duration_ = (*s)["duration"].doubleValue();
        }
        delegate = delegate_.lock();
    }
    // The command is finished before the status update is announced. An error dictionary without a
    // numeric code gives code 0.
    if (command) {
        const NSValueBox& error = status["error"];
        if (error.dictionary())
            command->finish(false, error["domain"].stringValue(), error["code"].isNumber() ? error["code"].intValue() : 0, error["error_info"]);
        else
            command->finish(false, "", 0, NSValueBox());
    }
    if (update && delegate) delegate->mediaChannelDidUpdateStatus(*this);
}

// Detaches the channel and cancels what is pending. Until it is attached again, its calls return
// null or false.
void CastMediaChannel::cancelPending() {
    std::vector<std::shared_ptr<CastCommand>> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptying the list under the lock hands each command to one side only: either
        // handleMessage has already taken it out, or it is cancelled here.
        pending.swap(pending_);
        engine_.reset();
    }
    for (auto& c : pending) c->finish(true, "", 0, NSValueBox());
}
