// zqe_cloud --data DIR [--domain D] [--keep-ports]: runs the loopback cloud until SIGINT
// or SIGTERM. Prints the services' addresses (the contents of DIR/services.json) on one
// line once every service listens. With --keep-ports, a cloud started again on a folder
// listens where the folder's services.json says the last run did (as a real cloud comes
// back on its own addresses); a first start still takes ephemeral ports.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <fstream>

#include "loopback_cloud.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: zqe_cloud --data DIR [--domain DOMAIN] [--keep-ports]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    zqe_cloud::CloudOptions options;
    bool keepPorts = false;
    options.publishPhotoStream = true;  // the whole service, as devices see it
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
            options.dataDir = argv[++i];
        } else if (std::strcmp(argv[i], "--domain") == 0 && i + 1 < argc) {
            options.domain = argv[++i];
        } else if (std::strcmp(argv[i], "--keep-ports") == 0) {
            keepPorts = true;
        } else {
            return Usage();
        }
    }
    if (options.dataDir.empty()) return Usage();
    if (keepPorts) {
        std::ifstream in(options.dataDir + "/services.json");
        if (in) {
            std::optional<zqe_cloud::ServicePorts> ports =
                zqe_cloud::PortsOfServices(nlohmann::ordered_json::parse(in, nullptr, false));
            if (!ports) {
                std::fprintf(stderr, "zqe_cloud: %s/services.json names no ports to keep\n", options.dataDir.c_str());
                return 1;
            }
            options.ports = *ports;
        }
    }

    // Block the stop signals before any service thread starts, so only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    zqe_cloud::LoopbackCloud cloud(options);
    if (!cloud.Start()) {
        std::fprintf(stderr, "zqe_cloud: %s\n", cloud.LastError().c_str());
        return 1;
    }
    std::printf("%s\n", cloud.ServicesJson().dump().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    cloud.Stop();
    return 0;
}
