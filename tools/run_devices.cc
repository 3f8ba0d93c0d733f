/*
 * Starts the programs of a run and talks with them through their output lines and, for a device,
 * its standard input. Control goes from StartCloud, whose services line gives CreateUser its URL,
 * to StartDevice and WaitDeviceReady, with commands and upload checks after that. Output is read
 * through ParseJsonLine, so ordinary log lines mixed in are passed over. The functions share no
 * state: what one learns reaches the next through the caller.
 */
#include "run_devices.h"

#include <cstdio>
#include <fstream>

#include "pc_media.h"
#include "run_http.h"

namespace fs = std::filesystem;

namespace zqe_run {

// Parsing runs with exceptions off, so a broken line comes back as a discarded value instead of
// throwing. The look at the first character spares plain log lines the parser.
std::optional<Json> ParseJsonLine(const std::string& line) {
    if (line.empty() || line[0] != '{') return std::nullopt;
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

bool WriteFileAtomically(const fs::path& p, const std::string& bytes) {
    // For a/b.jpg the bytes go to a/.b.jpg.part. Staying in the same folder keeps the rename
    // within one file system. The name follows from p alone, so one writer at a time may work on
    // p.
    const fs::path tmp = p.parent_path() / ("." + p.filename().string() + ".part");
    {
        // The inner block closes the stream before the rename; otherwise bytes still in its buffer
        // could be missing when the file appears under its real name.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    return !ec;
}

bool StartCloud(Child* cloud, const std::string& program, const fs::path& data, const std::string& log,
                bool keepPorts, Json* services, std::string* error) {
    std::vector<std::string> argv = {program, "--data", data.string()};
    if (keepPorts) argv.push_back("--keep-ports");
    if (!cloud->Start("cloud", argv, log)) {
        *error = cloud->Error();
        return false;
    }
    std::string line;
    if (!cloud->WaitForLine([](const std::string& l) { return ParseJsonLine(l).has_value(); },
                            std::chrono::seconds(30), &line)) {
        *error = "the loopback cloud did not come up (see " + log + ")";
        return false;
    }
    *services = *ParseJsonLine(line);
    // CreateUser indexes "control" on a const Json, which requires the key to exist, so a line
    // without it has to be stopped here.
    if (!services->contains("control") || !services->contains("ca")) {
        *error = "its services line lacks the control interface: " + line;
        return false;
    }
    return true;
}

bool CreateUser(const Json& services, const std::string& name, const std::string& password, std::string* id,
                std::string* error) {
    const std::string url = "http://" + services["control"].get<std::string>() + "/users";
    const HttpReply r = HttpCall("POST", url, Json{{"name", name}, {"password", password}}.dump(),
                                 {{"Content-Type", "application/json"}});
    if (!r.Ok()) {
        *error = "creating the user failed: rc " + std::to_string(r.rc) + ", status " + std::to_string(r.status) + " " +
                 r.body;
        return false;
    }
    // The status already reported success, so an odd body is no failure. The id stays JSON text: a
    // string keeps its quotes, a missing id gives null, and a body that is no object gives "?".
    const Json j = Json::parse(r.body, nullptr, false);
    *id = j.is_object() ? j.value("id", Json()).dump() : "?";
    return true;
}

bool StartDevice(Child* device, const DeviceSetup& s, const std::string& childName, const std::string& log,
                 std::string* error) {
    std::error_code ec;
    for (const char* sub : {"camera", "photos", "lowres", "sync"}) fs::create_directories(s.home / sub, ec);
    if (ec) {
        *error = "cannot make the device's folders under " + s.home.string() + ": " + ec.message();
        return false;
    }
    std::vector<std::string> argv = {s.program,
                                     "--cloud",
                                     s.services,
                                     "--data",
                                     (s.home / "data").string(),
                                     "--user",
                                     s.user,
                                     "--password-file",
                                     s.passwordFile,
                                     "--name",
                                     s.name,
                                     "--camera",
                                     (s.home / "camera").string(),
                                     "--photos",
                                     (s.home / "photos").string(),
                                     "--lowres",
                                     (s.home / "lowres").string(),
                                     "--sync",
                                     (s.home / "sync").string()};
    argv.insert(argv.end(), s.extra.begin(), s.extra.end());
    // The last argument keeps standard input open; without it Send fails and DeviceCommand cannot
    // reach the device.
    if (!device->Start(childName, argv, log, true)) {
        *error = device->Error();
        return false;
    }
    return true;
}

bool WaitDeviceReady(Child* device, std::chrono::milliseconds timeout, Json* ready, std::string* error) {
    std::string line;
    // Waiting for either event lets a refused sign-in end the wait at once instead of using up the
    // time-out.
    const bool seen = device->WaitForLine(
        [](const std::string& l) {
            const auto j = ParseJsonLine(l);
            return j && (j->value("event", "") == "ready" || j->value("event", "") == "error");
        },
        timeout, &line);
    if (!seen) {
        *error = device->Running() ? "no sign-in within the time-out (see " + device->LogPath() + ")"
                                   : "the device program exited (see " + device->LogPath() + ")";
        return false;
    }
    *ready = *ParseJsonLine(line);
    if (ready->value("event", "") == "error") {
        *error = "start or sign-in failed: " + line;
        return false;
    }
    return true;
}

std::optional<Json> DeviceCommand(Child* device, const std::string& name, std::chrono::milliseconds timeout) {
    // Counted before sending: a quick reply could otherwise land before the starting point and be
    // missed. Starting here also skips replies already printed for earlier commands of the same
    // name.
    const size_t from = device->LineCount();
    if (!device->Send(name)) return std::nullopt;
    std::string line;
    if (!device->WaitForLine(
            [&](const std::string& l) {
                // For sync, both {"reply":"sync"} and {"reply":"error","command":"sync"} match, so
                // a caller has to look at "reply" to tell success from refusal, as AskToSync does.
                const auto j = ParseJsonLine(l);
                return j && j->contains("reply") &&
                       ((*j)["reply"] == name || ((*j)["reply"] == "error" && j->value("command", "") == name));
            },
            timeout, &line, from))
        return std::nullopt;
    return ParseJsonLine(line);
}

std::optional<Json> AskToSync(Child* device) {
    const auto r = DeviceCommand(device, "sync", std::chrono::seconds(10));
    if (!r || r->value("reply", "") != "sync") return std::nullopt;
    return r->value("rc", Json(0));
}

// Take `from` with LineCount before adding photos, or an earlier in-sync report would end the wait
// too soon.
bool AwaitPhotoStreamUploaded(Child* device, size_t from, std::chrono::milliseconds timeout) {
    return device->WaitForLine(
        [](const std::string& l) {
            const auto j = ParseJsonLine(l);
            if (!j || j->value("feature", "") != "SYNC_FEATURE_PHOTRAIL_UPLOAD" || !j->contains("status")) return false;
            const Json& st = (*j)["status"];
            // A missing pending_files reads as -1, so a report without the count is not taken for
            // none pending.
            return st.is_object() && st.value("status", "") == "CCD_FEATURE_STATE_IN_SYNC" &&
                   st.value("pending_files", -1) == 0;
        },
        timeout, nullptr, from);
}

CameraPhoto GeneratedPhoto(int index) {
    char name[64], date[32];
    // Index 75 gives 20240615_101575.jpg, dated 2024:06:15 10:15:15: the name takes the index
    // modulo 100, the seconds modulo 60. Names therefore repeat after 100 photos and dates after
    // 60. The index must not be negative, since it also picks the entry of kinds.
    std::snprintf(name, sizeof name, "2024061%d_1015%02d.jpg", index % 10, index % 100);
    std::snprintf(date, sizeof date, "2024:06:1%d 10:15:%02d", index % 10, index % 60);
    // A camera's pictures: stored landscape and taken turned (Exif orientation 6: shown
    // upright as a portrait) or upside down (3), and one stored as a portrait.
    static const struct {
        int width, height, orientation;
    } kinds[] = {{4000, 3000, 6}, {4000, 3000, 3}, {3000, 4000, 1}};
    const auto& k = kinds[index % 3];
    return {name, date, zqe_pc::MakeCameraJpeg(k.width, k.height, 100 + index, date, k.orientation)};
}

}  // namespace zqe_run
