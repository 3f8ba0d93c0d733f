// The wake-up pair: a loopback connection made through a short-lived listener.
#include "pxd_event.h"

#include <arpa/inet.h>

#include "pxd_util.h"
#include "vpl_error.h"

namespace {

constexpr int kMakeTries = 11;
constexpr VPLTime_t kMakePause = 200 * 1000;
constexpr int kListenBacklog = 10;
constexpr size_t kDrainBytes = 80;

void CloseSocket(VPLSocket__t* socket) {
    if (*socket != VPLSOCKET_INVALID) VPLSocket_Close(*socket);
    *socket = VPLSOCKET_INVALID;
}

// Under the pair's mutex.
void CloseLocked(pxd_event_t* event) {
    CloseSocket(&event->in_socket);
    CloseSocket(&event->out_socket);
    event->created = false;
}

// make_event, under the pair's mutex. The listener is closed once the pair is made, so
// nothing else on this device can connect to it afterwards.
void MakeLocked(pxd_event_t* event) {
    CloseLocked(event);
    event->broken = true;

    VPLSocket__t listener = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 0);
    if (listener == VPLSOCKET_INVALID) {
        PXD_ERROR("event server_socket creation failure");
        return;
    }
    VPLSocket_addr_t addr{VPL_PF_INET, htonl(INADDR_LOOPBACK), VPLNET_PORT_ANY};
    int rc = VPLSocket_Bind(listener, &addr);
    if (rc != VPL_OK) {
        PXD_ERROR("event bind failure %d", rc);
        CloseSocket(&listener);
        return;
    }
    rc = VPLSocket_Listen(listener, kListenBacklog);
    if (rc != VPL_OK) {
        PXD_ERROR("event listen failure %d", rc);
        CloseSocket(&listener);
        return;
    }
    addr.port = VPLSocket_GetPort(listener);

    VPLSocket__t out = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 1);
    if (out == VPLSOCKET_INVALID) {
        PXD_ERROR("event out_socket creation failure");
        CloseSocket(&listener);
        return;
    }
    rc = VPLSocket_Connect(out, &addr, sizeof(addr));
    if (rc != VPL_OK) {
        PXD_ERROR("event connection failure %d", rc);
        CloseSocket(&out);
        CloseSocket(&listener);
        return;
    }
    VPLSocket__t in = VPLSOCKET_INVALID;
    rc = VPLSocket_Accept(listener, nullptr, 0, &in);
    CloseSocket(&listener);
    if (rc != VPL_OK) {
        PXD_ERROR("event accept failure %d", rc);
        CloseSocket(&out);
        return;
    }
    event->in_socket = in;
    event->out_socket = out;
    event->created = true;
    event->broken = false;
}

}  // namespace

pxd_event_t::pxd_event_t() { pxd_mutex_init(&mutex); }

pxd_event_t::~pxd_event_t() {
    {
        PxdLock lock(&mutex);
        CloseLocked(this);
    }
    VPLMutex_Destroy(&mutex);
}

int pxd_create_event(std::unique_ptr<pxd_event_t>* result) {
    auto event = std::make_unique<pxd_event_t>();
    for (int attempt = 0; attempt < kMakeTries; ++attempt) {
        {
            PxdLock lock(&event->mutex);
            MakeLocked(event.get());
            if (!event->broken) break;
        }
        VPLThread_Sleep(kMakePause);
    }
    if (event->broken) {
        PXD_ERROR("make_event failed in pxd_create_event");
        return 0;
    }
    *result = std::move(event);
    return 1;
}

void pxd_ping(pxd_event_t* event, const char* reason) {
    if (event == nullptr) return;
    PxdLock lock(&event->mutex);
    ++event->pings;
    if (event->out_socket == VPLSOCKET_INVALID) return;
    const uint8_t byte = 0;
    const int rc = VPLSocket_Send(event->out_socket, &byte, 1);
    // A full pair (would block) is awake already: the reader has bytes waiting.
    if (rc != 1 && rc != VPL_ERR_AGAIN) {
        CloseSocket(&event->out_socket);
        event->broken = true;
        PXD_ERROR("%s event error:  %d", reason, rc);
    }
}

void pxd_check_event(pxd_event_t* event, uint16_t revents) {
    if (event == nullptr) return;
    PxdLock lock(&event->mutex);
    event->pings = 0;
    if (event->in_socket != VPLSOCKET_INVALID) {
        if ((revents & (VPLSOCKET_POLL_ERR | VPLSOCKET_POLL_HUP | VPLSOCKET_POLL_INVALID)) != 0) {
            PXD_ERROR("event socket failure on poll");
            event->broken = true;
        } else if ((revents & VPLSOCKET_POLL_RDNORM) != 0) {
            uint8_t drain[kDrainBytes];
            const int rc = VPLSocket_Recv(event->in_socket, drain, sizeof(drain));
            if (rc <= 0 && rc != VPL_ERR_AGAIN && rc != VPL_ERR_INTR) {
                PXD_ERROR("event socket failure on Recv");
                event->broken = true;
            }
        }
    }
    if (event->broken) MakeLocked(event);
}

VPLSocket__t pxd_event_socket(pxd_event_t* event) {
    if (event == nullptr) return VPLSOCKET_INVALID;
    PxdLock lock(&event->mutex);
    return event->in_socket;
}

void pxd_destroy_event(std::unique_ptr<pxd_event_t>* event) {
    if (event != nullptr) event->reset();
}
