// The account, device and dataset records: reset and the keyed-archive form.
#include "cloud/QXCCDRecords.h"

#include <mutex>

// Clears account and device records, and turns device and dataset records into keyed archives and
// back. Encoding stores fields under text keys and decoding reads the same keys into a fresh
// object, so a key changed on one side has to change on the other, and archives already written
// keep the old one. The small helpers between them decide what a missing or mistyped value
// becomes: none or empty for a text, 0 for an id. The last function hands the decoders for both
// archived classes to the unarchiver, keyed by class name.
void QXCCDAccount::reset() {
    userId = 0;
    userName = std::string();
    password = std::string();
    accountId = std::string();
    statusCode = std::nullopt;
    clusterId = std::string();
}

// Puts the object back to its signed-out values in place, so holders of a pointer to it see the
// cleared state. The optional fields go to none rather than to an empty text or 0.
void QXDevice::reset() {
    connectionState = 0;
    deviceClass.clear();
    deviceId = 0;
    deviceName.clear();
    hasCamera = false;
    isNorvel = false;
    isStorageNode = false;
    isUpdating = false;
    osVersion.reset();
    protocolVersion.clear();
    standbySince = 0;
    deviceLocale.clear();
    isCameraRollUploadEnabled = false;
    isDeviceLinked = false;
    playlistPath.clear();
    isMediaServer = false;
    rfDatasetId = std::nullopt;
    rfUploadPath = std::nullopt;
    rfAccessEnabled = false;
    powerMode = 1;  // a signed-out device does not sync
}

namespace {

// An unset text is stored as an empty box and not as "", so that decodeText gives none for it
// again while a stored "" comes back as "".
NSValueBox optionalText(const std::optional<std::string>& text) { return text ? NSValueBox(*text) : NSValueBox(); }
NSValueBox plainText(const std::string& text) { return NSValueBox(text); }

// Objects read from an archive: a text, or none for a missing key or a value of another kind.
std::optional<std::string> decodeText(const NSCoder& coder, const char* key) {
    const NSValueBox v = coder.decodeObjectForKey(key);
    // The text is copied out because the pointer leads into the local box, which ends with this
    // call.
    if (const std::string* s = v.string()) return *s;
    return std::nullopt;
}
// Joins the two cases that decodeText keeps apart: a missing key and a stored empty text both read
// as "".
std::string decodePlainText(const NSCoder& coder, const char* key) { return decodeText(coder, key).value_or(""); }
uint64_t decodeId(const NSCoder& coder, const char* key) {
    const NSValueBox v = coder.decodeObjectForKey(key);
    // Checks the kind before converting, so an id stored as the text "12" reads as 0, not 12.
    return v.isNumber() ? v.unsignedLongLongValue() : 0;
}

}  // namespace

// connectionState and standbySince are left out of the archive, so a decoded device has the values
// a new QXDevice starts with for them.
void QXDevice::encodeWithCoder(NSCoder& coder) const {
    coder.encodeObject_forKey(plainText(deviceClass), "deviceClass");
    coder.encodeObject_forKey(NSValueBox(static_cast<unsigned long long>(deviceId)), "deviceId");
    coder.encodeObject_forKey(plainText(deviceName), "deviceName");
    coder.encodeBool_forKey(hasCamera, "hasCamera");
    coder.encodeBool_forKey(isNorvel, "isNorvel");
    coder.encodeBool_forKey(isStorageNode, "isStorageNode");
    coder.encodeBool_forKey(isUpdating, "isUpdating");
    coder.encodeObject_forKey(optionalText(osVersion), "osVersion");
    coder.encodeObject_forKey(plainText(protocolVersion), "protocolVersion");
    coder.encodeObject_forKey(plainText(deviceLocale), "deviceLocale");
    coder.encodeBool_forKey(isCameraRollUploadEnabled, "isCameraRollUploadEnabled");
    coder.encodeBool_forKey(isDeviceLinked, "isDeviceLinked");
    coder.encodeObject_forKey(plainText(playlistPath), "playlistPath");
    coder.encodeBool_forKey(isMediaServer, "isMediaServer");
    // Reads the field once into a local, so the test for a value and the value written belong to
    // the same moment.
    const std::optional<uint64_t> rfId = rfDatasetId.get();
    coder.encodeObject_forKey(rfId ? NSValueBox(static_cast<unsigned long long>(*rfId)) : NSValueBox(), "rfDatasetId");
    coder.encodeObject_forKey(optionalText(rfUploadPath.get()), "rfUploadPath");
    coder.encodeBool_forKey(rfAccessEnabled.load(), "rfAccessEnabled");
    coder.encodeInt32_forKey(powerMode, "powerMode");
}

std::shared_ptr<QXDevice> QXDevice::initWithCoder(const NSCoder& coder) {
    auto d = std::make_shared<QXDevice>();
    d->deviceClass = decodePlainText(coder, "deviceClass");
    d->deviceId = decodeId(coder, "deviceId");
    d->deviceName = decodePlainText(coder, "deviceName");
    d->hasCamera = coder.decodeBoolForKey("hasCamera");
    d->isNorvel = coder.decodeBoolForKey("isNorvel");
    d->isStorageNode = coder.decodeBoolForKey("isStorageNode");
    d->isUpdating = coder.decodeBoolForKey("isUpdating");
    d->osVersion = decodeText(coder, "osVersion");
    d->protocolVersion = decodePlainText(coder, "protocolVersion");
    d->deviceLocale = decodePlainText(coder, "deviceLocale");
    d->isCameraRollUploadEnabled = coder.decodeBoolForKey("isCameraRollUploadEnabled");
    d->isDeviceLinked = coder.decodeBoolForKey("isDeviceLinked");
    d->playlistPath = decodePlainText(coder, "playlistPath");
    d->isMediaServer = coder.decodeBoolForKey("isMediaServer");
    const NSValueBox rfId = coder.decodeObjectForKey("rfDatasetId");
    // Does not use decodeId, because that would turn a missing id into 0; here a stored 0 stays 0
    // and anything that is not a number leaves the field as constructed.
    if (rfId.isNumber()) d->rfDatasetId = std::optional<uint64_t>(rfId.unsignedLongLongValue());
    d->rfUploadPath = decodeText(coder, "rfUploadPath");
    d->rfAccessEnabled = coder.decodeBoolForKey("rfAccessEnabled");
    d->powerMode = coder.decodeInt32ForKey("powerMode");
    return d;
}

void QXDataset::encodeWithCoder(NSCoder& coder) const {
    coder.encodeObject_forKey(plainText(contentType), "contentType");
    coder.encodeObject_forKey(NSValueBox(static_cast<unsigned long long>(datasetId.load())), "datasetId");
    coder.encodeObject_forKey(plainText(datasetName), "datasetName");
    coder.encodeObject_forKey(NSValueBox(static_cast<unsigned long long>(clusterId.load())), "clusterId");
}

std::shared_ptr<QXDataset> QXDataset::initWithCoder(const NSCoder& coder) {
    auto d = std::make_shared<QXDataset>();
    d->contentType = decodePlainText(coder, "contentType");
    d->datasetId = decodeId(coder, "datasetId");
    d->datasetName = decodePlainText(coder, "datasetName");
    d->clusterId = decodeId(coder, "clusterId");
    return d;
}

void QXRegisterRecordClasses() {
    static std::once_flag once;
    // Repeated calls do nothing, and a thread that arrives during the first call waits until both
    // classes are registered.
    std::call_once(once, [] {
        NSKeyedUnarchiver::registerClass(QXDevice::kClassName, [](const NSCoder& c) -> std::shared_ptr<NSObject> {
            return QXDevice::initWithCoder(c);
        });
        NSKeyedUnarchiver::registerClass(QXDataset::kClassName, [](const NSCoder& c) -> std::shared_ptr<NSObject> {
            return QXDataset::initWithCoder(c);
        });
    });
}
