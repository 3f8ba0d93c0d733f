// One message of the receiver, from arbitrary bytes: parsed as JSON (as the kit hands it
// on) and given to the app's channel. A photo status reaches the delegate exactly when the
// message is an object whose "type" is the text "PHOTO_STATUS", and then nothing else
// happens; anything else goes to the kit's own handling, which must not crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "output/QXPlayToMessageStream.h"

namespace {

struct Counter : QXPlayToMessageStreamDelegate {
    int photoStatuses = 0, statusUpdates = 0;
    void playToMessageStreamDidReceivePhotoStatus(long) override { ++photoStatuses; }
    void mediaChannelDidUpdateStatus(CastMediaChannel&) override { ++statusUpdates; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool ok = false;
    NSValueBox message = NSValueBox::JSONObjectWithData(std::string(reinterpret_cast<const char*>(data), size), &ok);
    if (!ok) return 0;
    auto counter = std::make_shared<Counter>();
    auto stream = std::make_shared<QXPlayToMessageStream>();
    stream->setDelegate(counter);
    stream->didReceiveMessage(message);
    const NSDictionary* fields = message.dictionary();
    const std::string* type = fields ? (*fields)["type"].string() : nullptr;
    bool photo = type && *type == "PHOTO_STATUS";
    if (counter->photoStatuses != (photo ? 1 : 0)) abort();
    if (photo && counter->statusUpdates != 0) abort();
    return 0;
}
