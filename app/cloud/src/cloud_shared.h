// Small helpers the cloud area's files share: the forms the log lines give a flag and a
// protocol message, and posting one of the area's notifications.
#ifndef ZQE_APP_CLOUD_SRC_CLOUD_SHARED_H
#define ZQE_APP_CLOUD_SRC_CLOUD_SHARED_H

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <string>
#include <utility>

#include "foundation/NSNotificationCenter.h"

namespace qx_cloud {

// A flag as the log lines write it.
inline const char* yesNo(bool b) { return b ? "YES" : "NO"; }

// A protocol message in protobuf's text form, for a log line.
inline std::string textFormat(const google::protobuf::Message& m) {
    std::string out;
    google::protobuf::TextFormat::PrintToString(m, &out);
    return out;
}

// Posts the notification `name` on the default centre, with no object.
inline void post(const char* name, NSDictionary userInfo = {}) {
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(name, nullptr, std::move(userInfo));
}

}  // namespace qx_cloud

#endif
