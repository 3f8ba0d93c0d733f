// Reading the JSON replies of the daemon's loopback service (the remote-file listings
// and reads): the client's reply text and error code in, a result code and the parsed
// value out, with the repair of JSON that a PC wrote with bare backslashes (Windows
// paths such as "C:\Users").
//
// The repair is a last resort: it runs only when the reply does not parse as it is, so
// a correct reply is never altered (a value ending in an escaped backslash, "C:\\",
// would otherwise lose its closing quote to the repair and the reply would not parse).
#ifndef ZQE_APP_CLOUD_QXLOCALREPLY_H
#define ZQE_APP_CLOUD_QXLOCALREPLY_H

#include <optional>
#include <string>

#include "foundation/NSValueBox.h"

// A status-200 reply with an empty body: the PC had nothing to say, read as refused.
constexpr long QX_ERROR_EMPTY_REPLY = 403;
// The JSON reader's code for text that is not JSON.
constexpr long QX_ERROR_JSON_READ = 3840;

enum class QXReplyRepair {
    // Three passes: "\\" pairs become one "\", every "\" becomes "\\", a "\" before a
    // double quote is dropped (so an escaped quote stays escaped).
    FixIncorrectJSON,
    // Every "\" becomes "\\", once.
    DoubleBackslashes,
};

// The repaired text (the passes above; the text is otherwise unchanged).
std::string QXRepairedJSONText(const std::string& text, QXReplyRepair repair);

struct QXLocalReply {
    long result = 0;    // 0: `json` holds the reply
    NSValueBox json;    // nil unless result is 0
    bool repaired = false;  // the reply parsed only after the repair
};

// `text` and `errorCode` as the local-service client handed them out (the error
// record's code: 200, another HTTP status or a negative transport code):
//   code 200, empty text   QX_ERROR_EMPTY_REPLY
//   no text, or code!=200  the code (200 when the text was no UTF-8)
//   not JSON, even after the repair   QX_ERROR_JSON_READ
//   otherwise 0 and the parsed value.
QXLocalReply QXReadLocalReply(const std::optional<std::string>& text, long errorCode, QXReplyRepair repair);

#endif
