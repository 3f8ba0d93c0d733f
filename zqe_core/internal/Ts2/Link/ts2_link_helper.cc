/*
 * Holds what the link helpers share: base constructors that store the peer, handler and local
 * information, thread spawning, instance id conversion, disposal of sockets that come too late,
 * and a semaphore wrapper.
 */
#include "ts2_link_helper.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "file_utils.h"
#include "log.h"
#include "pxd_client.h"
#include "vpl_error.h"

namespace Ts2::Link {

ConnectHelper::ConnectHelper(uint64_t remoteUserId, uint64_t remoteDeviceId, uint32_t remoteInstanceId,
                             ConnectedSocketHandler handler, void* context, LocalInfo* localInfo)
    : remoteUserId(remoteUserId),
      remoteDeviceId(remoteDeviceId),
      remoteInstanceId(remoteInstanceId),
      connectedSocketHandler(handler),
      connectedSocketHandlerContext(context),
      localInfo(localInfo) {}

AcceptHelper::AcceptHelper(AcceptedSocketHandler handler, void* context, LocalInfo* localInfo)
    : acceptedSocketHandler(handler), acceptedSocketHandlerContext(context), localInfo(localInfo) {}

void LogLateCallback() { LOG_WARN("Ignoring late callback"); }

void CloseLateSocket(VPLSocket__t socket) {
    if (socket != VPLSOCKET_INVALID) VPLSocket_Close(socket);
}

void CloseLateLoginSocket(uint64_t result, VPLSocket__t socket) {
    // For other results the login thread closes the socket itself, so closing it here too could
    // hit a reused descriptor.
    if (result == PXD_RESULT_SUCCESSFUL) CloseLateSocket(socket);
}

int SpawnLinkThread(VPLThread_fn_t fn, void* arg, VPLDetachableThreadHandle__t* handle) {
    return Util_SpawnThread(fn, arg, 16 * 1024, true, handle);
}

std::string InstanceText(uint32_t instanceId) { return std::to_string(instanceId); }

bool ParseInstance(const char* text, uint32_t* out) {
    // strtoull alone would skip blanks and accept a sign, so " 7" and "+7" are refused here.
    // Further down "7x" fails on the end check and 4294967296 on the range check, while 4294967295
    // passes.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

Semaphore::Semaphore() {
    valid_ = VPLSem_Init(&sem_, 1, 0) == VPL_OK;
    if (!valid_) LOG_ERROR("Failed to create semaphore.");
}

Semaphore::~Semaphore() {
    if (valid_) VPLSem_Destroy(&sem_);
}

void Semaphore::Post() {
    if (valid_) VPLSem_Post(&sem_);
}

// Without a working semaphore this fails at once instead of blocking, and Post does nothing.
int Semaphore::TimedWait(VPLTime_t timeout) { return valid_ ? VPLSem_TimedWait(&sem_, timeout) : VPL_ERR_INVALID; }

}  // namespace Ts2::Link
