// Storage-cluster connections. No operation of this system issues storage commands, so
// the list of server connections stays empty; the service pass, roster and deadline
// still walk it so that the interface's shape is the same when it is populated.
#include "vssi_internal.h"

struct VSSI_ServerConnection {};

void VSSI_ServiceServers(VPLTime_t, VSSI_ReadyTest, VSSI_ReadyTest, void*) {}
void VSSI_CollectServerSockets(VSSI_SocketCollector, void*) {}
void VSSI_ServerDeadline(VPLTime_t, VPLTime_t&) {}
void VSSI_FreeAllServers() {
    for (VSSI_ServerConnection* c : VSSI_GetState().serverConnections) delete c;
    VSSI_GetState().serverConnections.clear();
}
void VSSI_EndSessionServerState(VSSI_Session* session) {
    session->sendStates.clear();
    session->objects.clear();
}
