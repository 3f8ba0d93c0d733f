// zqe_device: one device of a user, for two-device tests and `tools/run` until the app
// exists. It runs the daemon in this process and drives it only through the daemon's
// own interface (CCDStart, the CCDI operations, CCDShutdown), as the app's command
// bridge would; it adds no behaviour of its own. It configures the daemon by file from
// the cloud's services.json (ports, CA, host names), exactly as the app does.
//
//   zqe_device --cloud DIR/services.json --data DIR --user NAME --password-file FILE
//              [--name NAME]                   device name (default "zqe device")
//              [--camera DIR --photos DIR]     photo stream: DIR uploaded; the stream
//                                              downloaded into --photos (full resolution)
//              [--lowres DIR]                  low-resolution copies of the stream
//              [--sync LOCAL_DIR[=/sync]]      the two-way folder sync of the daemon:
//                                              LOCAL_DIR with "/sync" of the user's
//                                              "Notes" dataset (the one two-way
//                                              configuration the daemon's settings offer)
//              [--conf KEY=VALUE ...]          extra lines of the daemon's configuration
//                                              (e.g. syncUpRetryInterval=5)
//
// --password-file FILE holds the user's password (one line; a pipe does too, as
// `--password-file <(command)` gives one). The password is never taken on the command
// line, where every user of the machine can read it. The file is read once, at the start,
// and left as it is: whoever made it removes it.
//
// --data DIR holds the daemon's app-data folder (DIR/app: "conf", the storage root "cc",
// the daemon's log files "logs") and the keychain (DIR/keychain). Starting again on the
// same folder resumes the signed-in device.
//
// Standard output, one JSON object per line:
//   {"event":"ready","user_id":U,"device_id":D,"http_port":P}   after sign-in and settings
//   {"event":"<payload>", ...}  each event as it is dequeued (payload names and fields as
//                               the daemon's event schema names them, e.g.
//                               {"event":"sync_feature_status_change","feature":
//                               "SYNC_FEATURE_PHOTRAIL_UPLOAD","status":{"status":
//                               "CCD_FEATURE_STATE_IN_SYNC",...}}, "dataset_content_change",
//                               "user_logout" with "reason")
//   {"reply":"<command>","rc":N, ...}  the answer to a command
//   {"event":"error","stage":"...","rc":N}  a start or sign-in step that failed (then exit 1)
// The daemon's own log lines go to its log files, never to standard output.
//
// Standard input, one command per line:
//   quit      shut the daemon down and exit 0 (also SIGTERM / SIGINT)
//   logout    sign the user out                    -> {"reply":"logout","rc":N}
//   login     sign in again, settings applied again -> {"reply":"login","rc":N} (+ "ready")
//   sync      look through the camera folder again and prompt every sync module (the
//             daemon watches no folder by itself: the app asks)  -> {"reply":"sync","rc":N}
//   devices   the user's linked devices -> {"reply":"devices","rc":N,"devices":[{"device_id",
//             "device_name","is_storage_node","device_class",...}]}
//   datasets  the user's datasets -> {"reply":"datasets","rc":N,"datasets":[{"id","name"}]}
//   catalog [DEVICE_ID]  the catalog's music tracks, music albums, photos and videos of
//             one device (decimal id), or of every linked storage node -> {"reply":
//             "catalog","rc":N,"objects":[{"device_id","filter", ...the object's fields}]}
// End of standard input leaves the device running until SIGTERM.
//
// Exit: 0 after quit or SIGTERM (CCDShutdown, CCDWaitForExit); 1 when start or sign-in
// failed; 2 on a usage error.
#include <poll.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DocSyncDown.hpp"
#include "StatMgr.hpp"
#include "SyncDown.hpp"
#include "SyncUp.hpp"
#include "ccd_core.hpp"
#include "ccd_error.h"
#include "ccdi.hpp"
#include "daemon_config.h"
#include "event_json.h"
#include "keychain.h"
#include "password_file.h"

namespace {

using json = nlohmann::ordered_json;

volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

struct Options {
    std::string services, data, user, password, name = "zqe device";
    std::string camera, photos, lowres, syncLocal;
    std::vector<std::string> conf;
};

// JSON lines go to the standard output the program was started with; the daemon's log
// lines, which it prints to file descriptor 1 as well, are sent to /dev/null (its log
// files keep them).
class Output {
public:
    bool Open() {
        fd_ = dup(STDOUT_FILENO);
        if (fd_ < 0) return false;
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0) return false;
        dup2(null, STDOUT_FILENO);
        close(null);
        return true;
    }
    void Line(const json& j) {
        const std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        std::lock_guard<std::mutex> lock(mutex_);
        size_t off = 0;
        while (off < text.size()) {
            const ssize_t n = write(fd_, text.data() + off, text.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

private:
    std::mutex mutex_;
    int fd_ = -1;
};

Output g_out;

int Usage(const char* why) {
    std::fprintf(stderr,
                 "zqe_device: %s\nusage: zqe_device --cloud services.json --data DIR --user NAME --password-file FILE "
                 "[--name NAME] [--camera DIR --photos DIR] [--lowres DIR] [--sync LOCAL_DIR[=/sync]] "
                 "[--conf KEY=VALUE ...]\n",
                 why);
    return 2;
}

// The "/sync" folder of the user's "Notes" dataset is where the daemon's notes sync puts
// its folder; no other server folder can be asked for.
constexpr const char* kNotesServerFolder = "/sync";
// The app id the device gives the daemon for its foreground state and sync requests.
constexpr const char* kAppId = "zqe_device";

std::optional<Options> Parse(int argc, char** argv, int* rc) {
    Options o;
    std::string passwordFile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        bool ok = true;
        if (a == "--cloud") ok = value(&o.services);
        else if (a == "--data") ok = value(&o.data);
        else if (a == "--user") ok = value(&o.user);
        else if (a == "--password-file") ok = value(&passwordFile);
        else if (a == "--password") {
            *rc = Usage("--password is not taken: every user of the machine can read a command line; give "
                        "--password-file FILE");
            return std::nullopt;
        }
        else if (a == "--name") ok = value(&o.name);
        else if (a == "--camera") ok = value(&o.camera);
        else if (a == "--photos") ok = value(&o.photos);
        else if (a == "--lowres") ok = value(&o.lowres);
        else if (a == "--conf") {
            ok = value(&v) && v.find('=') != std::string::npos;
            o.conf.push_back(v);
        } else if (a == "--sync") {
            ok = value(&v) && o.syncLocal.empty();
            const size_t eq = v.find('=');
            if (ok && eq != std::string::npos) {
                if (v.substr(eq + 1) != kNotesServerFolder) {
                    *rc = Usage("--sync: the daemon syncs a folder two ways only with \"/sync\" of the Notes dataset");
                    return std::nullopt;
                }
                v.resize(eq);
            }
            o.syncLocal = v;
        } else {
            ok = false;
        }
        if (!ok) {
            *rc = Usage(("bad argument " + a).c_str());
            return std::nullopt;
        }
    }
    if (o.services.empty() || o.data.empty() || o.user.empty() || passwordFile.empty()) {
        *rc = Usage("--cloud, --data, --user and --password-file are needed");
        return std::nullopt;
    }
    std::string error, warning;
    std::optional<std::string> password = zqe_testing::ReadPasswordFile(passwordFile, &error, &warning);
    if (!warning.empty()) std::fprintf(stderr, "zqe_device: warning: %s\n", warning.c_str());
    if (!password) {
        *rc = Usage(error.c_str());
        return std::nullopt;
    }
    o.password = std::move(*password);
    return o;
}

std::string Absolute(const std::string& path) {
    std::error_code ec;
    const auto p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// Writes the daemon's configuration for the cloud of services.json, as an installation
// configures it by file: the service domain and ports, the cloud's CA and its host
// names (the daemon applies them itself at start). False (with a message) when
// services.json is not a loopback cloud's.
bool ConfigureForCloud(const Options& o, const std::string& appData) {
    std::ifstream in(o.services);
    const json services = json::parse(in, nullptr, false);
    zqe_cloud::DaemonConfigOptions options;
    // The local HTTP service and the tunnels' servers listen on loopback only.
    options.extraLines.push_back("vistelUserServerName = 127.0.0.1");
    for (const std::string& line : o.conf) {
        const size_t eq = line.find('=');
        options.extraLines.push_back(line.substr(0, eq) + " = " + line.substr(eq + 1));
    }
    std::string error;
    if (!zqe_cloud::WriteDaemonConfig(services, appData, options, &error)) {
        std::fprintf(stderr, "zqe_device: %s: %s\n", o.services.c_str(), error.c_str());
        return false;
    }
    return true;
}

bool ConfigureKeychain(const std::string& root) {
    KeychainSettings s = Keychain_DefaultSettings();
    s.rootFolder = root;
    return Keychain_Configure(s) == KEYCHAIN_STATUS_OK;
}

// Reads the daemon's events until stopped and prints each one.
class EventPump {
public:
    int Start() {
        ccd::EventsCreateQueueInput in;
        ccd::EventsCreateQueueOutput out;
        const int rc = CCDIEventsCreateQueue(in, out);
        if (rc != 0) return rc;
        queue_ = out.queue_handle();
        thread_ = std::thread([this] { run(); });
        return 0;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (queue_ != 0) {
            ccd::EventsDestroyQueueInput in;
            in.set_queue_handle(queue_);
            CCDIEventsDestroyQueue(in);
            queue_ = 0;
        }
    }

private:
    void run() {
        while (!stop_) {
            ccd::EventsDequeueInput in;
            in.set_queue_handle(queue_);
            in.set_timeout(1000);
            ccd::EventsDequeueOutput out;
            const int rc = CCDIEventsDequeue(in, out);
            if (rc != 0) {
                // The queue is gone or the wait failed: pause instead of spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            for (const ccd::CcdiEvent& e : out.events()) g_out.Line(zqe_device::EventJson(e));
        }
    }

    std::atomic<bool> stop_{false};
    uint64_t queue_ = 0;
    std::thread thread_;
};

json Error(const char* stage, int rc) { return json{{"event", "error"}, {"stage", stage}, {"rc", rc}}; }

class Device {
public:
    explicit Device(Options o) : o_(std::move(o)) {}

    // Login, link, the photo-stream and folder-sync settings, then the "ready" line.
    // 0, or the failed step's code (an "error" line printed).
    int SignIn() {
        ccd::LoginInput login;
        login.set_user_name(o_.user);
        login.set_password(o_.password);
        ccd::LoginOutput lo;
        int rc = CCDILogin(login, lo);
        if (rc != 0) return fail("login", rc);
        userId_ = lo.user_id();
        ccd::LinkDeviceInput link;
        link.set_user_id(userId_);
        link.set_device_name(o_.name);
        link.set_device_class("DefaultLinux");
        rc = CCDILinkDevice(link);
        if (rc != 0) return fail("link", rc);
        rc = applySettings();
        if (rc != 0) return rc;
        // In the foreground as the app is while its user looks at it: its photos and the
        // catalog of the user's PC, music and videos included (a photo-only app would
        // leave the catalog's music and video syncs idle).
        ccd::UpdateAppStateInput ai;
        ai.set_app_id(kAppId);
        ai.set_app_type(ccd::CCD_APP_ALL_MEDIA);
        ai.set_foreground_mode(true);
        ccd::UpdateAppStateOutput ao;
        rc = CCDIUpdateAppState(ai, ao);
        if (rc != 0) return fail("app_state", rc);
        ccd::GetSystemStateInput si;
        si.set_get_device_id(true);
        ccd::GetSystemStateOutput so;
        rc = CCDIGetSystemState(si, so);
        if (rc != 0) return fail("system_state", rc);
        ccd::GetLocalHttpInfoInput hi;
        hi.set_user_id(userId_);
        hi.set_service(ccd::LOCAL_HTTP_SERVICE_REMOTE_FILES);
        ccd::GetLocalHttpInfoOutput ho;
        rc = CCDIGetLocalHttpInfo(hi, ho);
        if (rc != 0) return fail("local_http_info", rc);
        const std::string& prefix = ho.url_prefix();
        const size_t colon = prefix.rfind(':');
        const int port = colon == std::string::npos ? 0 : std::atoi(prefix.c_str() + colon + 1);
        g_out.Line(json{{"event", "ready"}, {"user_id", userId_}, {"device_id", so.device_id()}, {"http_port", port}});
        return 0;
    }

    // What the app does when its user asks for a sync: the camera folder is looked
    // through again (the daemon does not watch it by itself) and every sync module is
    // prompted. The first failure's code, else 0.
    int SyncNow() {
        int rc = 0;
        if (!o_.camera.empty()) {
            ccd::UpdateSyncSettingsInput in;
            in.set_user_id(userId_);
            in.set_trigger_camera_roll_upload_dir(Absolute(o_.camera));
            ccd::UpdateSyncSettingsOutput out;
            rc = CCDIUpdateSyncSettings(in, out);
        }
        ccd::SyncOnceInput in;
        in.set_app_id(kAppId);
        in.set_user_id(userId_);
        ccd::SyncOnceOutput out;
        const int once = CCDISyncOnce(in, out);
        return rc != 0 ? rc : once;
    }

    int Logout() {
        ccd::LogoutInput in;
        in.set_local_user_id(userId_);
        return CCDILogout(in);
    }

    json Devices() {
        ccd::ListLinkedDevicesInput in;
        in.set_user_id(userId_);
        ccd::ListLinkedDevicesOutput out;
        const int rc = CCDIListLinkedDevices(in, out);
        json list = json::array();
        for (const auto& d : out.devices()) list.push_back(zqe_device::MessageJson(d));
        return json{{"reply", "devices"}, {"rc", rc}, {"devices", list}};
    }

    json Datasets() {
        ccd::ListOwnedDatasetsInput in;
        in.set_user_id(userId_);
        ccd::ListOwnedDatasetsOutput out;
        const int rc = CCDIListOwnedDatasets(in, out);
        json list = json::array();
        for (const auto& d : out.dataset_details()) list.push_back(json{{"id", d.datasetid()}, {"name", d.datasetname()}});
        return json{{"reply", "datasets"}, {"rc", rc}, {"datasets", list}};
    }

    // The catalog's objects of `deviceId`, or of every linked storage node when it is 0,
    // as the catalog query of the daemon interface gives them (with their loopback URLs).
    json Catalog(uint64_t deviceId) {
        std::vector<uint64_t> devices;
        int rc = 0;
        if (deviceId != 0) {
            devices.push_back(deviceId);
        } else {
            ccd::ListLinkedDevicesInput in;
            in.set_user_id(userId_);
            ccd::ListLinkedDevicesOutput out;
            rc = CCDIListLinkedDevices(in, out);
            for (const auto& d : out.devices())
                if (d.is_storage_node()) devices.push_back(d.device_id());
        }
        json list = json::array();
        const media_metadata::DBFilterType_t filters[] = {
            media_metadata::MCA_MDQUERY_MUSICTRACK, media_metadata::MCA_MDQUERY_MUSICALBUM,
            media_metadata::MCA_MDQUERY_PHOTOITEM, media_metadata::MCA_MDQUERY_VIDEOITEM};
        for (uint64_t device : devices) {
            for (media_metadata::DBFilterType_t filter : filters) {
                if (rc != 0) break;
                ccd::MCAQueryMetadataObjectsInput in;
                in.set_cloud_device_id(device);
                in.set_filter_field(filter);
                ccd::MCAQueryMetadataObjectsOutput out;
                rc = CCDIMCAQueryMetadataObjects(in, out);
                for (const auto& o : out.content_objects()) {
                    json item = zqe_device::MessageJson(o);
                    item["device_id"] = device;
                    item["filter"] = media_metadata::DBFilterType_t_Name(filter);
                    list.push_back(std::move(item));
                }
            }
        }
        return json{{"reply", "catalog"}, {"rc", rc}, {"objects", list}};
    }

private:
    int fail(const char* stage, int rc) {
        g_out.Line(Error(stage, rc));
        return rc == 0 ? -1 : rc;
    }

    int applySettings() {
        ccd::UpdateSyncSettingsInput in;
        in.set_user_id(userId_);
        if (!o_.camera.empty()) {
            std::filesystem::create_directories(o_.camera);
            // Switching the upload on again moves its start to now, and pictures taken
            // before that are no longer candidates: a restarted device would never send
            // those it had not handed over before it went down. So it is switched on only
            // where it is off, as a user does once.
            ccd::GetSyncStateInput si;
            si.set_user_id(userId_);
            si.set_get_is_camera_roll_upload_enabled(true);
            ccd::GetSyncStateOutput so;
            const int asked = CCDIGetSyncState(si, so);
            if (asked != 0) return fail("sync_state", asked);
            if (!so.is_camera_roll_upload_enabled()) in.set_enable_camera_roll(true);
            in.add_add_camera_roll_upload_dirs(Absolute(o_.camera));
        }
        if (!o_.photos.empty()) {
            std::filesystem::create_directories(o_.photos);
            in.mutable_add_camera_roll_full_res_download_dir()->set_dir(Absolute(o_.photos));
        }
        if (!o_.lowres.empty()) {
            std::filesystem::create_directories(o_.lowres);
            in.mutable_add_camera_roll_low_res_download_dir()->set_dir(Absolute(o_.lowres));
        }
        if (!o_.syncLocal.empty()) {
            std::filesystem::create_directories(o_.syncLocal);
            in.mutable_configure_notes_sync()->set_enable_sync_feature(true);
            in.mutable_configure_notes_sync()->set_set_sync_feature_path(Absolute(o_.syncLocal));
        }
        if (o_.camera.empty() && o_.photos.empty() && o_.lowres.empty() && o_.syncLocal.empty()) return 0;
        ccd::UpdateSyncSettingsOutput out;
        const int rc = CCDIUpdateSyncSettings(in, out);
        if (rc != 0) {
            json e = Error("sync_settings", rc);
            e["errors"] = zqe_device::MessageJson(out);
            g_out.Line(e);
            return rc;
        }
        if (!o_.syncLocal.empty()) {
            // A "Notes" dataset this device has just made reaches its cache with the next
            // refresh of the dataset list (the service tells only the other devices); the
            // folder sync starts once the dataset is there.
            ccd::ListOwnedDatasetsInput li;
            li.set_user_id(userId_);
            ccd::ListOwnedDatasetsOutput lo;
            const int listed = CCDIListOwnedDatasets(li, lo);
            if (listed != 0) return fail("datasets", listed);
        }
        return 0;
    }

    Options o_;
    uint64_t userId_ = 0;
};

// One command line; false for "quit".
bool Command(Device& device, const std::string& line) {
    if (line == "quit") return false;
    if (line == "logout") {
        g_out.Line(json{{"reply", "logout"}, {"rc", device.Logout()}});
    } else if (line == "login") {
        const int rc = device.SignIn();
        g_out.Line(json{{"reply", "login"}, {"rc", rc}});
    } else if (line == "sync") {
        g_out.Line(json{{"reply", "sync"}, {"rc", device.SyncNow()}});
    } else if (line == "devices") {
        g_out.Line(device.Devices());
    } else if (line == "datasets") {
        g_out.Line(device.Datasets());
    } else if (line == "catalog" || line.rfind("catalog ", 0) == 0) {
        const std::string arg = line.size() > 8 ? line.substr(8) : "";
        char* end = nullptr;
        const uint64_t id = arg.empty() ? 0 : std::strtoull(arg.c_str(), &end, 10);
        if (!arg.empty() && (id == 0 || *end != '\0'))
            g_out.Line(json{{"reply", "catalog"}, {"rc", CCD_ERROR_PARAMETER}, {"objects", json::array()}});
        else
            g_out.Line(device.Catalog(id));
    } else if (!line.empty()) {
        g_out.Line(json{{"reply", "error"}, {"command", line}, {"rc", CCD_ERROR_PARAMETER}});
    }
    return true;
}

// Reads commands until quit, a stop signal or the end of input (then waits for the
// signal).
void CommandLoop(Device& device) {
    std::string pending;
    bool open = true;
    while (!g_stop) {
        if (!open) {
            usleep(100 * 1000);
            continue;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            open = false;
            continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!Command(device, line)) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rc = 0;
    std::optional<Options> o = Parse(argc, argv, &rc);
    if (!o) return rc;
    if (!g_out.Open()) return 1;
    const std::string data = Absolute(o->data);
    const std::string appData = data + "/app";
    if (!ConfigureKeychain(data + "/keychain") || !ConfigureForCloud(*o, appData)) return 1;
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    std::signal(SIGPIPE, SIG_IGN);

    if (CCDStart("zqe_device", appData.c_str(), nullptr, nullptr) != CCD_START_OK) {
        g_out.Line(Error("start", CCD_START_FAILED));
        return 1;
    }
    EventPump events;
    rc = events.Start();
    Device device(*o);
    if (rc != 0) {
        g_out.Line(Error("event_queue", rc));
    } else {
        rc = device.SignIn();
    }
    if (rc == 0) CommandLoop(device);
    events.Stop();
    CCDShutdown();
    CCDWaitForExit();
    // The sync engines and the statistics reporter go on their own threads after the
    // daemon has stopped them; the process ends only once they are gone, so that no
    // engine thread meets the exit's destruction of their shared state.
    constexpr int kEngineExitWaitMs = 30000;
    const bool gone = SyncUp_WaitDestroyed(kEngineExitWaitMs) && SyncDown_WaitDestroyed(kEngineExitWaitMs) &&
                      DocSyncDown_WaitDestroyed(kEngineExitWaitMs) &&
                      StatMgr_WaitDestroyed(static_cast<VPLTime_t>(kEngineExitWaitMs) * 1000);
    if (!gone) std::fprintf(stderr, "zqe_device: a sync engine was still running at exit\n");
    return rc == 0 ? 0 : 1;
}
