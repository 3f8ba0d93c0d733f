// zqe_cloud --data DIR [--domain D] [--keep-ports]: runs the loopback cloud until SIGINT
// or SIGTERM. Prints the services' addresses (the contents of DIR/services.json) on one
// line once every service listens. With --keep-ports, a cloud started again on a folder
// listens where the folder's services.json says the last run did (as a real cloud comes
// back on its own addresses); its first start takes ports below the range the system
// hands out for the local ends of connections, so that while it is down no connection
// made on the machine can take one of them from it.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include <fstream>

#include "loopback_cloud.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: zqe_cloud --data DIR [--domain DOMAIN] [--keep-ports]\n");
    return 2;
}

// The first port of the system's range for connections' local ends (the range port 0 is
// also given from); 0 when unknown.
unsigned EphemeralRangeStart() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    return in >> low ? low : 0;
}

// Distinct random ports of the 12,000 below the ephemeral range; none (ephemeral ports)
// when the range starts too low for that.
zqe_cloud::ServicePorts PortsBelow(unsigned rangeStart, std::mt19937& random) {
    constexpr unsigned kSpan = 12000;
    zqe_cloud::ServicePorts p;
    if (rangeStart < 1024 + kSpan || rangeStart > 65536) return p;
    uint16_t* const ports[] = {&p.ias, &p.nus, &p.vsds, &p.vcs, &p.ops, &p.ans, &p.ansUdp, &p.pxd, &p.web, &p.control};
    for (size_t i = 0; i < std::size(ports); ++i) {
        uint16_t port = 0;
        while (port == 0 || std::any_of(ports, ports + i, [&](const uint16_t* q) { return *q == port; }))
            port = static_cast<uint16_t>(rangeStart - kSpan + random() % kSpan);
        *ports[i] = port;
    }
    return p;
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
    bool choosePorts = false;
    if (keepPorts) {
        std::ifstream in(options.dataDir + "/services.json");
        choosePorts = !in;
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

    // Ports of its own choice may be taken by another program: a few other choices, then
    // ephemeral ones.
    constexpr int kChoices = 8;
    const unsigned rangeStart = choosePorts ? EphemeralRangeStart() : 0;
    std::mt19937 random(std::random_device{}());
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud;
    for (int attempt = 0;; ++attempt) {
        if (choosePorts) options.ports = attempt < kChoices ? PortsBelow(rangeStart, random) : zqe_cloud::ServicePorts{};
        cloud = std::make_unique<zqe_cloud::LoopbackCloud>(options);
        if (cloud->Start()) break;
        if (!choosePorts || attempt >= kChoices) {
            std::fprintf(stderr, "zqe_cloud: %s\n", cloud->LastError().c_str());
            return 1;
        }
        cloud.reset();
    }
    std::printf("%s\n", cloud->ServicesJson().dump().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    cloud->Stop();
    return 0;
}
