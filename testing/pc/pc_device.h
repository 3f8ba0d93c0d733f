// The user's PC on loopback: a media server and personal storage node that a daemon
// reaches through tunnels. It signs in to the loopback cloud as a PC of a user, links,
// registers its storage routes (its direct tunnel listener on 127.0.0.1 and the relay),
// publishes the catalog of its media folder as collection files (and photo thumbnails)
// into the user's media-metadata dataset, and answers over accepted tunnels:
//
//   /rf/dir/<dataset>/<path>          GET listing {"numOfFiles","fileList":[{"name","type",
//                                     "size","lastChanged"}]} (index, max, sortBy); PUT makes it.
//                                     A symbolic link is type "shortcut" with "target_type"
//                                     dir, file or other and, for the first two, "target_path"
//   /rf/file/<dataset>/<path>         GET/HEAD with Range; PUT or POST stores the body; DELETE
//   /rf/filemetadata/<dataset>/<path> GET one entry of the listing's form
//   /mm/<device>/c/<object>[/<name>]  content, with Range and the DLNA headers; with the
//                                     transcoding headers a photo is answered scaled down
//   /mm/<device>/t/<object>/<collection>/<ext>  the thumbnail, with Range
//   /mediafile/tag/<device>/<object>  GET the object's catalog record as JSON; PUT or POST
//                                     is kept (Requests()) and answered 200
//   /cmd/<device>/<command>           200 with {"deviceId","command"}
// (also under /media_rf). Paths inside the folder are percent-decoded and may not leave it,
// neither by ".." nor through a symbolic link (403).
//
// Without a user name it runs without the cloud (tunnels and answers only), its device
// id then being the tunnel local information's.
//
// Thread safety: Start and Stop from one thread; the rest from any thread.
#ifndef ZQE_TESTING_PC_PC_DEVICE_H
#define ZQE_TESTING_PC_PC_DEVICE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pc_cloud.h"
#include "pc_local_info.h"
#include "pc_media.h"
#include "pc_tunnels.h"

namespace zqe_pc {

struct PcOptions {
    std::string folder;                 // the served media folder (made when missing)
    bool makeSamples = true;            // fill an empty folder with the sample media
    SamplePhotos samplePhotos = SamplePhotos::small;  // of that size
    std::string user, password;         // empty user: no cloud
    std::string deviceName = "Kim's PC";
    // The device it signs in as: none, a new device; an earlier run's Identity(), that
    // device again, as a PC that starts again is.
    DeviceIdentity identity;
    CloudEndpoints cloud;
    Ts2::LocalInfo* localInfo = nullptr;  // the PC's tunnel keys, not owned
    // Used when localInfo is null: makes the tunnel local information once the cloud
    // has given the PC its ids (owned by the PcDevice).
    std::function<std::unique_ptr<Ts2::LocalInfo>(uint64_t userId, uint64_t deviceId)> makeLocalInfo;
    // With neither (and a user): the keys come from the cloud as a real PC's do
    // (CloudLocalInfo), and the PC keeps a notification-server connection, through which
    // the user's other devices see it online and the relay reaches it.
    bool relay = false;                 // also accept tunnels through the relay
    TunnelServer::Options tunnels;  // its port: an earlier run's DirectPort() to listen there again
};

// One request as the PC received it.
struct HttpRequest {
    std::string method, target, path, query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string Header(const std::string& lowerName) const;
};

class PcDevice {
public:
    explicit PcDevice(PcOptions options);
    ~PcDevice();  // Stop()
    PcDevice(const PcDevice&) = delete;
    PcDevice& operator=(const PcDevice&) = delete;

    // Makes the samples, signs in, links, starts the tunnels, registers the routes and
    // publishes the catalog. False (with LastError()) when a step fails; what started
    // is stopped again.
    bool Start();
    void Stop();
    const std::string& LastError() const { return error_; }

    // Reads the folder again and publishes the collections that changed (new files with
    // a new timestamp; the superseded and vanished ones are deleted). Returns the number
    // of collection files put, or a negative error.
    int Publish();
    // The timestamp of the newest publication (0 before the first).
    uint64_t LastTimestamp() const;
    Catalog CurrentCatalog() const;
    uint64_t MetadataDataset() const { return dataset_; }
    // The user's dataset of this PC's folder (remote file access; 0 without the cloud).
    uint64_t HostedDataset() const { return hosted_; }
    // True while the notification server has the PC logged in (cloud keys only).
    bool NotifierLoggedIn() const;

    // Direct links are closed on arrival (the relay route remains).
    void RefuseDirect(bool refuse);
    // Offline: no tunnels at all, no routes registered, and (with cloud keys) logged out
    // of the notification server; back online does all of that again.
    bool SetOffline(bool offline);

    // The served folder.
    const std::string& Folder() const { return o_.folder; }
    uint64_t DeviceId() const;
    uint64_t UserId() const;
    uint16_t DirectPort() const;
    // The device it signed in as (for PcOptions::identity of a later run).
    const DeviceIdentity& Identity() const { return o_.identity; }
    TunnelServer* Tunnels() { return tunnels_.get(); }

    // One request answered as over a tunnel (raw HTTP in, raw HTTP out).
    std::string Answer(const std::string& rawRequest);
    std::vector<HttpRequest> Requests() const;

    // Refused edits.
    // From now on every edit that names one of `objectIds` is answered 500 (and still
    // kept in Requests()): a tag edit (PUT or POST of /mediafile/tag/<device>/<object>,
    // which is also how deletes and folder deletes arrive) by the object of its path or
    // the "objectid" of its JSON body; a file upload or delete (PUT, POST or DELETE of
    // /rf/file/<dataset>/<path>) by the catalog object at that path or by the path
    // itself. Reads are never refused. An empty set refuses nothing again.
    void RefuseEdits(std::set<std::string> objectIds);

    // A PC that stops answering part way, for the requests whose path begins with
    // `pathPrefix` ("" for every request) from now on:
    //   silent     the request is read, and nothing is sent;
    //   stallBody  the head and the first half of the body are sent, then nothing;
    //   cutBody    the head and the first half of the body are sent, then the tunnel is
    //              closed (FIN).
    // A held answer (silent, stallBody) goes on where it stopped once the stall is set
    // back to none (the PC answers again), and is given up when the opener closes the
    // tunnel or the PC stops.
    enum class Stall { none, silent, stallBody, cutBody };
    void SetStall(Stall stall, std::string pathPrefix = "");
    // Answers held or cut so far, and those being held now.
    int StallsTaken() const;
    int StallsHeld() const;

private:
    void serveTunnel(TunnelStream& stream);
    std::string answer(const HttpRequest& r);
    std::string answerRf(const HttpRequest& r, const std::vector<std::string>& seg);
    std::string answerMm(const HttpRequest& r, const std::vector<std::string>& seg);
    std::string answerMediafile(const HttpRequest& r, const std::vector<std::string>& seg);
    int registerRoutes(bool withRoutes);
    bool startCloudKeys();

    PcOptions o_;
    std::string error_;
    std::unique_ptr<CloudClient> cloud_;
    std::unique_ptr<Ts2::LocalInfo> ownedInfo_;
    std::unique_ptr<PcNotifier> notifier_;
    // Serialises the cloud client between the PC's own calls and the transport's
    // credential reads.
    mutable std::recursive_mutex cloudMu_;
    uint64_t hosted_ = 0;
    std::unique_ptr<TunnelServer> tunnels_;
    uint64_t dataset_ = 0;
    mutable std::mutex mu_;
    Catalog catalog_;
    std::map<std::pair<int, std::string>, std::pair<std::string, uint64_t>> published_;  // -> (digest, timestamp)
    uint64_t lastTimestamp_ = 0;
    std::vector<HttpRequest> requests_;
    bool offline_ = false;
    // Refused edits.
    bool refusedEdit(const HttpRequest& r, const std::vector<std::string>& seg) const;
    std::set<std::string> refused_;  // guarded by mu_
    // Folder deletes.
    // A "delete_folder" tag edit: the photos of the collection `destination` are removed
    // from the folder (the catalog changes with the next Publish()); 404 when the
    // collection holds no photo.
    std::string answerDeleteFolder(const std::string& destination);
    // Stalls.
    // Sends `answer` as the stall set for `path` says.
    void sendAnswer(TunnelStream& stream, const std::string& path, const std::string& answer);
    Stall stall_ = Stall::none;  // guarded by mu_, as the two below
    std::string stallPrefix_;
    int stallsTaken_ = 0, stallsHeld_ = 0;
};

// Parses one raw request (head and body). False when the head is malformed.
bool ParseRequest(const std::string& raw, HttpRequest* out);
std::string PercentDecode(const std::string& s);

}  // namespace zqe_pc

#endif
