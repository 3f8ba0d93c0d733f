// The merge of a fresh directory-service answer into the signed-in user's record.
#include <cinttypes>
#include <memory>
#include <set>
#include <string>

#include "DeviceStateCache.hpp"
#include "EventManagerPb.hpp"
#include "HttpService.hpp"
#include "SyncFeatureMgr.hpp"
#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_sync.hpp"
#include "cache_update.hpp"
#include "ccd_error.h"
#include "ccd_util.hpp"
#include "log.h"
#include "pin_manager.hpp"
#include "protobuf_log.h"

namespace {

using vplex::vsDirectory::DeviceInfo;
using vplex::vsDirectory::UserStorage;

// Merges one answer of the directory service into the cached record of the signed-in user and
// tells the rest of the daemon what changed. The merge goes through devices, storage assignments
// and nodes, subscriptions and datasets in that order. It compares cached entries with the answer,
// raises events for device, storage node and dataset differences, and collects in one flag whether
// the record has to be written back. The small helpers compare, copy, remove and announce single
// entries, and the hash functions turn a record into a text that a later merge can compare. The
// caller must hold the cache write lock throughout.
void raiseDeviceChange(uint64_t deviceId, ccd::DeviceInfoChangeType_t type, const std::string& name,
                       const std::string* protocolVersion) {
    auto event = std::make_unique<ccd::CcdiEvent>();
    ccd::EventDeviceInfoChange* c = event->mutable_device_info_change();
    c->set_device_id(deviceId);
    c->set_change_type(type);
    c->set_device_name(name);
    if (protocolVersion != nullptr) c->set_protocol_version(*protocolVersion);
    // release() gives up ownership, so neither the event nor the pointer c into it may be used
    // after this call.
    EventManagerPb_AddEvent(event.release());
}

void raiseStorageNodeChange(uint64_t deviceId, ccd::StorageNodeChangeType_t type) {
    auto event = std::make_unique<ccd::CcdiEvent>();
    event->mutable_storage_node_change()->set_device_id(deviceId);
    event->mutable_storage_node_change()->set_change_type(type);
    EventManagerPb_AddEvent(event.release());
}

// Optional fields of the answer are compared only when the answer carries them.
template <typename Has, typename Get>
bool optionalDiffers(const DeviceInfo& cached, const DeviceInfo& fresh, Has has, Get get) {
    // A field missing from the answer says nothing about the device, so it is no difference. A
    // field the answer carries is one when the cache lacks it, even if its value equals the
    // default.
    if (!(fresh.*has)()) return false;
    return !(cached.*has)() || (cached.*get)() != (fresh.*get)();
}

// Has to look at the same fields that copyDeviceChanges writes. A field compared here but not
// copied there would differ again on the next refresh and raise an update event each time.
bool deviceChanged(const DeviceInfo& cached, const DeviceInfo& fresh) {
    if (cached.devicename() != fresh.devicename() || cached.protocolversion() != fresh.protocolversion()) return true;
    // A feature flag the answer carries differs from the cached value (absent counts as
    // the default).
    auto flagDiffers = [&](bool (DeviceInfo::*has)() const, bool (DeviceInfo::*get)() const) {
        // Unlike optionalDiffers, this does not ask whether the cache has the field, since the
        // getter of an unset field yields its default. With a default of false, an answer carrying
        // false against an unset cached flag is no change, while one carrying true is.
        return (fresh.*has)() && (cached.*get)() != (fresh.*get)();
    };
    return flagDiffers(&DeviceInfo::has_featuremediaservercapable, &DeviceInfo::featuremediaservercapable) ||
           flagDiffers(&DeviceInfo::has_featurevirtdrivecapable, &DeviceInfo::featurevirtdrivecapable) ||
           flagDiffers(&DeviceInfo::has_featureremotefileaccesscapable, &DeviceInfo::featureremotefileaccesscapable) ||
           flagDiffers(&DeviceInfo::has_featurefsdatasettypecapable, &DeviceInfo::featurefsdatasettypecapable) ||
           optionalDiffers(cached, fresh, &DeviceInfo::has_buildinfo, &DeviceInfo::buildinfo) ||
           optionalDiffers(cached, fresh, &DeviceInfo::has_modelnumber, &DeviceInfo::modelnumber) ||
           optionalDiffers(cached, fresh, &DeviceInfo::has_osversion, &DeviceInfo::osversion);
}

// Fields tested with has_ are copied only when the answer carries them, so an answer that omits
// one leaves the value learned earlier in place.
void copyDeviceChanges(DeviceInfo* cached, const DeviceInfo& fresh) {
    cached->set_devicename(fresh.devicename());
    cached->set_protocolversion(fresh.protocolversion());
    if (fresh.has_featuremediaservercapable()) cached->set_featuremediaservercapable(fresh.featuremediaservercapable());
    if (fresh.has_featurevirtdrivecapable()) cached->set_featurevirtdrivecapable(fresh.featurevirtdrivecapable());
    if (fresh.has_featureremotefileaccesscapable()) {
        cached->set_featureremotefileaccesscapable(fresh.featureremotefileaccesscapable());
    }
    if (fresh.has_featurefsdatasettypecapable()) {
        cached->set_featurefsdatasettypecapable(fresh.featurefsdatasettypecapable());
    }
    if (fresh.has_buildinfo()) cached->set_buildinfo(fresh.buildinfo());
    if (fresh.has_modelnumber()) cached->set_modelnumber(fresh.modelnumber());
    if (fresh.has_osversion()) cached->set_osversion(fresh.osversion());
}

// Does not keep the order: the last entry lands at index i, so a loop that removes must look at i
// again instead of moving on. The list must not be empty.
template <typename T>
void removeBySwapWithLast(google::protobuf::RepeatedPtrField<T>* list, int i) {
    list->SwapElements(i, list->size() - 1);
    list->RemoveLast();
}

bool isAssigned(uint64_t id, const google::protobuf::RepeatedPtrField<UserStorage>& assignments) {
    return Util_FindUserStorage(id, assignments) != nullptr;
}

}  // namespace

std::string Cache_DatasetDetailsHash(const vplex::vsDirectory::DatasetDetail& details) {
    return Cache_ProtoHash(details);
}

// The partial form serializes a record even when required fields are unset. The result is empty
// when the digest could not be made.
std::string Cache_ProtoHash(const google::protobuf::Message& record) {
    std::string hex;
    if (Util_Sha1Hex(record.SerializePartialAsString(), &hex) != 0) return "";
    return hex;
}

// Returns CCD_ERROR_INTERNAL for a fake user before anything is touched; past that point the
// result is 0, even when the write to disk fails. The steps depend on their order, as later ones
// use what earlier ones stored or noted.
int CachePlayer::processUpdates(bool writeIfChanged, const UpdateContext& ctx) {
    CACHE_REQUIRE_WRITE_LOCK();
    if (details().is_fake_user()) return CCD_ERROR_INTERNAL;
    ccd::CachedUserDetails& d = details();
    const vplex::vsDirectory::GetCloudInfoOutput& info = ctx.cloudInfo;
    // Steers only the write in step 8; events are raised whether or not the record is written.
    bool changed = false;

    // 1. Cached devices against the answer.
    auto* devices = d.mutable_cached_devices();
    // The index moves on only for entries that stay. With cached devices A, B, C and A missing
    // from the answer, the list becomes C, B while i stays 0, so C is checked next.
    for (int i = 0; i < devices->size();) {
        DeviceInfo* cached = devices->Mutable(i);
        const DeviceInfo* fresh = Util_FindDeviceInfo(cached->deviceid(), info.devices());
        if (fresh == nullptr) {
            // Raised before the removal, because the id and name are read from the entry that is
            // about to go.
            raiseDeviceChange(cached->deviceid(), ccd::DEVICE_INFO_CHANGE_TYPE_UNLINK, cached->devicename(), nullptr);
            removeBySwapWithLast(devices, i);
            changed = true;
            continue;  // the swapped-in entry is examined next
        }
        if (!deviceChanged(*cached, *fresh)) {
            LOG_DEBUG("No change for linked device: %s", ProtoToMaskedString(*cached).c_str());
        } else {
            copyDeviceChanges(cached, *fresh);
            raiseDeviceChange(fresh->deviceid(), ccd::DEVICE_INFO_CHANGE_TYPE_UPDATE, fresh->devicename(),
                              &fresh->protocolversion());
            SyncFeatureMgr_ReportDeviceAvailability(fresh->deviceid());
            changed = true;
        }
        i++;
    }
    // 2. New devices of the answer.
    for (const DeviceInfo& fresh : info.devices()) {
        // The lookup runs on the growing list, so a device listed twice in the answer is added and
        // announced once.
        if (Util_FindDeviceInfo(fresh.deviceid(), *devices) != nullptr) continue;
        *devices->Add() = fresh;
        raiseDeviceChange(fresh.deviceid(), ccd::DEVICE_INFO_CHANGE_TYPE_LINK, fresh.devicename(),
                          &fresh.protocolversion());
        changed = true;
    }

    // 3. User storage: which assignments are new or changed their features.
    std::set<uint64_t> changedStorage;
    // Has to run before the cached assignments are replaced below. Afterwards old and new would be
    // equal, and step 5 could not tell whose features changed.
    for (const UserStorage& s : info.storageassignments()) {
        const UserStorage* cached = Util_FindUserStorage(s.storageclusterid(), d.cached_user_storage());
        if (cached == nullptr || !Util_UserStorageFeaturesEqual(*cached, s)) changedStorage.insert(s.storageclusterid());
    }
    *d.mutable_cached_user_storage() = info.storageassignments();

    // 4. Storage nodes no longer assigned.
    auto* nodes = d.mutable_cached_storage_nodes();
    for (int i = 0; i < nodes->size();) {
        const uint64_t id = nodes->Get(i).device_id();
        if (isAssigned(id, info.storageassignments())) {
            LOG_DEBUG("No change for StorageNode: %s", ProtoToMaskedString(nodes->Get(i)).c_str());
            i++;
            continue;
        }
        raiseStorageNodeChange(id, ccd::STORAGE_NODE_CHANGE_TYPE_DELETED);
        streamService().RemoveServerInfo(id);
        SyncFeatureMgr_ReportDeviceAvailability(id);
        // A failure here does not keep the node: it is logged and the node still leaves the
        // record.
        const int rc = PinnedMediaManager_RemoveAllPinnedMediaItemsByDeviceId(id);
        if (rc != 0) LOG_WARN("Failed to remove pinned media items for device_id %" PRIu64 ": %d", id, rc);
        removeBySwapWithLast(nodes, i);
        changed = true;
    }
    // 5. Storage nodes of the answer (storage type 1 only).
    for (int j = 0; j < info.storageassignments_size(); j++) {
        const UserStorage& s = info.storageassignments(j);
        if (s.storagetype() != 1) continue;
        static const vplex::vsDirectory::UserStorageAddress kNoAddress;
        // Addresses run parallel to the assignments, with the same index j for both, so
        // assignments skipped by the type test still occupy a place. An assignment with no address
        // at its index is compared and stored with an empty one.
        const vplex::vsDirectory::UserStorageAddress& addr =
            j < static_cast<int>(ctx.storageAddresses.size()) ? ctx.storageAddresses[j] : kNoAddress;
        const uint64_t id = s.storageclusterid();
        ccd::CachedStorageNode* node = nullptr;
        for (ccd::CachedStorageNode& n : *nodes) {
            if (n.device_id() == id) {
                node = &n;
                break;
            }
        }
        ccd::StorageNodeChangeType_t type;
        if (node == nullptr) {
            node = nodes->Add();
            node->set_device_id(id);
            if (s.has_storagename()) node->set_name(s.storagename());
            type = ccd::STORAGE_NODE_CHANGE_TYPE_CREATED;
        } else if (!Util_UserStorageAddressEquals(node->addr(), addr) || changedStorage.count(id) != 0) {
            // Either cause is enough: another address, or an id noted in step 3.
            type = ccd::STORAGE_NODE_CHANGE_TYPE_UPDATED;
        } else {
            continue;
        }
        *node->mutable_addr() = addr;
        *node->mutable_access() = s.storageaccess();
        raiseStorageNodeChange(id, type);
        streamService().UpdateServerInfo(id, false);
        SyncFeatureMgr_ReportDeviceAvailability(id);
        changed = true;
    }

    // 6. This device's subscriptions as the directory holds them (GetCloudInfo answers
    // the subscriptions of the device it is asked for), so that the subscription listing
    // does not answer an always-empty list.
    google::protobuf::RepeatedPtrField<ccd::CachedSubscription> subs;
    for (const vplex::vsDirectory::Subscription& fresh : info.subscriptions()) {
        ccd::CachedSubscription* sub = subs.Add();
        *sub->mutable_details() = fresh;
        sub->set_details_hash(Cache_ProtoHash(fresh));
        sub->set_abs_device_root(fresh.deviceroot());
    }
    // The sizes are compared first because the loop reads both lists at the same index. The
    // comparison goes by position, so cached a, b against an answer of b, a differs at index 0 and
    // replaces the list.
    bool subsChanged = subs.size() != d.subscriptions_size();
    for (int i = 0; !subsChanged && i < subs.size(); i++) {
        subsChanged = subs.Get(i).details_hash() != d.subscriptions(i).details_hash() ||
                      subs.Get(i).abs_device_root() != d.subscriptions(i).abs_device_root();
    }
    if (subsChanged) {
        *d.mutable_subscriptions() = subs;
        changed = true;
    }

    // 7. Datasets.
    std::set<std::string> oldHashes;
    // Collected before the list is cleared. A cached dataset without a stored hash adds nothing
    // here, so its counterpart in the answer counts as modified and gets its hash in this merge.
    for (const ccd::CachedDataset& ds : d.datasets()) {
        if (ds.has_details_hash()) oldHashes.insert(ds.details_hash());
    }
    bool datasetsChanged = false;
    // Catches a removal, which the hash test below cannot see: going from datasets a, b to a
    // alone, the hash of a is known, but 2 against 1 marks the change.
    if (d.datasets_size() != info.datasets_size()) {
        LOG_INFO("dataset size changed,%d to %d", d.datasets_size(), info.datasets_size());
        datasetsChanged = true;
        changed = true;
    }
    // Filled with the ids of all datasets in the answer, not only the changed ones. It is handed
    // over only when something changed; otherwise the unique_ptr frees it.
    auto event = std::make_unique<ccd::CcdiEvent>();
    ccd::EventDatasetChange* dsChange = event->mutable_dataset_change();
    d.clear_datasets();
    for (const vplex::vsDirectory::DatasetDetail& fresh : info.datasets()) {
        ccd::CachedDataset* ds = d.add_datasets();
        *ds->mutable_details() = fresh;
        ds->set_details_hash(Cache_DatasetDetailsHash(fresh));
        dsChange->add_dataset_id(fresh.datasetid());
        if (oldHashes.count(ds->details_hash()) == 0) {
            LOG_INFO("Dataset added or modified: %s", ProtoToMaskedString(fresh).c_str());
            datasetsChanged = true;
            changed = true;
        }
    }
    if (datasetsChanged) EventManagerPb_AddEvent(event.release());

    // 8.
    if (writeIfChanged && changed) {
        // A failed write is only logged; the merged record stays in memory and the steps below
        // still run.
        const int rc = writeCachedData(*this);
        if (rc != 0) LOG_ERROR("%s failed: %d", "writeCachedData", rc);
    }
    // 9.
    DeviceStateCache_UpdateList(d.cached_devices(), d.cached_storage_nodes());
    // New or changed datasets: register their sync features (right after sign-in the
    // media-metadata and notes datasets arrive only with this first refresh).
    if (datasetsChanged) cache_processUpdatedDatasetList(*this);
    requestPhotrailInit(*this);
    return 0;
}
