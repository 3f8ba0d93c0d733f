#include "ts2_link_settings.h"

#include <mutex>

namespace Ts2::Link {

namespace {
std::mutex g_mutex;
Settings g_settings;
}  // namespace

Settings CurrentSettings() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_settings;
}

void SetSettingsForTest(const Settings* settings) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_settings = settings != nullptr ? *settings : Settings{};
}

}  // namespace Ts2::Link
