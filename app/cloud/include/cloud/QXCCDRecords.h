// The cloud value records the command bridge fills: the account, device and dataset
// records the cloud manager keeps; the media records are in cloud/QXMediaRecords.h.
//
// Records are plain property holders shared by reference. A property that may be "unset"
// (the catalog records) is a std::optional; the empty text differs from unset.
//
// Thread safety: none; the owner keeps other threads from writing a record it reads.
#ifndef ZQE_APP_CLOUD_QXCCDRECORDS_H
#define ZQE_APP_CLOUD_QXCCDRECORDS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "foundation/NSDate.h"
#include "cloud/QXMediaRecords.h"
#include "net/NSURLConnection.h"

class QXCCDAccount : public NSObject {
public:
    uint64_t userId = 0;
    std::string userName;
    std::string password;  // never in a log line nor in description()
    std::string accountId;
    // The record as log lines show it: id, name and account id, never the password.
    std::string description() const;
};
using QXCCDAccountPtr = std::shared_ptr<QXCCDAccount>;

class QXDevice : public NSObject {
public:
    uint64_t deviceId = 0;
    std::string deviceName;
    std::string deviceClass;
    std::string protocolVersion;
    std::string deviceLocale;
    std::string playlistPath;
    std::optional<std::string> osVersion;
    bool isNorvel = false;
    bool isStorageNode = false;
    bool isUpdating = false;
    bool isDeviceLinked = false;
    bool isMediaServer = false;
    bool rfAccessEnabled = false;
    bool hasCamera = false;
    bool isCameraRollUploadEnabled = false;
    int connectionState = 0;  // DeviceConnectionState_t: 1 offline, 2 online, 3 standby
    uint64_t standbySince = 0;
    int powerMode = 0;  // PowerMode_t
    std::string description() const;
};
using QXDevicePtr = std::shared_ptr<QXDevice>;
using QXDeviceArray = std::vector<QXDevicePtr>;

class QXDataset : public NSObject {
public:
    std::string contentType;
    uint64_t datasetId = 0;
    std::string datasetName;
    uint64_t clusterId = 0;
};
using QXDatasetPtr = std::shared_ptr<QXDataset>;

#endif
