// The daemon interface schema as a whole: the operation catalogue, the order of its
// messages and enumerations, the declared defaults and the enumerations' validity.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ccd_types.pb.h"
#include "ccdi_rpc.pb.h"

namespace {

namespace pb = google::protobuf;

// Any message of ccdi_rpc.proto would lead to the same file descriptor; NoParamRequest merely
// serves as the way in. The descriptor belongs to the generated pool, so callers neither free it
// nor need to keep it.
const pb::FileDescriptor* RpcFile() { return ccd::NoParamRequest::descriptor()->file(); }

// One row of the catalogue. The type names go through Qualified before they are compared, while
// the operation's own name is compared as it stands.
struct Rpc {
  const char* name;
  const char* input;
  const char* output;
};

// The catalogue, in its order; types of package ccd unless qualified.
const Rpc kCatalogue[] = {
    {"EventsCreateQueue", "EventsCreateQueueInput", "EventsCreateQueueOutput"},
    {"EventsDestroyQueue", "EventsDestroyQueueInput", "NoParamResponse"},
    {"EventsDequeue", "EventsDequeueInput", "EventsDequeueOutput"},
    {"GetSystemState", "GetSystemStateInput", "GetSystemStateOutput"},
    {"Login", "LoginInput", "LoginOutput"},
    {"Logout", "LogoutInput", "NoParamResponse"},
    {"InfraHttpRequest", "InfraHttpRequestInput", "InfraHttpRequestOutput"},
    {"UpdateAppState", "UpdateAppStateInput", "UpdateAppStateOutput"},
    {"UpdateSystemState", "UpdateSystemStateInput", "UpdateSystemStateOutput"},
    {"RegisterStorageNode", "RegisterStorageNodeInput", "NoParamResponse"},
    {"UnregisterStorageNode", "UnregisterStorageNodeInput", "NoParamResponse"},
    {"UpdateStorageNode", "UpdateStorageNodeInput", "NoParamResponse"},
    {"ReportLanDevices", "ReportLanDevicesInput", "NoParamResponse"},
    {"ListLanDevices", "ListLanDevicesInput", "ListLanDevicesOutput"},
    {"ProbeLanDevices", "NoParamRequest", "NoParamResponse"},
    {"ListStorageNodeDatasets", "NoParamRequest", "ListStorageNodeDatasetsOutput"},
    {"AddDataset", "AddDatasetInput", "AddDatasetOutput"},
    {"AddSyncSubscription", "AddSyncSubscriptionInput", "NoParamResponse"},
    {"DeleteDataset", "DeleteDatasetInput", "NoParamResponse"},
    {"DeleteSyncSubscriptions", "DeleteSyncSubscriptionsInput", "NoParamResponse"},
    {"GetDatasetDirectoryEntries", "GetDatasetDirectoryEntriesInput", "GetDatasetDirectoryEntriesOutput"},
    {"GetInfraHttpInfo", "GetInfraHttpInfoInput", "GetInfraHttpInfoOutput"},
    {"GetLocalHttpInfo", "GetLocalHttpInfoInput", "GetLocalHttpInfoOutput"},
    {"GetPersonalCloudState", "GetPersonalCloudStateInput", "GetPersonalCloudStateOutput"},
    {"GetSyncState", "GetSyncStateInput", "GetSyncStateOutput"},
    {"GetSyncStateNotifications", "GetSyncStateNotificationsInput", "GetSyncStateNotificationsOutput"},
    {"LinkDevice", "LinkDeviceInput", "NoParamResponse"},
    {"ListLinkedDevices", "ListLinkedDevicesInput", "ListLinkedDevicesOutput"},
    {"ListOwnedDatasets", "ListOwnedDatasetsInput", "ListOwnedDatasetsOutput"},
    {"ListSyncSubscriptions", "ListSyncSubscriptionsInput", "ListSyncSubscriptionsOutput"},
    {"OwnershipSync", "NoParamRequest", "NoParamResponse"},
    {"PrivateMsaDataCommit", "PrivateMsaDataCommitInput", "NoParamResponse"},
    {"RemoteWakeup", "RemoteWakeupInput", "NoParamResponse"},
    {"RenameDataset", "RenameDatasetInput", "NoParamResponse"},
    {"SyncOnce", "SyncOnceInput", "SyncOnceOutput"},
    {"UnlinkDevice", "UnlinkDeviceInput", "NoParamResponse"},
    {"UpdateSyncSettings", "UpdateSyncSettingsInput", "UpdateSyncSettingsOutput"},
    {"UpdateSyncSubscription", "UpdateSyncSubscriptionInput", "NoParamResponse"},
    {"ListUserStorage", "ListUserStorageInput", "ListUserStorageOutput"},
    {"RemoteSwUpdateMessage", "RemoteSwUpdateMessageInput", "NoParamResponse"},
    {"SWUpdateCheck", "SWUpdateCheckInput", "SWUpdateCheckOutput"},
    {"SWUpdateBeginDownload", "SWUpdateBeginDownloadInput", "SWUpdateBeginDownloadOutput"},
    {"SWUpdateGetDownloadProgress", "SWUpdateGetDownloadProgressInput", "SWUpdateGetDownloadProgressOutput"},
    {"SWUpdateEndDownload", "SWUpdateEndDownloadInput", "NoParamResponse"},
    {"SWUpdateCancelDownload", "SWUpdateCancelDownloadInput", "NoParamResponse"},
    {"SWUpdateSetCcdVersion", "SWUpdateSetCcdVersionInput", "NoParamResponse"},
    {"MSABeginCatalog", "BeginCatalogInput", "NoParamResponse"},
    {"MSACommitCatalog", "CommitCatalogInput", "NoParamResponse"},
    {"MSAEndCatalog", "EndCatalogInput", "NoParamResponse"},
    {"MSABeginMetadataTransaction", "BeginMetadataTransactionInput", "NoParamResponse"},
    {"MSAUpdateMetadata", "UpdateMetadataInput", "NoParamResponse"},
    {"MSADeleteMetadata", "DeleteMetadataInput", "NoParamResponse"},
    {"MSACommitMetadataTransaction", "NoParamRequest", "NoParamResponse"},
    {"MSAGetMetadataSyncState", "NoParamRequest", "media_metadata.GetMetadataSyncStateOutput"},
    {"MSADeleteCollection", "DeleteCollectionInput", "NoParamResponse"},
    {"MSADeleteCatalog", "DeleteCatalogInput", "NoParamResponse"},
    {"MSAListCollections", "NoParamRequest", "media_metadata.ListCollectionsOutput"},
    {"MSAGetCollectionDetails", "GetCollectionDetailsInput", "GetCollectionDetailsOutput"},
    {"MSAGetContentURL", "MSAGetContentURLInput", "MSAGetContentURLOutput"},
    {"MCAQueryMetadataObjects", "MCAQueryMetadataObjectsInput", "MCAQueryMetadataObjectsOutput"},
    {"EnableInMemoryLogging", "NoParamRequest", "NoParamResponse"},
    {"DisableInMemoryLogging", "NoParamRequest", "NoParamResponse"},
    {"FlushInMemoryLogs", "NoParamRequest", "NoParamResponse"},
};

// A dot in the name decides: "LoginInput" becomes "ccd.LoginInput", while
// "media_metadata.ListCollectionsOutput" already holds a dot and passes unchanged. A type of
// package ccd must therefore be written without any dot, or with its full name.
std::string Qualified(const char* name) {
  const std::string n = name;
  return n.find('.') == std::string::npos ? "ccd." + n : n;
}

// Compares the service with the table row by row. The position counts as well as the name, so an
// operation inserted in the middle of the .proto needs its row at the same place in kCatalogue;
// two swapped operations fail at both positions.
TEST(CcdSchemaFile, CatalogueHoldsEveryOperationInOrder) {
  // The service is looked up by name because generic services are switched off for this file:
  // there is no C++ service class to ask, but the service's descriptor is still part of the
  // embedded schema.
  const pb::ServiceDescriptor* service =
      pb::DescriptorPool::generated_pool()->FindServiceByName("ccd.CCDIService");
  // Fatal, because everything after it dereferences the pointer.
  ASSERT_NE(service, nullptr);
  // Fatal as well: the loop indexes kCatalogue by the service's own count, so a longer service
  // would read past the end of the table.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(kCatalogue)));
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    // Puts the expected operation's name into each failure message of this round, which would
    // otherwise show only two differing strings.
    SCOPED_TRACE(kCatalogue[i].name);
    EXPECT_EQ(m->name(), kCatalogue[i].name);
    EXPECT_EQ(m->input_type()->full_name(), Qualified(kCatalogue[i].input));
    EXPECT_EQ(m->output_type()->full_name(), Qualified(kCatalogue[i].output));
  }
}

TEST(CcdSchemaFile, ImportsAndOptions) {
  const pb::FileDescriptor* f = RpcFile();
  EXPECT_EQ(f->name(), "ccdi_rpc.proto");
  EXPECT_EQ(f->package(), "ccd");
  // The dependencies are then read by index in import order, so the count has to hold first.
  // Reordering the import lines in the .proto fails the name checks even though it changes no
  // message.
  ASSERT_EQ(f->dependency_count(), 2);
  EXPECT_EQ(f->dependency(0)->name(), "media_metadata_types.proto");
  EXPECT_EQ(f->dependency(1)->name(), "vplex_vs_directory_service_types.proto");
  // With these options off, protoc generates no service base class or stub for the language, and
  // the operations can be reached only through descriptors.
  EXPECT_FALSE(f->options().cc_generic_services());
  EXPECT_FALSE(f->options().java_generic_services());
  EXPECT_FALSE(f->options().py_generic_services());
  EXPECT_EQ(f->service_count(), 1);

  // CCDMainState is the way into the second file, as NoParamRequest is for the first.
  const pb::FileDescriptor* types = ccd::CCDMainState::descriptor()->file();
  EXPECT_EQ(types->name(), "ccd_types.proto");
  ASSERT_EQ(types->dependency_count(), 2);
  EXPECT_EQ(types->dependency(0)->name(), "ccdi_rpc.proto");
  EXPECT_EQ(types->dependency(1)->name(), "vplex_vs_directory_service_types.proto");
}

// Declaration order of the messages: readers index messages and fields by it.
const char* const kMessages[] = {
    "NoParamRequest", "PlayerIndexRequest", "UserIdRequest", "NoParamResponse", "CurrentPlayer",
    "CurrentPlayers", "DiskInfo", "NetworkInfo", "VexaAdapterWarnings", "VexaAdapterStatus",
    "VexaOverallStatus", "GetSystemStateInput", "PowerStatus", "CurrentUser", "LoggedOutUser",
    "GetSystemStateOutput", "LoginInput", "LoginOutput", "LogoutInput", "InfraHttpRequestInput",
    "InfraHttpRequestOutput", "RegisterStorageNodeInput", "UnregisterStorageNodeInput",
    "RemoteFileAccessControlDirSpec", "RemoteFileAccessControlDirs", "UpdateStorageNodeInput",
    "LanDeviceRouteInfo", "LanDeviceInfo", "ReportLanDevicesInput", "ListLanDevicesInput",
    "ListLanDevicesOutput", "DatasetItem", "ListStorageNodeDatasetsOutput", "TrusteeItem",
    "CCDWin32StartParams", "AddDatasetInput", "AddDatasetOutput", "AddSyncSubscriptionInput",
    "DeleteDatasetInput", "DeleteSyncSubscriptionsInput", "EventsCreateQueueInput",
    "EventsCreateQueueOutput", "EventsDestroyQueueInput", "EventsDequeueInput",
    "EventSyncFeatureStatusChange", "EventDeviceInfoChange", "EventDeviceConnectionChange",
    "EventDatasetContentChange", "EventDatasetChange", "EventStorageNodeChange", "EventUserLogin",
    "EventUserLogout", "EventDocTarnwellCompletion", "EventDocTarnwellEngineStateChange",
    "EventSWUpdateProgress", "EventVexaStatusChange", "EventLanDevicesChange",
    "EventLanDevicesProbeRequest", "EventPowerModeChange", "EventRemoteSwUpdateMessage",
    "EventAsyncUploadCompletion", "EventSyncBackCompletion", "EventPhotrailStorageConservation",
    "CcdiEvent", "EventsDequeueOutput", "GetDatasetDirectoryEntriesInput", "DatasetDirectoryEntry",
    "GetDatasetDirectoryEntriesOutput", "GetInfraHttpInfoInput", "GetInfraHttpInfoOutput",
    "GetLocalHttpInfoInput", "GetLocalHttpInfoOutput", "GetPersonalCloudStateInput",
    "DeviceConnectionStatus", "StorageNodeInfo", "GetPersonalCloudStateOutput", "LookupAbsPathInput",
    "GetSyncStateInput", "ObjectSyncState", "DatasetSyncStateSummary", "FeatureSyncStateSummary",
    "MediaMetadataThumbMigrateStatus", "SyncFeatureSettings", "LookupAbsPathOutput",
    "GetSyncStateOutput", "GetSyncStateNotificationsInput", "SyncEventSyncComplete",
    "SyncEventFileAdded", "SyncEventFileRemoved", "SyncEventError", "SyncEventFileStatus",
    "SyncStateNotification", "GetSyncStateNotificationsOutput", "LinkDeviceInput",
    "ListLinkedDevicesInput", "LinkedDeviceInfo", "ListLinkedDevicesOutput", "ListOwnedDatasetsInput",
    "ListOwnedDatasetsOutput", "ListUserStorageInput", "ListUserStorageOutput",
    "ListSyncSubscriptionsInput", "SyncSubscriptionDetail", "ListSyncSubscriptionsOutput",
    "RemoteWakeupInput", "RemoteSwUpdateMessageInput", "RenameDatasetInput",
    "PrivateMsaDataCommitInput", "SyncOnceInput", "SyncOnceOutput", "UnlinkDeviceInput",
    "UpdateAppStateInput", "UpdateAppStateOutput", "CameraRollDownloadDirSpec",
    "MediaMetadataThumbMigrate", "SyncFeatureSettingsRequest", "UpdateSyncSettingsInput",
    "UpdateSyncSettingsOutput", "UpdateSyncSubscriptionInput", "SWUpdateCheckInput",
    "SWUpdateCheckOutput", "SWUpdateBeginDownloadInput", "SWUpdateBeginDownloadOutput",
    "SWUpdateGetDownloadProgressInput", "SWUpdateGetDownloadProgressOutput",
    "SWUpdateEndDownloadInput", "SWUpdateCancelDownloadInput", "SWUpdateSetCcdVersionInput",
    "UpdateSystemStateInput", "UpdateSystemStateOutput", "BeginMetadataTransactionInput",
    "UpdateMetadataInput", "DeleteMetadataInput", "DeleteCollectionInput", "GetCollectionDetailsInput",
    "GetCollectionDetailsOutput", "BeginCatalogInput", "CommitCatalogInput", "EndCatalogInput",
    "DeleteCatalogInput", "MSAGetContentURLInput", "MSAGetContentURLOutput",
    "MCAQueryMetadataObjectsInput", "MCAQueryMetadataObjectsOutput",
};

// A message added in the middle of the .proto shifts all that follow, so one forgotten row gives a
// count mismatch and stops the test before any names are compared. With equal counts, the first
// failing position shows where the two orders part.
TEST(CcdSchemaFile, MessagesInDeclarationOrder) {
  const pb::FileDescriptor* f = RpcFile();
  ASSERT_EQ(f->message_type_count(), static_cast<int>(std::size(kMessages)));
  for (int i = 0; i < f->message_type_count(); ++i) {
    // The printed number counts from one: index 0, NoParamRequest, is message No. 1.
    EXPECT_EQ(f->message_type(i)->name(), kMessages[i]) << "message No. " << i + 1;
    // Keeps the schema flat, so that a message's index in the file is enough to find it. A map
    // field would fail here too, since protobuf represents it by a generated nested entry type.
    EXPECT_EQ(f->message_type(i)->nested_type_count(), 0);
    // No message reserves numbers for extensions, so each field a message can have is declared in
    // its own body.
    EXPECT_EQ(f->message_type(i)->extension_range_count(), 0);
  }
}

// An expected enumeration with its values in declaration order. The numbers are stored beside the
// names because they need not be consecutive: SYNC_FEATURE_PLAYLISTS is 7 and the next value,
// SYNC_FEATURE_NOTES, is 20.
struct EnumTable {
  const char* name;
  std::vector<std::pair<const char*, int>> values;
};

// The first value of a list carries extra weight: it is what an unset field of that type reads
// when the field declares no default. Putting a new value in front of POWER_NO_SYNC, for example,
// would change what an absent power mode means, even if no number changed.
const EnumTable kEnums[] = {
    {"InfraHttpService_t",
     {{"INFRA_HTTP_SERVICE_OPS", 1}, {"INFRA_HTTP_SERVICE_OPS_CENTRAL", 2},
      {"INFRA_HTTP_SERVICE_OPS_REGIONAL", 3}, {"INFRA_HTTP_SERVICE_VCS", 4}}},
    {"LocalHttpService_t", {{"LOCAL_HTTP_SERVICE_REMOTE_FILES", 1}}},
    {"VexaStatusSummary_t",
     {{"VEXA_STATUS_SUMMARY_INACTIVE", 1}, {"VEXA_STATUS_SUMMARY_UPDATING", 4},
      {"VEXA_STATUS_SUMMARY_GETTING_INFO", 5}, {"VEXA_STATUS_SUMMARY_TESTING", 6},
      {"VEXA_STATUS_SUMMARY_GOOD", 7}, {"VEXA_STATUS_SUMMARY_UDP_FILTERED", 8},
      {"VEXA_STATUS_SUMMARY_FAIL_NO_HARDWARE", 9}, {"VEXA_STATUS_SUMMARY_FAIL_RESOLVE_SERVER", 10},
      {"VEXA_STATUS_SUMMARY_FAIL_INTERNAL", 11}}},
    {"InfraHttpRequestMethod_t", {{"INFRA_HTTP_METHOD_GET", 1}, {"INFRA_HTTP_METHOD_POST", 2}}},
    {"LanDeviceType_t", {{"LAN_DEVICE_TYPE_CLOUD_NODE", 1}}},
    {"LanInterfaceType_t",
     {{"LAN_INTERFACE_TYPE_USB3", 1}, {"LAN_INTERFACE_TYPE_ETH", 2}, {"LAN_INTERFACE_TYPE_WIFI", 3}}},
    {"NewDatasetType_t",
     {{"NEW_DATASET_TYPE_CAMERA", 1}, {"NEW_DATASET_TYPE_MEDIA", 2}, {"NEW_DATASET_TYPE_USER", 3},
      {"NEW_DATASET_TYPE_CACHE", 4}, {"NEW_DATASET_TYPE_FS", 5}}},
    {"SyncSubscriptionType_t",
     {{"SUBSCRIPTION_TYPE_NORMAL", 1}, {"SUBSCRIPTION_TYPE_CAMERA", 2}, {"SUBSCRIPTION_TYPE_PRODUCER", 3},
      {"SUBSCRIPTION_TYPE_CONSUMER", 4}, {"SUBSCRIPTION_TYPE_VISTEL_SERVER", 5},
      {"SUBSCRIPTION_TYPE_VISTEL_CLIENT", 6}}},
    {"SyncFeature_t",
     {{"SYNC_FEATURE_PHOTO_METADATA", 1}, {"SYNC_FEATURE_PHOTO_THUMBNAILS", 2},
      {"SYNC_FEATURE_MUSIC_METADATA", 3}, {"SYNC_FEATURE_MUSIC_THUMBNAILS", 4},
      {"SYNC_FEATURE_VIDEO_METADATA", 5}, {"SYNC_FEATURE_VIDEO_THUMBNAILS", 6},
      {"SYNC_FEATURE_PLAYLISTS", 7}, {"SYNC_FEATURE_NOTES", 20}, {"SYNC_FEATURE_PHOTRAIL_UPLOAD", 40},
      {"SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES", 50}, {"SYNC_FEATURE_PHOTRAIL_DOWNLOAD_LOW_RES", 60},
      {"SYNC_FEATURE_MEDIA_METADATA_UPLOAD", 100}, {"SYNC_FEATURE_METADATA_PHOTO_INDEX_UPLOAD", 101},
      {"SYNC_FEATURE_METADATA_PHOTO_THUMB_UPLOAD", 102}, {"SYNC_FEATURE_METADATA_MUSIC_INDEX_UPLOAD", 103},
      {"SYNC_FEATURE_METADATA_MUSIC_THUMB_UPLOAD", 104}, {"SYNC_FEATURE_METADATA_VIDEO_INDEX_UPLOAD", 105},
      {"SYNC_FEATURE_METADATA_VIDEO_THUMB_UPLOAD", 106}}},
    {"DatasetSyncStateType_t",
     {{"CCD_SYNC_STATE_IN_SYNC", 1}, {"CCD_SYNC_STATE_SYNCING", 2}, {"CCD_SYNC_STATE_OUT_OF_SYNC", 3}}},
    {"CcdApp_t",
     {{"CCD_APP_DEFAULT", 0}, {"CCD_APP_PHOTO", 1}, {"CCD_APP_MUSIC", 2}, {"CCD_APP_VIDEO", 3},
      {"CCD_APP_MUSIC_AND_VIDEO", 4}, {"CCD_APP_ALL_MEDIA", 5}}},
    {"DeviceInfoChangeType_t",
     {{"DEVICE_INFO_CHANGE_TYPE_LINK", 1}, {"DEVICE_INFO_CHANGE_TYPE_UNLINK", 2},
      {"DEVICE_INFO_CHANGE_TYPE_UPDATE", 3}}},
    {"StorageNodeChangeType_t",
     {{"STORAGE_NODE_CHANGE_TYPE_CREATED", 1}, {"STORAGE_NODE_CHANGE_TYPE_DELETED", 2},
      {"STORAGE_NODE_CHANGE_TYPE_UPDATED", 3}}},
    {"LogoutReason_t",
     {{"LOGOUT_REASON_UNSPECIFIED", 1}, {"LOGOUT_REASON_CCDI_LOGOUT", 2}, {"LOGOUT_REASON_DEVICE_UNLINKED", 3},
      {"LOGOUT_REASON_SESSION_INVALID", 4}, {"LOGOUT_REASON_CLEAR_CACHE", 5}, {"LOGOUT_REASON_CCDI_LOGIN", 6},
      {"LOGOUT_REASON_SHARED_CREDENTIALS_REMOVED", 7}}},
    {"PowerMode_t", {{"POWER_NO_SYNC", 1}, {"POWER_FOREGROUND", 2}, {"POWER_BACKGROUND", 3}}},
    {"AsyncUploadState_t",
     {{"ASYNC_UPLOAD_STATE_WAIT", 1}, {"ASYNC_UPLOAD_STATE_ACTIVE", 2}, {"ASYNC_UPLOAD_STATE_DONE", 3},
      {"ASYNC_UPLOAD_STATE_ERROR", 4}}},
    {"DeviceConnectionState_t",
     {{"DEVICE_CONNECTION_OFFLINE", 1}, {"DEVICE_CONNECTION_ONLINE", 2}, {"DEVICE_CONNECTION_STANDBY", 3}}},
    {"SyncStateType_t",
     {{"SYNC_STATE_NOT_IN_SYNC_FOLDER", 1}, {"SYNC_STATE_UP_TO_DATE", 2}, {"SYNC_STATE_DOWNLOADING", 3},
      {"SYNC_STATE_NEED_TO_DOWNLOAD", 4}, {"SYNC_STATE_UPLOADING", 5}, {"SYNC_STATE_NEED_TO_UPLOAD", 6},
      {"SYNC_STATE_COMBINATION", 7}, {"SYNC_STATE_FILTERED", 8}, {"SYNC_STATE_COMPUTING", 9},
      {"SYNC_STATE_IS_CONFLICT_FILE", 10}}},
    {"FeatureSyncStateType_t",
     {{"CCD_FEATURE_STATE_IN_SYNC", 1}, {"CCD_FEATURE_STATE_SYNCING", 2}, {"CCD_FEATURE_STATE_OUT_OF_SYNC", 3}}},
    {"SyncEventErrorType_t",
     {{"SYNC_EVENT_ERROR_INFRA_CONNECTION_LOST", 1}, {"SYNC_EVENT_ERROR_STORAGE_CONNECTION_LOST", 2},
      {"SYNC_EVENT_ERROR_CANNOT_ACCESS_FOLDER", 3}, {"SYNC_EVENT_ERROR_OUT_OF_SPACE", 4},
      {"SYNC_EVENT_ERROR_QUOTA_EXCEEDED", 5}}},
    {"SyncFileChangeType_t",
     {{"SYNC_FILE_CHANGE_LOCAL_ADD", 1}, {"SYNC_FILE_CHANGE_LOCAL_REMOVE", 2},
      {"SYNC_FILE_CHANGE_LOCAL_MODIFY", 3}, {"SYNC_FILE_CHANGE_REMOTE_ADD", 6},
      {"SYNC_FILE_CHANGE_REMOTE_REMOVE", 7}, {"SYNC_FILE_CHANGE_REMOTE_MODIFY", 8}}},
    {"SWUpdateMaskBits_t",
     {{"SW_UPDATE_BIT_APP_OPTIONAL", 1}, {"SW_UPDATE_BIT_APP_CRITICAL", 2}, {"SW_UPDATE_BIT_CCD_NEEDED", 4},
      {"SW_UPDATE_BIT_CCD_CRITICAL", 8}}},
    {"SWUpdateDownloadState_t",
     {{"SWU_DLSTATE_IN_PROGRESS", 1}, {"SWU_DLSTATE_FAILED", 2}, {"SWU_DLSTATE_STOPPED", 3},
      {"SWU_DLSTATE_DONE", 4}, {"SWU_DLSTATE_CANCELED", 5}}},
    {"DocTarnwellChangeType", {{"DOC_TARNWELL_UPDATE", 1}, {"DOC_TARNWELL_MOVE", 2}, {"DOC_TARNWELL_DELETE", 3}}},
};

// Checks names and numbers separately because they serve different readers. The number is what the
// binary encoding carries, so a changed number breaks messages between differing builds; the name
// is what generated constants and the text format use, so a changed name breaks source and text.
TEST(CcdSchemaFile, EnumerationsInDeclarationOrderWithTheirValues) {
  const pb::FileDescriptor* f = RpcFile();
  // Guards the index into kEnums. A new enumeration must be added to the table at its place in the
  // .proto.
  ASSERT_EQ(f->enum_type_count(), static_cast<int>(std::size(kEnums)));
  for (int i = 0; i < f->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = f->enum_type(i);
    SCOPED_TRACE(kEnums[i].name);
    EXPECT_EQ(e->name(), kEnums[i].name);
    // Protects the inner loop's index into the expected values. A mismatch ends the whole test,
    // not just this round, so the enumerations after it go unchecked until the sizes agree.
    ASSERT_EQ(e->value_count(), static_cast<int>(kEnums[i].values.size()));
    for (int v = 0; v < e->value_count(); ++v) {
      EXPECT_EQ(e->value(v)->name(), kEnums[i].values[v].first);
      EXPECT_EQ(e->value(v)->number(), kEnums[i].values[v].second);
    }
  }
}

// Sample numbers for one enumeration's generated validity function. The function takes a plain
// int, so numbers outside the enumeration can be tried without a cast.
struct Validity {
  bool (*is_valid)(int);
  // Printed with the number on a failure, since a function pointer says nothing readable.
  const char* what;
  std::vector<int> valid;
  std::vector<int> invalid;
};

// Tests membership rather than range, so the samples sit on the edges and inside the gaps.
// VexaStatusSummary_t goes from 1 straight to 4, so 2 and 3 must be refused although they lie
// between the smallest and the largest value; SyncFileChangeType_t has the same kind of gap at 4
// and 5.
TEST(CcdSchemaFile, EnumerationValidity) {
  // The samples for SWUpdateMaskBits_t show that only single bits are values of the type: 1 and 2
  // are valid, but their combination 1 | 2 = 3 is not, nor is 1 | 4 = 5. The next unused bit, 16,
  // is refused too.
  const Validity kCases[] = {
      {ccd::CcdApp_t_IsValid, "CcdApp_t", {0, 1, 5}, {-1, 6}},
      {ccd::VexaStatusSummary_t_IsValid, "VexaStatusSummary_t", {1, 4, 5, 9, 11}, {0, 2, 3, 12}},
      {ccd::SyncFileChangeType_t_IsValid, "SyncFileChangeType_t", {1, 3, 6, 8}, {0, 4, 5, 9}},
      {ccd::SyncFeature_t_IsValid,
       "SyncFeature_t",
       {1, 2, 3, 4, 5, 6, 7, 20, 40, 50, 60, 100, 101, 102, 103, 104, 105, 106},
       {0, 8, 19, 21, 41, 59, 61, 99, 107}},
      {ccd::PowerMode_t_IsValid, "PowerMode_t", {1, 2, 3}, {0, 4, 7}},
      {ccd::LogoutReason_t_IsValid, "LogoutReason_t", {1, 7}, {0, 8, 9}},
      {ccd::SWUpdateDownloadState_t_IsValid, "SWUpdateDownloadState_t", {1, 5}, {0, 6}},
      {ccd::SWUpdateMaskBits_t_IsValid, "SWUpdateMaskBits_t", {1, 2, 4, 8}, {3, 5, 16}},
  };
  // Non-fatal checks, so one run reports every wrong number in all the cases.
  for (const Validity& c : kCases) {
    for (int v : c.valid) EXPECT_TRUE(c.is_valid(v)) << c.what << " " << v;
    for (int v : c.invalid) EXPECT_FALSE(c.is_valid(v)) << c.what << " " << v;
  }
  // 0 is a value of CcdApp_t only.
  for (int i = 0; i < RpcFile()->enum_type_count(); ++i) {
    // Walks the schema instead of the cases above, so an enumeration that has no samples there is
    // covered as well.
    const pb::EnumDescriptor* e = RpcFile()->enum_type(i);
    // Comparing two truth values makes this fail in both directions: when another enumeration
    // gains a value 0, and when CcdApp_t loses its own. FindValueByNumber returns null for a
    // number that is not listed.
    EXPECT_EQ(e->FindValueByNumber(0) != nullptr, e->name() == "CcdApp_t") << e->name();
  }
}

// A declared default, read both from the descriptor and from a fresh message.
struct Default {
  const char* field;     // full name
  const char* expected;  // as text: number, true/false, or the enumeration value's name
};

// Some rows repeat what the field would read without any declaration, such as player_index "0" or
// secure's counterpart privileged_operation "false". They still belong here, because the test also
// demands that the default is written in the .proto. The text must match std::to_string exactly,
// so an unsigned zero is "0" without a suffix.
const Default kDefaults[] = {
    {"ccd.LoginInput.skip_if_already_correct", "true"},
    {"ccd.LoginInput.player_index", "0"},
    {"ccd.LogoutInput.warn_if_no_user", "true"},
    {"ccd.InfraHttpRequestInput.secure", "true"},
    {"ccd.InfraHttpRequestInput.method", "INFRA_HTTP_METHOD_GET"},
    {"ccd.InfraHttpRequestInput.privileged_operation", "false"},
    {"ccd.GetInfraHttpInfoInput.secure", "true"},
    {"ccd.EventsDequeueInput.timeout", "0"},
    {"ccd.EventUserLogout.reason", "LOGOUT_REASON_UNSPECIFIED"},
    {"ccd.DeviceConnectionStatus.updating", "false"},
    {"ccd.FeatureSyncStateSummary.status", "CCD_FEATURE_STATE_OUT_OF_SYNC"},
    {"ccd.FeatureSyncStateSummary.pending_files", "0"},
    {"ccd.FeatureSyncStateSummary.failed_files", "0"},
    {"ccd.DatasetSyncStateSummary.status", "CCD_SYNC_STATE_OUT_OF_SYNC"},
    {"ccd.UpdateAppStateInput.app_type", "CCD_APP_DEFAULT"},
    {"ccd.GetPersonalCloudStateInput.only_use_cache", "false"},
    {"ccd.ListLinkedDevicesInput.only_use_cache", "false"},
    {"ccd.BeginMetadataTransactionInput.collection_timestamp", "0"},
    {"ccd.MSAGetContentURLInput.is_thumb", "false"},
    {"ccd.UpdateSystemStateInput.do_shutdown", "false"},
    {"ccd.CameraRollDownloadDirSpec.max_files", "0"},
    {"ccd.TitleDownloadStats.bytes_until_playable", "999999999999999"},
    {"ccd.CachedStatEvent.event_count", "1"},
    {"ccd.CachedUserDetails.disable_mobile_network_data", "true"},
    {"ccd.CachedUserDetails.enable_clouddoc_sync", "true"},
    {"ccd.CachedUserDetails.enable_notes_sync", "false"},
    {"ccd.CachedUserDetails.photrail_storage_conservation_dropping_mode", "false"},
    {"ccd.CCDMainState.logged_in_user", "0"},
    {"ccd.CCDMainState.menu_owner_player_index", "-1"},
    {"ccd.CCDMainState.background_mode_interval_sec", "-1"},
};

// Gives the default as the schema records it, without touching a message. It switches on the C++
// type, not the encoding, so int32, sint32 and sfixed32 fields would share one branch. Each
// default_value accessor is valid only for its own C++ type, which is why the cases cannot be
// merged.
std::string DescriptorDefault(const pb::FieldDescriptor& f) {
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_BOOL: return f.default_value_bool() ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_INT32: return std::to_string(f.default_value_int32());
    case pb::FieldDescriptor::CPPTYPE_UINT32: return std::to_string(f.default_value_uint32());
    case pb::FieldDescriptor::CPPTYPE_INT64: return std::to_string(f.default_value_int64());
    case pb::FieldDescriptor::CPPTYPE_UINT64: return std::to_string(f.default_value_uint64());
    // Enumerations are given by name, so the row stays readable and its number is left to the
    // enumeration test.
    case pb::FieldDescriptor::CPPTYPE_ENUM: return f.default_value_enum()->name();
    // Strings, floating-point numbers and sub-messages end here. No row expects "?", so a row
    // added for such a field fails until both conversion functions learn its type.
    default: return "?";
  }
}

// The counterpart of DescriptorDefault that asks a message through reflection. Both must format a
// value the same way, as their results are compared with the same expected text. The field must
// belong to the type of the message, or reflection aborts.
std::string ReadUnset(const pb::Message& m, const pb::FieldDescriptor& f) {
  const pb::Reflection* r = m.GetReflection();
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, &f) ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(m, &f));
    case pb::FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(m, &f));
    case pb::FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(m, &f));
    case pb::FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(m, &f));
    // Reflection returns the value's descriptor here, not its number, which gives the same name as
    // the descriptor path does.
    case pb::FieldDescriptor::CPPTYPE_ENUM: return r->GetEnum(m, &f)->name();
    default: return "?";
  }
}

// Checks each default from two sides, so that a reader using descriptors and one using generated
// messages agree. For ccd.CCDMainState.menu_owner_player_index the descriptor must declare a
// default and give "-1", and a new message must report the field as absent and yet read "-1".
TEST(CcdSchemaDefaults, DeclaredDefaults) {
  for (const Default& d : kDefaults) {
    SCOPED_TRACE(d.field);
    // The lookup goes by full name through the generated pool, so one table can hold fields from
    // both schema files. A misspelt or renamed field gives null.
    const pb::FieldDescriptor* f = pb::DescriptorPool::generated_pool()->FindFieldByName(d.field);
    // A missing field ends the test here, and the rows after it are not checked.
    ASSERT_NE(f, nullptr);
    // This is what separates a declared default from an implicit one. Without it, a row expecting
    // "0" or "false" would pass even after the default had been removed from the .proto.
    EXPECT_TRUE(f->has_default_value());
    EXPECT_EQ(DescriptorDefault(*f), d.expected);
    // The prototype is a shared object of the factory and must be neither changed nor deleted. New
    // makes a separate empty message from it, which the caller owns, hence the unique_ptr.
    const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(f->containing_type());
    std::unique_ptr<pb::Message> fresh(proto->New());
    // Reading a default must not be mistaken for presence: a field that nobody set stays absent,
    // even though it returns a value.
    EXPECT_FALSE(fresh->GetReflection()->HasField(*fresh, f));
    EXPECT_EQ(ReadUnset(*fresh, *f), d.expected);
  }
}

// Covers the fields that the table cannot hold, as they declare no default. Such a field reads the
// first value listed in its enumeration, not the number 0, which is no value of PowerMode_t, for
// example. Reordering an enumeration therefore changes these results.
TEST(CcdSchemaDefaults, UnsetEnumerationsWithoutDefaultReadTheFirstValue) {
  EXPECT_EQ(ccd::GetInfraHttpInfoInput().service(), ccd::INFRA_HTTP_SERVICE_OPS);
  EXPECT_EQ(ccd::GetLocalHttpInfoInput().service(), ccd::LOCAL_HTTP_SERVICE_REMOTE_FILES);
  EXPECT_EQ(ccd::DeviceConnectionStatus().state(), ccd::DEVICE_CONNECTION_OFFLINE);
  EXPECT_EQ(ccd::SWUpdateGetDownloadProgressOutput().state(), ccd::SWU_DLSTATE_IN_PROGRESS);
  // An event with no error recorded still reads as a lost connection, so a reader has to ask
  // whether the field is present before using its value.
  EXPECT_EQ(ccd::SyncEventFileStatus().error(), ccd::SYNC_EVENT_ERROR_INFRA_CONNECTION_LOST);
  EXPECT_EQ(ccd::SyncEventFileStatus().change_type(), ccd::SYNC_FILE_CHANGE_LOCAL_ADD);
  EXPECT_EQ(ccd::MCAQueryMetadataObjectsInput().filter_field(), media_metadata::MCA_MDQUERY_MUSICTRACK);
  EXPECT_EQ(ccd::BeginCatalogInput().catalog_type(), media_metadata::MM_CATALOG_MUSIC);
  EXPECT_EQ(ccd::PowerStatus().power_mode(), ccd::POWER_NO_SYNC);
}

// The getter of an unset sub-message returns its type's shared default instance. Comparing
// addresses rather than contents proves that, and also pins which imported type the field has. The
// reference stays valid after the temporary message is gone, because the default instance is not
// part of it.
TEST(CcdSchemaDefaults, UnsetSubMessagesReadTheirTypesDefaults) {
  EXPECT_EQ(&ccd::UpdateMetadataInput().metadata(), &media_metadata::ContentDirectoryObject::default_instance());
  EXPECT_EQ(&ccd::SyncSubscriptionDetail().dataset_details(),
            &vplex::vsDirectory::DatasetDetail::default_instance());
  EXPECT_EQ(&ccd::CachedStorageNode().addr(), &vplex::vsDirectory::UserStorageAddress::default_instance());
  // Reads through an absent payload. The chain yields the nested field's default and leaves the
  // payload absent, so an event without a logout still appears to have a logout reason; only
  // has_user_logout tells the two cases apart.
  const ccd::CcdiEvent event;
  EXPECT_EQ(event.user_logout().reason(), ccd::LOGOUT_REASON_UNSPECIFIED);
  EXPECT_FALSE(event.has_user_logout());
  // The same rule for a message of the cached state: an absent session reads as handle 0.
  EXPECT_EQ(ccd::CachedUserDetails().session().session_handle(), 0u);
}

// The two status records nested in events and in listings have one declaration.
TEST(CcdSchemaDefaults, SharedStatusRecords) {
  const ccd::FeatureSyncStateSummary summary;
  EXPECT_EQ(summary.status(), ccd::CCD_FEATURE_STATE_OUT_OF_SYNC);
  EXPECT_EQ(summary.pending_files(), 0u);
  EXPECT_EQ(summary.failed_files(), 0u);
  EXPECT_FALSE(summary.has_error());
  // An untouched summary is already complete, which means that it has no required field; its
  // status reads as out of sync until somebody sets it.
  EXPECT_TRUE(summary.IsInitialized());

  const ccd::DeviceConnectionStatus status;
  EXPECT_EQ(status.state(), ccd::DEVICE_CONNECTION_OFFLINE);
  EXPECT_FALSE(status.updating());
  // Reading the defaults above works, but the record is not complete: a required field is still
  // unset. Protobuf's ordinary parse calls reject such a record, so whoever fills in this message
  // must set that field before sending it.
  EXPECT_FALSE(status.IsInitialized());

  // A type has one descriptor within a pool, so equal pointers prove that the event and the
  // listing share one declaration. Two lookalike messages with the same fields would fail.
  EXPECT_EQ(ccd::EventSyncFeatureStatusChange::descriptor()->FindFieldByName("status")->message_type(),
            ccd::FeatureSyncStateSummary::descriptor());
  EXPECT_EQ(ccd::GetSyncStateOutput::descriptor()->FindFieldByName("feature_sync_state_summary")->message_type(),
            ccd::FeatureSyncStateSummary::descriptor());
  // Looks for the field by its type, because its name and position may differ among these four
  // messages.
  for (const pb::Descriptor* d : {ccd::EventDeviceConnectionChange::descriptor(), ccd::StorageNodeInfo::descriptor(),
                                  ccd::LinkedDeviceInfo::descriptor(),
                                  ccd::GetPersonalCloudStateOutput::descriptor()}) {
    bool nests = false;
    for (int i = 0; i < d->field_count(); ++i) {
      // A scalar field has a null message_type and so never matches. One field of the right type
      // is enough.
      nests = nests || d->field(i)->message_type() == ccd::DeviceConnectionStatus::descriptor();
    }
    EXPECT_TRUE(nests) << d->full_name();
  }
}

// A field's index follows its place in the .proto and says nothing about its number.
// sync_feature_status_change comes first with number 12, while sw_update_progress has the lowest
// number, 8, and comes tenth. Code that walks the fields by index depends on the first, the binary
// encoding on the second.
TEST(CcdSchemaDefaults, EventPayloadsInDeclarationOrder) {
  // The payloads are declared in this order, not in the order of their numbers.
  const std::pair<const char*, int> kPayloads[] = {
      {"sync_feature_status_change", 12}, {"device_info_change", 9}, {"device_connection_change", 10},
      {"dataset_content_change", 18},     {"storage_node_change", 19}, {"user_login", 20},
      {"user_logout", 21},                {"doc_tarnwell_completion", 30},
      {"doc_tarnwell_engine_state_change", 31}, {"sw_update_progress", 8}, {"vexa_status_change", 11},
      {"lan_devices_change", 32},         {"lan_devices_probe_request", 33}, {"power_mode_change", 34},
      {"su_message", 36},                 {"async_upload_completion", 37}, {"dataset_change", 38},
      {"syncback_completion", 40},        {"photrail_storage_conservation", 41},
  };
  const pb::Descriptor* d = ccd::CcdiEvent::descriptor();
  // Keeps the loop within the table; a new payload needs a row at its place of declaration.
  ASSERT_EQ(d->field_count(), static_cast<int>(std::size(kPayloads)));
  for (int i = 0; i < d->field_count(); ++i) {
    EXPECT_EQ(d->field(i)->name(), kPayloads[i].first);
    EXPECT_EQ(d->field(i)->number(), kPayloads[i].second);
    // Presence tells a reader which payload an event carries. A required payload would leave each
    // event of another kind incomplete.
    EXPECT_TRUE(d->field(i)->is_optional());
    EXPECT_EQ(d->field(i)->type(), pb::FieldDescriptor::TYPE_MESSAGE);
  }
}

// The generated setter asserts that the number is listed, and 7 is not among the values 1 to 3 of
// PowerMode_t. EXPECT_DEATH runs the statement in a child process and matches the text against its
// error output, where the failed assertion prints its expression. The test thus needs a build in
// which assert is active, that is, one without NDEBUG.
TEST(CcdSchemaDeathTest, EnumerationSetterRefusesUnlistedNumbers) {
  ccd::PowerStatus status;
  EXPECT_DEATH(status.set_power_mode(static_cast<ccd::PowerMode_t>(7)), "PowerMode_t_IsValid");
}

}  // namespace
