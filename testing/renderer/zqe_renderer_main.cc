// zqe_renderer: the project's UPnP-AV MediaRenderer (fake_upnp_renderer.h) as a program,
// for a run that lets the app cast on this machine (tools/run --cast). It answers
// searches on a UDP port of 127.0.0.1 and takes the AVTransport and RenderingControl
// actions over HTTP on another; a photo or video it is told to play it fetches once it
// has answered, as a renderer does.
//
//   zqe_renderer [--name NAME] [--fetches DIR]
//
// Standard output, one JSON object per line: first {"ready":true,"search":"127.0.0.1:<port>",
// "description":"<url>","name":"<name>"}; then each action as it comes (polls left out),
// {"command":"<action>","service":"<service>","args":{...}}, and each fetch,
// {"fetch":"<uri>","status":<n>,"bytes":<n>} (with "file":"<path>" when --fetches names a
// folder its bodies go into, as fetch-1, fetch-2, ...). It ends when its standard input
// ends or reads "quit", or on SIGTERM or SIGINT.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_upnp_renderer.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

void Print(const nlohmann::ordered_json& line) {
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

int Usage() {
    std::fprintf(stderr, "usage: zqe_renderer [--name NAME] [--fetches DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "Living Room TV", fetches;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--name" && i + 1 < argc)
            name = argv[++i];
        else if (a == "--fetches" && i + 1 < argc)
            fetches = argv[++i];
        else
            return Usage();
    }
    std::signal(SIGTERM, OnStop);
    std::signal(SIGINT, OnStop);
    std::signal(SIGPIPE, SIG_IGN);

    fake::FakeUPnPRenderer renderer(name, "uuid:zqe-renderer-" + std::to_string(getpid()));
    renderer.SetFetch(true);
    if (!renderer.Start()) {
        std::fprintf(stderr, "zqe_renderer: cannot listen on 127.0.0.1\n");
        return 1;
    }
    Print({{"ready", true}, {"search", renderer.SearchAddress()}, {"description", renderer.DescriptionUrl()},
           {"name", name}});

    size_t commands = 0, fetched = 0;
    std::string input;
    while (!g_stop) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[256];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;  // the input ended
            input.append(buf, static_cast<size_t>(n));
            if (input.find("quit") != std::string::npos) break;
            if (input.size() > 4096) input.erase(0, input.size() - 16);
        }
        const std::vector<fake::UPnPCall> calls = renderer.Commands();
        for (; commands < calls.size(); ++commands) {
            nlohmann::ordered_json args = nlohmann::ordered_json::object();
            for (const auto& [key, value] : calls[commands].args) args[key] = value;
            Print({{"command", calls[commands].action}, {"service", calls[commands].service}, {"args", args}});
        }
        const std::vector<fake::UPnPFetch> got = renderer.Fetches();
        for (; fetched < got.size(); ++fetched) {
            nlohmann::ordered_json line = {{"fetch", got[fetched].uri}, {"status", got[fetched].status},
                                           {"bytes", got[fetched].body.size()}};
            if (!fetches.empty()) {
                const std::string file = fetches + "/fetch-" + std::to_string(fetched + 1);
                std::ofstream(file, std::ios::binary) << got[fetched].body;
                line["file"] = file;
            }
            Print(line);
        }
    }
    renderer.Stop();
    return 0;
}
