// Storage-cluster connections, session negotiation, the pending-command table and the
// decoding of storage-command replies. No operation of this system issues storage
// commands; VSSI_IssueCommand is the one internal entry that queues one (its tests use
// it), so the records, negotiation and reply rules are in place when an operation does.
// Private to the module.
#ifndef ZQE_VSSI_SERVER_H
#define ZQE_VSSI_SERVER_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "vssi_internal.h"

struct VSSI_ServerSocket;

// One way to a cluster: direct (any type but 3) or through the proxy (type 3).
struct VSSI_Route {
    std::string host;
    uint16_t port = 0;
    int type = 1;
    uint64_t destId = 0;  // destination id for the proxy
};
constexpr int kVssiRouteProxy = 3;

typedef void (*VSSI_ObjectNotify)(void* ctx, uint32_t a, uint32_t b, const char* data, uint32_t length);

struct VSSI_FileState;
struct VSSI_Object {
    VSSI_Session* session = nullptr;
    uint64_t id1 = 0, id2 = 0;
    uint64_t baseVersion = 0, currentVersion = 0;
    uint32_t handle = 0;
    VSSI_ServerSocket* boundSocket = nullptr;
    VSSI_ObjectNotify notify = nullptr;
    void* notifyContext = nullptr;
    std::list<VSSI_FileState*> files;
};
struct VSSI_FileState {
    VSSI_Object* object = nullptr;
    uint32_t handle = 0;
};

// A directory or trash-can listing handed to the caller, and a stat record.
struct VSSI_DirState {
    int format = 1;
    std::vector<uint8_t> data;
    size_t position = 0;
};
struct VSSI_StatRecord {
    uint64_t values[4] = {};
    uint8_t hash[20] = {};
    uint32_t extra = 0;  // format 2 only
    uint8_t flag = 0;
    std::string name;
    std::vector<uint8_t> metadata;
};

// Where a command's reply values go; every pointer is optional.
struct VSSI_CommandTargets {
    VSSI_Object* object = nullptr;       // versions, handle, binding
    int objectFreeMode = 0;              // 0 never, 1 on an error other than -16134, 2 always
    VSSI_Object** objectOut = nullptr;   // open object
    VSSI_FileState* fileState = nullptr; // open file, close file
    int fileFreeMode = 0;
    VSSI_FileState** fileStateOut = nullptr;
    char* buffer = nullptr;              // read data
    uint32_t* length = nullptr;          // in: buffer size, out: bytes
    uint32_t* value32 = nullptr;
    uint64_t* values64 = nullptr;        // up to three
    std::unique_ptr<VSSI_DirState>* dirOut = nullptr;
    VSSI_StatRecord* statOut = nullptr;
    bool bindForNotify = false;
    VSSI_ObjectNotify notify = nullptr;
    void* notifyContext = nullptr;
};

struct VSSI_Command {
    uint32_t xid = 0;
    uint8_t code = 0;
    std::unique_ptr<VSSI_Message> message;
    VSSI_ServerSocket* socket = nullptr;
    VSSI_CommandTargets targets;
    VSSI_Callback callback = nullptr;
    void* context = nullptr;
    struct VSSI_SendState* sendState = nullptr;
};

// Decodes a reply's body into the command's targets (bounds checked against the body and
// the caller's buffer). Returns the reply's status, VSSI_ERR_PARAM for a reply that does
// not fit, VSSI_ERR_NO_MEM. `socket` is the socket it came on (bindings).
int VSSI_DecodeReply(VSSI_Command& command, uint8_t code, int16_t status, const uint8_t* body, uint32_t length,
                     VSSI_ServerSocket* socket);

// Queues a storage command `code` with `body` for `clusterId` over `routes`; negotiates
// and connects first when needed. The result arrives through callback(context, result)
// exactly once. 0 when queued, VSSI_ERR_NOT_INIT, _NO_MEM, _NO_SLOTS (also via callback).
int VSSI_IssueCommand(VSSI_Session* session, uint64_t clusterId, const std::vector<VSSI_Route>& routes, uint8_t code,
                      const std::vector<uint8_t>& body, const VSSI_CommandTargets& targets, void* context,
                      VSSI_Callback callback);

// The command table of a send state, for its tests.
struct VSSI_CommandTable {
    std::vector<VSSI_Command*> slots = std::vector<VSSI_Command*>(16, nullptr);
    size_t used = 0;
    uint32_t counter = 0;
    uint32_t NextXid() {
        if (++counter == 0) ++counter;  // 0 is never a transaction id
        return counter;
    }
    // Files the command under a new xid; false when the table cannot grow.
    bool Insert(VSSI_Command* command);
    VSSI_Command* Take(uint32_t xid);
};

void VSSI_FreeObject(VSSI_Object* object);
void VSSI_FreeFileState(VSSI_FileState* fileState);

#endif
