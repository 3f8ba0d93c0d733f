// The loopback cloud and a user's devices as the programs of a run start them (the main
// job, the app's start benchmark): the cloud (testing/cloud's zqe_cloud) on a data folder
// of its own, a user made through its control interface, a device (testing/device's
// zqe_device) signed in as that user, the photos a run drops into the device's camera
// folder, and the device's commands and reports (one JSON object per line of its
// standard output).
//
// Every wait is bounded by its time-out and ends at once when the run is interrupted.
//
// Thread safety: one thread drives a Child (run_children.h); the free functions hold no state.
#ifndef ZQE_TOOLS_RUN_DEVICES_H
#define ZQE_TOOLS_RUN_DEVICES_H

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_children.h"

namespace zqe_run {

using Json = nlohmann::ordered_json;

// The JSON object a program printed as `line`; nullopt for any other line.
std::optional<Json> ParseJsonLine(const std::string& line);

// Writes `bytes` beside `p` and renames them in, so a watcher never sees half a file.
bool WriteFileAtomically(const std::filesystem::path& p, const std::string& bytes);

// Starts the cloud `program` on `data` (its output into `log`) and waits for the services
// it prints once it listens (what it also writes to <data>/services.json). `keepPorts`: a
// cloud started again on a kept folder listens where it did. False with *error when it
// cannot start, does not come up or names no control interface.
bool StartCloud(Child* cloud, const std::string& program, const std::filesystem::path& data, const std::string& log,
                bool keepPorts, Json* services, std::string* error);

// Makes the user `name` through the cloud's control interface; its id (as the cloud
// answered it, JSON text) in *id.
bool CreateUser(const Json& services, const std::string& name, const std::string& password, std::string* id,
                std::string* error);

struct DeviceSetup {
    std::string program;                 // zqe_device
    std::string services;                // the cloud's services.json
    std::filesystem::path home;          // its folders: data, camera, photos, lowres, sync
    std::string user, passwordFile;      // signs in with the password read from that file
    std::string name;                    // the device's name
    std::vector<std::string> extra;      // further arguments
};

// Makes the device's folders and starts it (standard input open for its commands).
bool StartDevice(Child* device, const DeviceSetup& setup, const std::string& childName, const std::string& log,
                 std::string* error);

// Waits for the device's "ready" event (signed in) in *ready; false on its "error" event,
// its exit or the time-out, with *error.
bool WaitDeviceReady(Child* device, std::chrono::milliseconds timeout, Json* ready, std::string* error);

// Sends the command `name` and waits for its reply (or its error reply).
std::optional<Json> DeviceCommand(Child* device, const std::string& name, std::chrono::milliseconds timeout);

// As the app does when the camera roll changed: the device looks through its folders
// again. Its reply's rc, or nullopt when it takes no such request (its watchers then see
// the change in their own time).
std::optional<Json> AskToSync(Child* device);

// Waits until the device reports its photo-stream uploads done (none pending), from its
// output line `from` on: the cloud then holds every photo it was given.
bool AwaitPhotoStreamUploaded(Child* device, size_t from, std::chrono::milliseconds timeout);

// The run's `index`-th generated camera photo: of a camera's size (4000x3000 or
// 3000x4000, a few MB) with the Exif orientation a camera gives a turned shot (6, 3 or
// 1 in turn), a picture of its own (a gradient the index tints), its Exif date and its
// name (as a camera names it) its own.
struct CameraPhoto {
    std::string name, date, bytes;
};
CameraPhoto GeneratedPhoto(int index);

}  // namespace zqe_run

#endif
