// The event manager: modules report what happened as ccd::CcdiEvent records; readers
// (the app's bridge through the CCDI event operations, the tunnel transport) each own a
// queue, which is only a handle and a read position in one shared ring of the last
// events. The ring has EVENT_RING_SLOTS slots and holds at most EVENT_RING_SLOTS - 1
// events. An event that arrives while no queue exists is dropped; a queue whose backlog
// is a whole ring when a new event arrives is deleted, and its next read reports
// CCD_ERROR_NO_EVENT_QUEUE.
//
// Thread safety: every function may be called from any thread. One mutex guards all
// state; it is never held while another module is called, and an event's text form for
// the log is made before it is taken.
#ifndef ZQE_EVENT_MANAGER_PB_HPP
#define ZQE_EVENT_MANAGER_PB_HPP

#include <cstdint>

#include <google/protobuf/repeated_field.h>

#include "ccdi_rpc.pb.h"

#define EVENT_RING_SLOTS 1024

// Starts the manager. The first call of the process makes the mutex and condition
// (their failure code is returned, logged as "%s failed: %d") and sets the first queue
// handle to (wall-clock microseconds mod 2^50) * 10000 + 1, so handles are never reused
// within a process, not even across a stop and a new start. Returns 0.
int EventManagerPb_Init();

// Stops the manager: wakes every waiting reader, removes every queue and every stored
// event. A later EventManagerPb_Init starts it again.
void EventManagerPb_Quit();

// Creates a queue that sees the events added from now on and stores its handle in
// *handle. Returns 0, or CCD_ERROR_EVENTS_NOT_RUNNING.
int EventManagerPb_CreateQueue(uint64_t* handle);

// Destroys a queue; a reader waiting on it wakes and finds no queue. Returns 0,
// CCD_ERROR_EVENTS_NOT_RUNNING, or CCD_ERROR_NO_EVENT_QUEUE when no queue has the handle.
int EventManagerPb_DestroyQueue(uint64_t handle);

// Queues one heap-allocated event for every queue. The manager takes ownership in every
// case: an event it cannot queue (not running, no queue) is deleted and logged; the
// producer never learns of the loss.
void EventManagerPb_AddEvent(ccd::CcdiEvent* event);

// Appends copies of the queue's unread events, oldest first, to *events: at most
// `maxCount` (0: up to EVENT_RING_SLOTS). When none is waiting, waits up to `timeoutMs`
// milliseconds (0: returns at once; -1: without limit) for one. Returns 0 (also when the
// time ran out with no event); CCD_ERROR_PARAMETER for a time-out below -1;
// CCD_ERROR_NO_EVENT_QUEUE when the queue does not exist or was deleted (also while
// waiting); CCD_ERROR_EVENTS_NOT_RUNNING when the manager is not running or stopped
// while waiting; CCD_ERROR_INTERNAL when the wait itself failed (the queue stays).
int EventManagerPb_GetEvents(uint64_t handle, int maxCount, int timeoutMs,
                             google::protobuf::RepeatedPtrField<ccd::CcdiEvent>* events);

#endif
