/*
 * Logs a beta testing kit's take-off and checkpoints. The functions share one Kit guarded by its
 * mutex: takeOff sets the flying flag from the token's form, passCheckpoint does nothing until
 * that flag is set, and both hand their text to emit. From there a line goes to the sink and, when
 * either log option is on, once to stderr.
 */
#include "foundation/BetaTestingKit.h"

#include <cctype>
#include <cstdio>
#include <mutex>

namespace {

struct Kit {
    std::mutex lock;
    BetaTestingKit::Options options;
    std::function<void(const std::string&)> sink;
    bool flying = false;
};

Kit& kit() {
    static Kit* k = new Kit;  // lives as long as the process
    return *k;
}

bool isUuidText(const std::string& token) {
    // 32 hex digits and 4 dashes make 36 characters, grouped 8-4-4-4-12; either letter case
    // passes.
    if (token.size() != 36) return false;
    for (size_t i = 0; i < token.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? token[i] != '-' : !std::isxdigit(static_cast<unsigned char>(token[i]))) return false;
    }
    return true;
}

void emit(const std::string& line) {
    std::function<void(const std::string&)> sink;
    bool copy = false;
    {
        // The sink is copied under the lock and called after it: the mutex is not recursive, so a
        // sink that calls back into the kit would otherwise deadlock.
        auto& k = kit();
        std::lock_guard<std::mutex> guard(k.lock);
        sink = k.sink;
        copy = k.options.logToConsole || k.options.logToSTDERR;
    }
    if (sink) sink(line);
    if (copy) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

void BetaTestingKit::setOptions(const Options& options) {
    auto& k = kit();
    std::lock_guard<std::mutex> guard(k.lock);
    k.options = options;
}

void BetaTestingKit::setSink(std::function<void(const std::string& line)> sink) {
    auto& k = kit();
    std::lock_guard<std::mutex> guard(k.lock);
    k.sink = std::move(sink);
}

bool BetaTestingKit::takeOff(const std::string& token) {
    const bool ok = isUuidText(token);
    {
        auto& k = kit();
        std::lock_guard<std::mutex> guard(k.lock);
        // A refused token also clears an earlier take-off, so checkpoints stop until a valid one
        // arrives.
        k.flying = ok;
    }
    // The token itself stays out of the log: it identifies the app's account with the kit.
    emit(ok ? "[beta kit] take off" : "[beta kit] take off refused: the token is not a UUID");
    return ok;
}

bool BetaTestingKit::hasTakenOff() {
    auto& k = kit();
    std::lock_guard<std::mutex> guard(k.lock);
    return k.flying;
}

void BetaTestingKit::passCheckpoint(const std::string& name) {
    if (!hasTakenOff()) return;
    emit("[beta kit] checkpoint: " + name);
}

void BetaTestingKit::resetForTesting() {
    auto& k = kit();
    std::lock_guard<std::mutex> guard(k.lock);
    k.options = Options{};
    k.sink = nullptr;
    k.flying = false;
}
