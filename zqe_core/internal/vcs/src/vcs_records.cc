/*
 * Builds and resets session records and hands out the shared category objects, each created on
 * first use and the same on every later call.
 */
#include "vcs.h"

VcsSession::VcsSession(uint64_t userId, uint64_t deviceId, std::string urlPrefix, uint64_t sessionHandle,
                       std::string serviceTicket)
    : userId(userId),
      deviceId(deviceId),
      urlPrefix(std::move(urlPrefix)),
      sessionHandle(sessionHandle),
      serviceTicket(std::move(serviceTicket)) {}

// Assigning a default-built session resets each field without naming it here.
void VcsSession::clear() { *this = VcsSession(); }

// Leaked on purpose: datasets of sync configurations keep pointers to them until exit.
const VcsCategory& VcsCategory::metadata() {
    static const VcsCategory* category = new VcsCategory("metadata");
    return *category;
}

const VcsCategory& VcsCategory::notes() {
    static const VcsCategory* category = new VcsCategory("notes");
    return *category;
}
