// The CCDI operations: the daemon's interface to the app, called by the app's command
// bridge as plain functions on its own threads, several at once. Each takes a request
// message, fills a response message (partly, on failure) and returns 0 or a negative
// code; every call logs its request and its response (secrets masked).
//
// This header has the system, event, HTTP-information, sign-in, sign-out and device
// operations. Thread-safe: each operation takes the locks of the modules it calls and
// never holds the cache lock across a call to a cloud service.
#ifndef ZQE_CCDI_HPP
#define ZQE_CCDI_HPP

#include "ccdi_rpc.pb.h"

int CCDIEventsCreateQueue(const ccd::EventsCreateQueueInput& request, ccd::EventsCreateQueueOutput& response);
int CCDIEventsDestroyQueue(const ccd::EventsDestroyQueueInput& request);
int CCDIEventsDequeue(const ccd::EventsDequeueInput& request, ccd::EventsDequeueOutput& response);

int CCDIGetSystemState(const ccd::GetSystemStateInput& request, ccd::GetSystemStateOutput& response);
// Applies each requested change; returns the power-mode recompute's code when one was
// needed, else the number of failed changes when more than one was requested and one
// failed, else the lone change's code (or 0). Per-change codes go to the response.
int CCDIUpdateSystemState(const ccd::UpdateSystemStateInput& request, ccd::UpdateSystemStateOutput& response);
// Acts on foreground_mode only; on coming to the foreground re-reads the family's shared
// credentials and signs in or out accordingly.
int CCDIUpdateAppState(const ccd::UpdateAppStateInput& request, ccd::UpdateAppStateOutput& response);
int CCDIGetLocalHttpInfo(const ccd::GetLocalHttpInfoInput& request, ccd::GetLocalHttpInfoOutput& response);
int CCDIGetInfraHttpInfo(const ccd::GetInfraHttpInfoInput& request, ccd::GetInfraHttpInfoOutput& response);

int CCDILogin(const ccd::LoginInput& request, ccd::LoginOutput& response);
int CCDILogout(const ccd::LogoutInput& request);
int CCDILinkDevice(const ccd::LinkDeviceInput& request);
// A device_id of another device unlinks it; none or this device's id signs the user out
// and unlinks this device.
int CCDIUnlinkDevice(const ccd::UnlinkDeviceInput& request);
int CCDIListLinkedDevices(const ccd::ListLinkedDevicesInput& request, ccd::ListLinkedDevicesOutput& response);
int CCDIRemoteWakeup(const ccd::RemoteWakeupInput& request);

#endif
