// zqe_pc: the user's PC on loopback as a program.
//
//   zqe_pc --cloud DIR/services.json --user NAME --password-file FILE --folder DIR
//          [--name "Kim's PC"] [--relay] [--refuse-direct] [--camera-photos]
//
// FILE holds the user's password (one line; a pipe does too, as `--password-file
// <(command)` gives one), read once at the start and left as it is. The password is
// never taken on the command line, where every user of the machine can read it.
//
// Signs in to the loopback cloud described by services.json (trusting its "ca" and
// resolving its "resolve" list), serves the folder (sample media made when it is
// empty; with --camera-photos its photos are of a camera's size), prints
// {"user_id","device_id","direct_port","dataset","hosted_dataset"} on one line (the
// media-metadata dataset and the dataset of the folder's files), and runs
// until SIGINT or SIGTERM; SIGHUP reads the folder again and publishes what changed.
// Its tunnel keys come from the cloud as a real PC's do, and it stays logged in at the
// cloud's notification server, so a daemon of the same user sees it online and reaches
// it over a direct tunnel (its DIRECT_INTERNAL route on 127.0.0.1) or, with --relay,
// through the cloud's relay server (its PROXY route); --refuse-direct closes direct
// links at once, which leaves the relay. A daemon that browses the PC's catalog and
// fetches thumbnails and photos from it needs nothing else of the PC.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <unistd.h>

#include "password_file.h"
#include "pc_device.h"
#include "ts2_link_settings.h"
#include "vplex_http2.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_republish = 0;
void OnStop(int) { g_stop = 1; }
void OnHup(int) { g_republish = 1; }

int Usage(const std::string& why = {}) {
    if (!why.empty()) std::fprintf(stderr, "zqe_pc: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: zqe_pc --cloud services.json --user NAME --password-file FILE --folder DIR [--name NAME] "
                 "[--relay] [--refuse-direct] [--camera-photos]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::string services, user, passwordFile, folder, name = "Kim's PC";
    bool relay = false, refuseDirect = false, cameraPhotos = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        if (a == "--cloud" ? !value(&services)
            : a == "--user" ? !value(&user)
            : a == "--password-file" ? !value(&passwordFile)
            : a == "--folder" ? !value(&folder)
            : a == "--name" ? !value(&name)
            : a == "--relay" ? (relay = true, false)
            : a == "--refuse-direct" ? (refuseDirect = true, false)
            : a == "--camera-photos" ? (cameraPhotos = true, false)
            : true)
            return Usage(a == "--password" ? "--password is not taken: every user of the machine can read a command "
                                             "line; give --password-file FILE"
                                           : "");
    }
    if (services.empty() || user.empty() || folder.empty()) return Usage();
    std::string password;
    if (!passwordFile.empty()) {
        std::string error, warning;
        std::optional<std::string> read = zqe_testing::ReadPasswordFile(passwordFile, &error, &warning);
        if (!warning.empty()) std::fprintf(stderr, "zqe_pc: warning: %s\n", warning.c_str());
        if (!read) return Usage(error);
        password = std::move(*read);
    }
    std::ifstream in(services);
    const auto json = nlohmann::ordered_json::parse(in, nullptr, false);
    auto endpoints = zqe_pc::CloudEndpoints::FromServicesJson(json);
    if (!endpoints || !json.contains("ca") || !json.contains("resolve")) {
        std::fprintf(stderr, "zqe_pc: %s is not a loopback cloud's services.json\n", services.c_str());
        return 1;
    }
    VPLHttp2::SetCaFile(json["ca"].get<std::string>());
    VPLHttp2::SetResolveList(json["resolve"].get<std::string>());

    zqe_pc::PcOptions o;
    o.folder = folder;
    o.user = user;
    o.password = password;
    o.deviceName = name;
    o.cloud = *endpoints;
    o.relay = relay;
    o.samplePhotos = cameraPhotos ? zqe_pc::SamplePhotos::camera : zqe_pc::SamplePhotos::small;
    // The relay server listens on the loopback cloud's own port.
    Ts2::Link::Settings link = Ts2::Link::CurrentSettings();
    link.relayPort = endpoints->pxd;
    Ts2::Link::SetSettingsForTest(&link);
    zqe_pc::PcDevice pc(o);
    if (!pc.Start()) {
        std::fprintf(stderr, "zqe_pc: %s\n", pc.LastError().c_str());
        return 1;
    }
    pc.RefuseDirect(refuseDirect);
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    std::signal(SIGHUP, OnHup);
    std::cout << nlohmann::ordered_json{{"user_id", pc.UserId()},
                                        {"device_id", pc.DeviceId()},
                                        {"direct_port", pc.DirectPort()},
                                        {"dataset", pc.MetadataDataset()},
                                        {"hosted_dataset", pc.HostedDataset()}}
                     .dump()
              << std::endl;
    while (!g_stop) {
        if (g_republish) {
            g_republish = 0;
            const int n = pc.Publish();
            std::fprintf(stderr, "zqe_pc: published %d collection files\n", n);
        }
        usleep(100 * 1000);
    }
    pc.Stop();
    return 0;
}
