/*
 * Parses the reply without exceptions and checks its two fields independently, so a bad one is
 * skipped while the other can still be kept.
 */
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "StatMgr.hpp"
#include "log.h"

namespace {

constexpr const char* kHttpsScheme = "https://";
// The largest interval in minutes whose seconds fit 32 bits.
constexpr int64_t kMaxNextReportMinutes = UINT32_MAX / 60;

}  // namespace

void StatMgr_ReadReportReply(const std::string& body, std::string* redirectUrl, uint32_t* intervalSec) {
    redirectUrl->clear();
    *intervalSec = 0;
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // ends at the next check.
    const nlohmann::ordered_json reply = nlohmann::ordered_json::parse(body, nullptr, false);
    if (!reply.is_object()) return;
    const auto r = reply.find("redirectUrl");
    if (r != reply.end() && r->is_string() && !r->get_ref<const std::string&>().empty()) {
        const std::string& url = r->get_ref<const std::string&>();
        if (url.rfind(kHttpsScheme, 0) == 0) {
            *redirectUrl = url;
        } else {
            LOG_WARN("Ignoring a redirectUrl that is not https");
        }
    }
    const auto t = reply.find("nextReportTime");
    if (t != reply.end() && t->is_number_integer()) {
        // Larger unsigned values are clamped, or 18446744073709551615 would turn into -1; the
        // clamped value still fails the range check.
        const int64_t minutes = t->is_number_unsigned() && t->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                                    ? INT64_MAX
                                    : t->get<int64_t>();
        if (minutes >= 1 && minutes <= kMaxNextReportMinutes) {
            *intervalSec = static_cast<uint32_t>(minutes * 60);
        } else if (minutes != 0) {
            // Zero is dropped without a warning.
            LOG_WARN("Ignoring nextReportTime %lld min", static_cast<long long>(minutes));
        }
    }
}
