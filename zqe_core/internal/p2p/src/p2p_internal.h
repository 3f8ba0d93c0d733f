// The attempt record and the attempt thread of the peer-to-peer connect.
#ifndef ZQE_P2P_INTERNAL_H
#define ZQE_P2P_INTERNAL_H

#include <cstdint>

#include "p2p.h"
#include "vpl_socket.h"
#include "vpl_time.h"
#include "vplex_trace.h"

#define P2P_ERR(...) VPLTRACE_LOG_ERR(VPLTRACE_GRP_LIB, 0, __VA_ARGS__)
#define P2P_WARN(...) VPLTRACE_LOG_WARN(VPLTRACE_GRP_LIB, 0, __VA_ARGS__)
#define P2P_INFO(...) VPLTRACE_LOG_INFO(VPLTRACE_GRP_LIB, 0, __VA_ARGS__)

// Handed to the attempt thread, which frees it before it calls back.
struct p2p_args_t {
    int validation = 0;          // 0, or the failure found before the thread started
    VPLSocket_addr_t local{};    // the given socket's local address and port
    VPLSocket_addr_t remote{};   // the peer's external address
    uint32_t context = 0;
    p2p_callback_t callback = nullptr;
};

constexpr VPLTime_t kP2pPollTimeout = 60 * VPLTIME_SECOND;
constexpr size_t kP2pStackSize = 0x4000;

// The current length of the attempt's wait.
VPLTime_t p2p_poll_timeout();

// Makes a non-blocking IPv4 stream socket with address and port reuse, bound to
// `local`, with TCP_NODELAY (a failure of that is only a warning). 0 with the socket in
// *out, or the failing code (VPL_ERR_SOCKET when none could be made) and nothing open.
int p2p_create_bind_tcp_reuseaddr_socket(const VPLSocket_addr_t& local, VPLSocket__t* out);

// The attempt thread: takes ownership of `arg` (a p2p_args_t).
void* p2p_connect_internal(void* arg);

#endif
