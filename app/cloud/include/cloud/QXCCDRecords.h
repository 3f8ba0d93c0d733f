// The cloud value records the command bridge fills: the account, device and dataset
// records the cloud manager keeps; the media records are in cloud/QXMediaRecords.h.
//
// Records are plain property holders shared by reference. A property that may be "unset"
// (the catalog records) is a std::optional; the empty text differs from unset.
//
// Thread safety: the account's fields, the device's remote-file fields and the dataset's
// ids are atomic; for the rest the owner keeps other threads from writing a record it
// reads (the manager changes them under its lock).
#ifndef ZQE_APP_CLOUD_QXCCDRECORDS_H
#define ZQE_APP_CLOUD_QXCCDRECORDS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "foundation/NSDate.h"
#include "cloud/QXMediaRecords.h"
#include "foundation/NSUserDefaults.h"
#include "net/NSURLConnection.h"

// A value read and written as one step from any thread (the records' atomic properties).
template <typename T>
class QXAtomicValue {
public:
    QXAtomicValue() = default;
    QXAtomicValue(T value) : value_(std::move(value)) {}  // NOLINT: a value as the plain field was
    QXAtomicValue(const QXAtomicValue&) = delete;
    QXAtomicValue& operator=(const QXAtomicValue&) = delete;
    QXAtomicValue& operator=(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
        return *this;
    }
    T get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    operator T() const { return get(); }  // NOLINT: reads as the plain field did
    friend bool operator==(const QXAtomicValue& a, const T& b) { return a.get() == b; }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// The signed-in account. Every field is atomic: a reader on another thread sees the old
// or the new value, never a torn user id.
class QXCCDAccount : public NSObject {
public:
    std::atomic<uint64_t> userId{0};  // 0: no account
    QXAtomicValue<std::string> userName;
    QXAtomicValue<std::string> password;  // in memory only; never in a log line nor in description()
    QXAtomicValue<std::string> accountId;
    QXAtomicValue<std::optional<int64_t>> statusCode;  // kept for the record's form; nothing fills it
    QXAtomicValue<std::string> clusterId;              // kept for the record's form; nothing fills it
    // userId 0 and every other field none.
    void reset();
    // The record as log lines show it: id, name and account id, never the password.
    std::string description() const;
};
using QXCCDAccountPtr = std::shared_ptr<QXCCDAccount>;

// One linked device (this device included). Kept in the user defaults as a keyed archive
// of class "QXDevice"; connectionState and standbySince are not archived (a decoded
// record has both at 0 until the next listing). The three remote-file fields are atomic
// because a device refresh writes them while other threads read them.
class QXDevice : public NSObject, public NSCoding {
public:
    int connectionState = 0;  // DeviceConnectionState_t: 1 offline, 2 online, 3 standby
    std::string deviceClass;
    uint64_t deviceId = 0;
    std::string deviceName;
    bool hasCamera = false;
    bool isNorvel = false;
    bool isStorageNode = false;
    bool isUpdating = false;
    std::optional<std::string> osVersion;
    std::string protocolVersion;  // a whole number as text ("1", "2", ...)
    uint64_t standbySince = 0;
    std::string deviceLocale;
    bool isCameraRollUploadEnabled = false;
    bool isDeviceLinked = false;
    std::string playlistPath;
    bool isMediaServer = false;
    QXAtomicValue<std::optional<uint64_t>> rfDatasetId;
    QXAtomicValue<std::optional<std::string>> rfUploadPath;
    std::atomic<bool> rfAccessEnabled{false};
    int powerMode = 0;  // PowerMode_t: 1 no sync, 2 foreground, 3 background; 0 in a fresh record

    // Every field 0, NO or none, then powerMode 1 (no sync).
    void reset();
    std::string description() const;

    static constexpr const char* kClassName = "QXDevice";
    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(NSCoder& coder) const override;
    static std::shared_ptr<QXDevice> initWithCoder(const NSCoder& coder);
};
using QXDevicePtr = std::shared_ptr<QXDevice>;
using QXDeviceArray = std::vector<QXDevicePtr>;

// One dataset the user owns. Kept as a keyed archive of class "QXDataset".
class QXDataset : public NSObject, public NSCoding {
public:
    std::string contentType;
    std::atomic<uint64_t> datasetId{0};
    std::string datasetName;
    std::atomic<uint64_t> clusterId{0};  // for a dataset a device hosts: that device's id

    static constexpr const char* kClassName = "QXDataset";
    std::string classNameForCoder() const override { return kClassName; }
    void encodeWithCoder(NSCoder& coder) const override;
    static std::shared_ptr<QXDataset> initWithCoder(const NSCoder& coder);
};
using QXDatasetPtr = std::shared_ptr<QXDataset>;

// Makes the keyed unarchiver know QXDevice and QXDataset (idempotent, thread-safe).
void QXRegisterRecordClasses();

#endif
