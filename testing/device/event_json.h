// The device program's one-line JSON forms of the daemon's messages: any message as a
// JSON object (fields by their schema names, 64-bit numbers exact, enumerations by
// name, bytes as lower-case hex), and one dequeued event as {"event":"<payload name>",
// ...the payload's fields}.
//
// Thread safety: free functions without shared state.
#ifndef ZQE_TESTING_DEVICE_EVENT_JSON_H
#define ZQE_TESTING_DEVICE_EVENT_JSON_H

#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>

#include "ccdi_rpc.pb.h"

namespace zqe_device {

// The set fields of `message`, in field-number order; repeated fields as arrays.
nlohmann::ordered_json MessageJson(const google::protobuf::Message& message);

// {"event": name of the first set payload, then that payload's fields}; an event
// without a payload is {"event":"unknown"}.
nlohmann::ordered_json EventJson(const ccd::CcdiEvent& event);

}  // namespace zqe_device

#endif
