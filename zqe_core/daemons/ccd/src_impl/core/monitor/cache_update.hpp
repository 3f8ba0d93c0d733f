// One directory-service refresh of the signed-in user as the cache monitor collected it,
// and its merge into the cached record.
#ifndef ZQE_CACHE_UPDATE_HPP
#define ZQE_CACHE_UPDATE_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "ccd_types.pb.h"
#include "vplex_vs_directory_service_types.pb.h"

struct UpdateContext {
    ccd::UserSession session;  // copy of the session used for the service calls
    uint64_t userId = 0;
    uint64_t deviceId = 0;  // this device
    uint32_t activationId = 0;
    bool deviceIsStorageNode = false;
    vplex::vsDirectory::GetCloudInfoOutput cloudInfo;
    // One entry per cloudInfo.storageAssignments entry, same order.
    std::vector<vplex::vsDirectory::UserStorageAddress> storageAddresses;
};

// The 40 lower-case hex digits of the SHA-1 of the dataset's wire form; empty when the
// digest failed (logged).
std::string Cache_DatasetDetailsHash(const vplex::vsDirectory::DatasetDetail& details);
// The same digest of any record's wire form.
std::string Cache_ProtoHash(const google::protobuf::Message& record);

#endif
