/*
 * Turns a status code and reply text into parsed JSON or an error result, trying the text as it
 * came before a copy with repaired backslashes.
 */
#include "cloud/QXLocalReply.h"

#include "foundation/NSString.h"

std::string QXRepairedJSONText(const std::string& text, QXReplyRepair repair) {
    // Every occurrence, left to right without overlap.
    const auto replaceAll = NSString::stringByReplacingOccurrencesOfString_withString;
    if (repair == QXReplyRepair::DoubleBackslashes) return replaceAll(text, "\\", "\\\\");
    // Collapsing pairs first keeps correct ones from growing to four: C:\\a\b becomes C:\a\b, then
    // C:\\a\\b. The last step turns \\" back into \".
    std::string out = replaceAll(text, "\\\\", "\\");
    out = replaceAll(out, "\\", "\\\\");
    return replaceAll(out, "\\\"", "\"");
}

QXLocalReply QXReadLocalReply(const std::optional<std::string>& text, long errorCode, QXReplyRepair repair) {
    QXLocalReply reply;
    if (errorCode == 200 && text && text->empty()) {
        reply.result = QX_ERROR_EMPTY_REPLY;
        return reply;
    }
    if (!text || errorCode != 200) {
        reply.result = errorCode;
        return reply;
    }
    bool ok = false;
    NSValueBox value = NSValueBox::JSONObjectWithData(*text, &ok);
    if (!ok) {
        // Repair waits for a failed parse because it would change valid escapes such as \n.
        value = NSValueBox::JSONObjectWithData(QXRepairedJSONText(*text, repair), &ok);
        if (!ok) {
            // The caller logs the failure in its own words.
            reply.result = QX_ERROR_JSON_READ;
            return reply;
        }
        reply.repaired = true;
    }
    reply.json = std::move(value);
    return reply;
}
