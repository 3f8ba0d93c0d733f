// The storage directory service schema: its types and their order, the field tables
// of the records that the daemon stores or embeds, completeness, defaults, enumeration
// checks and the binary form. Names, numbers and expected bytes are written out by
// hand from the service's message definitions and the protobuf encoding rules, not
// taken from the generated code.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vplex_vs_directory_service_types.pb.h"

namespace {

namespace vsd = vplex::vsDirectory;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// The generated pool looks files up by the exact name that was given to the protobuf compiler, so
// this has to be the bare file name with no directory in front. If the schema is compiled under
// another path, SchemaFile() returns null and the tests that start from it stop at their first
// assertion.
constexpr char kFileName[] = "vplex_vs_directory_service_types.proto";
// The trailing dot lets a table hold bare type names: the prefix plus "Error" gives
// "vplex.vsDirectory.Error". The pool expects full names in this form, without a leading dot.
constexpr char kPackagePrefix[] = "vplex.vsDirectory.";

// Takes ints so that values above 0x7f, such as 0xff, can stand in a braced list without a
// narrowing error, and keeps only the low eight bits of each. Zero bytes are kept too, because the
// string is built by push_back and not from a C string that would end at the first zero.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The pool owns the descriptor, so callers must not delete it. A null result means that the pool
// has no file of this name, which is why callers assert on it before they follow the pointer.
const FileDescriptor* SchemaFile() {
  return DescriptorPool::generated_pool()->FindFileByName(kFileName);
}

// A fresh, empty message of the schema's type `name`.
std::unique_ptr<Message> NewMessage(const std::string& name) {
  // The descriptor is looked up at run time, which lets table-driven tests name a message type by
  // a string. An unknown name gives null here, and the function passes that on so that the
  // caller's assertion reports it.
  const Descriptor* d =
      DescriptorPool::generated_pool()->FindMessageTypeByName(kPackagePrefix + name);
  if (d == nullptr) return nullptr;
  // GetPrototype returns the shared default instance, which belongs to the factory and must not be
  // changed or freed. New() makes a separate heap object of the same type, and the caller owns
  // that one.
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// ---------------------------------------------------------------------------
// The file and its types
// ---------------------------------------------------------------------------

TEST(VsDirectorySchema, FileHeader) {
  // The checks that follow a pointer or an index are guarded by ASSERT, which ends the test, while
  // the independent ones use EXPECT, so one run can report several differences.
  const FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "vplex.vsDirectory");
  // Much of the rest of the file rests on proto2 rules: required fields, presence tracking for
  // scalars, declared defaults, and enumerations that keep unlisted numbers out of the field.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // This has to be an assertion because dependency(0) below would be out of range with no import.
  // It also pins the count, so a second import fails here.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "vplex_common_types.proto");
  EXPECT_EQ(file->dependency(0)->package(), "vplex.common");
  // The two Java options affect the package and the outer class name of generated Java code. They
  // have no influence on the binary form or on the C++ classes.
  EXPECT_EQ(file->options().java_package(), "tobrin.vplex.pb");
  EXPECT_EQ(file->options().java_outer_classname(), "VsDirectoryServiceTypes");
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
}

// Every message, in declaration order: records first, then the operations.
const char* const kMessagesInOrder[] = {
    // Base records.
    "APIVersion", "Error", "SessionInfo", "Localization",
    // Datasets, subscriptions, devices and storage access.
    "Subscription", "SyncDirectory", "DatasetData", "DatasetDetail", "StoredDataset",
    "DeviceInfo", "StorageAccessPort", "StorageAccess", "DeviceAccessTicket", "UserStorage",
    // Storage units, backups and dataset updates.
    "UpdatedDataset", "DatasetFilter", "MssDetail", "StorageUnitDetail", "BrsDetail",
    "BrsStorageUnitDetail", "BackupStatus",
    // Dataset operations.
    "ListOwnedDataSetsInput", "ListOwnedDataSetsOutput", "GetDatasetDetailsInput",
    "GetDatasetDetailsOutput", "AddDataSetInput", "AddDataSetOutput", "AddCameraDatasetInput",
    "AddCameraDatasetOutput", "DeleteDataSetInput", "DeleteDataSetOutput",
    "RenameDataSetInput", "RenameDataSetOutput", "SetDataSetCacheInput",
    "SetDataSetCacheOutput",
    // Subscription management operations.
    "RemoveDeviceFromSubscriptionsInput", "RemoveDeviceFromSubscriptionsOutput",
    "ListSubscriptionsInput", "ListSubscriptionsOutput", "AddSubscriptionsInput",
    "AddSubscriptionsOutput", "AddUserDatasetSubscriptionInput",
    "AddUserDatasetSubscriptionOutput", "AddCameraSubscriptionInput",
    "AddCameraSubscriptionOutput", "AddDatasetSubscriptionInput",
    "AddDatasetSubscriptionOutput", "DeleteSubscriptionsInput", "DeleteSubscriptionsOutput",
    // Subscription update and cloud-information operations.
    "UpdateSubscriptionFilterInput", "UpdateSubscriptionFilterOutput",
    "UpdateSubscriptionLimitsInput", "UpdateSubscriptionLimitsOutput",
    "GetSubscriptionDetailsForDeviceInput", "GetSubscriptionDetailsForDeviceOutput",
    "GetCloudInfoInput", "GetCloudInfoOutput", "GetSubscribedDatasetsInput",
    "GetSubscribedDatasetsOutput", "GetSubscriptionDetailsInput",
    "GetSubscriptionDetailsOutput",
    // Device operations.
    "LinkDeviceInput", "LinkDeviceOutput", "UnlinkDeviceInput", "UnlinkDeviceOutput",
    "SetDeviceNameInput", "SetDeviceNameOutput", "UpdateDeviceInfoInput",
    "UpdateDeviceInfoOutput", "GetDeviceLinkStateInput", "GetDeviceLinkStateOutput",
    "GetDeviceNameInput", "GetDeviceNameOutput", "GetLinkedDevicesInput",
    "GetLinkedDevicesOutput", "GetLoginSessionInput", "GetLoginSessionOutput",
    // Personal-storage-node operations.
    "CreatePersonalStorageNodeInput", "CreatePersonalStorageNodeOutput",
    "GetAsyncNoticeServerInput", "GetAsyncNoticeServerOutput",
    "UpdateStorageNodeConnectionInput", "UpdateStorageNodeConnectionOutput",
    "UpdateStorageNodeFeaturesInput", "UpdateStorageNodeFeaturesOutput",
    "GetPSNDatasetLocationInput", "GetPSNDatasetLocationOutput",
    "UpdatePSNDatasetStatusInput", "UpdatePSNDatasetStatusOutput",
    // User-storage operations and the storage address.
    "AddUserStorageInput", "AddUserStorageOutput", "DeleteUserStorageInput",
    "DeleteUserStorageOutput", "ChangeUserStorageNameInput", "ChangeUserStorageNameOutput",
    "ChangeUserStorageQuotaInput", "ChangeUserStorageQuotaOutput", "ListUserStorageInput",
    "ListUserStorageOutput", "GetUserStorageAddressInput", "UserStorageAddress",
    "GetUserStorageAddressOutput",
    // Datacenter storage and cluster operations.
    "AssignUserDatacenterStorageInput", "AssignUserDatacenterStorageOutput",
    "GetStorageUnitForDatasetInput", "GetStorageUnitForDatasetOutput",
    "GetStoredDatasetsInput", "GetStoredDatasetsOutput", "GetProxyConnectionForClusterInput",
    "GetProxyConnectionForClusterOutput", "SendMessageToPSNInput", "SendMessageToPSNOutput",
    "ChangeStorageUnitForDatasetInput", "ChangeStorageUnitForDatasetOutput",
    "CreateStorageClusterInput", "CreateStorageClusterOutput",
    "GetMssInstancesForClusterInput", "GetMssInstancesForClusterOutput",
    "GetStorageUnitsForClusterInput", "GetStorageUnitsForClusterOutput",
    "GetBrsInstancesForClusterInput", "GetBrsInstancesForClusterOutput",
    "GetBrsStorageUnitsForClusterInput", "GetBrsStorageUnitsForClusterOutput",
    // Dataset status, device-event and backup operations.
    "ChangeStorageAssignmentsForDatasetInput", "ChangeStorageAssignmentsForDatasetOutput",
    "UpdateDatasetStatusInput", "UpdateDatasetStatusOutput", "UpdateDatasetBackupStatusInput",
    "UpdateDatasetBackupStatusOutput", "UpdateDatasetArchiveStatusInput",
    "UpdateDatasetArchiveStatusOutput", "GetDatasetStatusInput", "GetDatasetStatusOutput",
    "StoreDeviceEventInput", "StoreDeviceEventOutput", "EventInfo",
    "GetLinkedDatasetStatusInput", "GetLinkedDatasetStatusOutput", "GetUserQuotaStatusInput",
    "GetUserQuotaStatusOutput", "GetDatasetsToBackupInput", "GetDatasetsToBackupOutput",
    "GetBRSHostNameInput", "GetBRSHostNameOutput", "GetBackupStorageUnitsForBrsInput",
    "GetBackupStorageUnitsForBrsOutput", "GetUpdatedDatasetsInput",
    "GetUpdatedDatasetsOutput",
};

// Checks the list in both directions. The loop proves that each listed name exists at its
// position, and the count after the loop proves that the schema holds nothing beyond the list.
// Adding a message therefore means adding its name to kMessagesInOrder at the same place as in the
// schema.
TEST(VsDirectorySchema, EveryMessageIsRegisteredInDeclarationOrder) {
  const FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  const int expected = static_cast<int>(std::size(kMessagesInOrder));
  for (int i = 0; i < expected; ++i) {
    const std::string full = std::string(kPackagePrefix) + kMessagesInOrder[i];
    SCOPED_TRACE(full);
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(full);
    ASSERT_NE(d, nullptr) << "missing from the generated pool";
    EXPECT_EQ(d->file(), file);
    // index() is the position among the file's top-level messages, counted from zero, so
    // "APIVersion" must be 0 and "Error" 1. A message inserted in the middle of the schema but not
    // in the list shifts those after it, and the first reported mismatch shows where.
    EXPECT_EQ(d->index(), i) << "out of declaration order";
    // Nested types are not part of message_type_count(), so the final count would miss them.
    // Requiring zero here closes that gap. A map field would also trip this check, since protobuf
    // represents its entries as a nested type.
    EXPECT_EQ(d->nested_type_count(), 0);
    // A descriptor alone does not show that the C++ class is usable. Fetching the prototype goes
    // through the generated factory, and comparing its type name confirms that the factory pairs
    // the descriptor with the right class.
    const Message* prototype = MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(prototype, nullptr);
    EXPECT_EQ(prototype->GetTypeName(), full);
  }
  EXPECT_EQ(file->message_type_count(), expected) << "the file declares messages not listed";
}

// One enumeration: its name without the package, then its values as name and number pairs. The
// order of the pairs matters, because the test compares them by position and not by number.
struct EnumTable {
  const char* name;
  std::vector<std::pair<const char*, int>> values;
};

// The first value of each list carries extra weight: a proto2 field with no declared default reads
// as that value when unset. DatasetType starts at 1, so 0 is not a member, while the other four
// enumerations start at 0.
const EnumTable kEnumsInOrder[] = {
    {"DatasetType",
     {{"USER", 1}, {"CAMERA", 2}, {"VISTEL_FI", 3}, {"CR_UP", 4}, {"CR_DOWN", 5}, {"PIM", 6},
      {"CACHE", 7}, {"PIM_CONTACTS", 8}, {"PIM_EVENTS", 9}, {"PIM_NOTES", 10},
      {"PIM_TASKS", 11}, {"PIM_FAVORITES", 12}, {"MEDIA", 13}, {"MEDIA_METADATA", 14},
      {"FS", 15}, {"VIRT_DRIVE", 16}, {"VISTEL_MEDIA", 17}, {"USER_CONTENT_METADATA", 18}}},
    {"RouteType",
     {{"INVALID_ROUTE", 0}, {"DIRECT_INTERNAL", 1}, {"DIRECT_EXTERNAL", 2}, {"PROXY", 3}}},
    {"ProtocolType", {{"INVALID_PROTOCOL", 0}, {"VS", 1}}},
    {"PortType",
     {{"INVALID_PORT", 0}, {"PORT_VSSI", 1}, {"PORT_HTTP", 2}, {"PORT_VISTEL", 3},
      {"PORT_VISTEL_SECURE", 4}}},
    {"SubscriptionRole",
     {{"GENERAL", 0}, {"PRODUCER", 1}, {"CONSUMER", 2}, {"VISTEL_SERVER", 3},
      {"VISTEL_CLIENT", 4}, {"WRITER", 5}, {"READER", 6}}},
};

TEST(VsDirectorySchema, EnumerationsAndTheirValuesInDeclarationOrder) {
  const FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  // The sizes are asserted to be equal before the loop because i indexes both the schema's
  // enumerations and this table. With unequal sizes the loop could read past the end of
  // kEnumsInOrder. The value count below guards want.values in the same way.
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(std::size(kEnumsInOrder)));
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const EnumTable& want = kEnumsInOrder[i];
    SCOPED_TRACE(want.name);
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName(
        std::string(kPackagePrefix) + want.name);
    ASSERT_NE(e, nullptr);
    // The enumeration was found by name, so its position still has to be checked: without this
    // line two enumerations could swap places in the schema unnoticed.
    EXPECT_EQ(e->index(), i);
    ASSERT_EQ(e->value_count(), static_cast<int>(want.values.size()));
    for (int v = 0; v < e->value_count(); ++v) {
      EXPECT_EQ(e->value(v)->name(), want.values[v].first);
      EXPECT_EQ(e->value(v)->number(), want.values[v].second);
    }
  }
}

// ---------------------------------------------------------------------------
// Field tables of the records that are stored or embedded elsewhere
// ---------------------------------------------------------------------------

constexpr auto kReq = FieldDescriptor::LABEL_REQUIRED;
// These short names exist so that a table row fits on one line. They are labels and wire-level
// types, to be compared with label() and type() of a field descriptor.
constexpr auto kOpt = FieldDescriptor::LABEL_OPTIONAL;
constexpr auto kRep = FieldDescriptor::LABEL_REPEATED;
constexpr auto kFixed64 = FieldDescriptor::TYPE_FIXED64;
// TYPE_INT32 and TYPE_SINT32 both appear as int32 in C++ but differ on the wire: -1 takes ten
// bytes as int32 and the single byte 0x01 as sint32. The tables compare type() and not cpp_type()
// so that a swap between the two is caught.
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kSint32 = FieldDescriptor::TYPE_SINT32;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;

// One expected field. The last two members default to null, so a plain scalar row lists just four
// values. An enumeration or message row must also give type_name, which the test asserts. A scalar
// with a declared default has to pass nullptr in its place first, as the "version" row of
// APIVersion does.
struct FieldRow {
  int number;
  const char* name;
  FieldDescriptor::Label label;
  FieldDescriptor::Type type;
  const char* type_name = nullptr;         // enumeration or message, within the package
  const char* declared_default = nullptr;  // text form of a declared default, if any
};

// The fields must stand in the schema's declaration order, since the test pairs row i with the
// descriptor's field(i). Their count must match as well, so a new field in a listed record needs a
// row here.
struct RecordTable {
  const char* message;
  std::vector<FieldRow> fields;
};

// Unlike the message and enumeration tables, the order of the records is free, because each is
// looked up by name. The numbers, labels and types of the fields decide whether bytes written
// earlier can still be read, so a changed row here means a changed stored form.
const RecordTable kStoredRecords[] = {
    {"Error", {{1, "errorCode", kReq, kSint32}, {2, "errorDetail", kOpt, kString}}},
    {"SessionInfo", {{1, "sessionHandle", kReq, kFixed64}, {2, "serviceTicket", kReq, kBytes}}},
    {"Subscription",
     {{1, "datasetId", kOpt, kFixed64},
      {2, "datasetName", kOpt, kString},
      {3, "filter", kOpt, kString},
      {4, "deviceRoot", kOpt, kString},
      {5, "datasetRoot", kOpt, kString},
      {6, "uploadOk", kOpt, kBool},
      {7, "downloadOk", kOpt, kBool},
      {8, "uploadDeleteOk", kOpt, kBool},
      {9, "downloadDeleteOk", kOpt, kBool},
      {10, "datasetLocation", kOpt, kString},
      {11, "contentType", kOpt, kString},
      {12, "createdFor", kOpt, kString},
      {13, "maxSize", kOpt, kFixed64},
      {14, "maxFiles", kOpt, kFixed64},
      {15, "creationTime", kOpt, kFixed64}}},
    {"DatasetDetail",
     {{1, "datasetId", kReq, kFixed64},
      {2, "datasetName", kReq, kString},
      {3, "contentType", kReq, kString},
      {4, "createdFor", kOpt, kString},
      {5, "externalId", kOpt, kString},
      {6, "lastUpdated", kReq, kFixed64},
      {7, "storageClusterName", kOpt, kString},
      {8, "storageClusterHostName", kOpt, kString},
      {9, "storageClusterPort", kOpt, kInt32},
      {10, "datasetLocation", kOpt, kString},
      {11, "sizeOnDisk", kOpt, kFixed64},
      {12, "datasetType", kOpt, kEnum, "DatasetType"},
      {13, "linkedTo", kOpt, kFixed64},
      {14, "clusterId", kOpt, kFixed64},
      {15, "userId", kOpt, kFixed64},
      {16, "suspendedFlag", kOpt, kBool},
      {17, "primaryStorageId", kOpt, kFixed64},
      {18, "deleteDataAfter", kOpt, kFixed64}}},
    {"DeviceInfo",
     {{1, "deviceId", kReq, kFixed64},
      {2, "deviceClass", kReq, kString},
      {3, "deviceName", kOpt, kString},
      {4, "isNorvel", kOpt, kBool},
      {5, "hasCamera", kOpt, kBool},
      {6, "osVersion", kOpt, kString},
      {7, "protocolVersion", kOpt, kString},
      {8, "isVirtDrive", kOpt, kBool},
      {9, "isMediaServer", kOpt, kBool},
      {10, "featureMediaServerCapable", kOpt, kBool},
      {11, "featureVirtDriveCapable", kOpt, kBool},
      {12, "featureRemoteFileAccessCapable", kOpt, kBool},
      {13, "featureFSDatasetTypeCapable", kOpt, kBool},
      {14, "modelNumber", kOpt, kString},
      {15, "buildInfo", kOpt, kString},
      {16, "featureVirtSyncCapable", kOpt, kBool}}},
    {"StorageAccessPort",
     {{1, "portType", kReq, kEnum, "PortType"}, {2, "port", kReq, kInt32}}},
    {"StorageAccess",
     {{1, "routeType", kReq, kEnum, "RouteType"},
      {2, "protocol", kReq, kEnum, "ProtocolType"},
      {3, "server", kReq, kString},
      {4, "ports", kRep, kMessage, "StorageAccessPort"}}},
    {"UserStorage",
     {{1, "storageClusterId", kReq, kFixed64},
      {2, "storageName", kOpt, kString},
      {3, "storageType", kOpt, kInt32},
      {4, "usageLimit", kReq, kFixed64},
      {5, "isVirtDrive", kOpt, kBool},
      {6, "isMediaServer", kOpt, kBool},
      {7, "accessHandle", kOpt, kFixed64},
      {8, "accessTicket", kOpt, kBytes},
      {9, "storageAccess", kRep, kMessage, "StorageAccess"},
      {10, "featureMediaServerEnabled", kOpt, kBool},
      {11, "featureVirtDriveEnabled", kOpt, kBool},
      {12, "featureRemoteFileAccessEnabled", kOpt, kBool},
      {13, "featureFSDatasetTypeEnabled", kOpt, kBool},
      {14, "devSpecAccessTicket", kOpt, kBytes},
      {15, "featureCloudDocEnabled", kOpt, kBool},
      {16, "featureVirtSyncEnabled", kOpt, kBool}}},
    {"UserStorageAddress",
     {{1, "direct_address", kOpt, kString},
      {2, "direct_port", kOpt, kInt32},
      {3, "proxy_address", kOpt, kString},
      {4, "proxy_port", kOpt, kInt32},
      {5, "internal_direct_address", kOpt, kString},
      {6, "direct_secure_port", kOpt, kInt32},
      {7, "access_handle", kOpt, kFixed64},
      {8, "access_ticket", kOpt, kBytes}}},
    // The two declared defaults of the schema.
    {"APIVersion", {{1, "version", kOpt, kString, nullptr, "1.0"}}},
    {"AddDatasetSubscriptionInput",
     {{1, "session", kReq, kMessage, "SessionInfo"},
      {2, "userId", kReq, kFixed64},
      {3, "deviceId", kReq, kFixed64},
      {4, "datasetId", kReq, kFixed64},
      {5, "datasetType", kOpt, kEnum, "DatasetType"},
      {6, "role", kOpt, kEnum, "SubscriptionRole", "GENERAL"},
      {7, "deviceRoot", kOpt, kString},
      {8, "filter", kOpt, kString},
      {9, "maxSize", kOpt, kFixed64},
      {10, "maxFiles", kOpt, kFixed64},
      {11, "version", kOpt, kString}}},
};

// Turns a declared default into text so that one table column can serve several field types.
// CPPTYPE_STRING covers both string and bytes fields, and an enumeration is given by its value
// name. Other types yield a marker text that matches no row, so a declared default of, say, an
// integer needs its own case here first.
std::string DeclaredDefaultText(const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: return f->default_value_string();
    case FieldDescriptor::CPPTYPE_ENUM: return f->default_value_enum()->name();
    default: return "<unexpected declared default>";
  }
}

// Walks the records by name and their fields by position. The nested traces put both the record
// and the field name into a failure message, which the bare comparisons would not show.
TEST(VsDirectoryRecordFields, MatchTheirTables) {
  for (const RecordTable& table : kStoredRecords) {
    SCOPED_TRACE(table.message);
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(
        std::string(kPackagePrefix) + table.message);
    ASSERT_NE(d, nullptr);
    // The field count is asserted so that table.fields[i] stays in range and so that a field added
    // to the schema cannot go unnoticed.
    ASSERT_EQ(d->field_count(), static_cast<int>(table.fields.size()));
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldRow& want = table.fields[i];
      const FieldDescriptor* f = d->field(i);
      SCOPED_TRACE(want.name);
      EXPECT_EQ(f->name(), want.name);
      EXPECT_EQ(f->number(), want.number);
      EXPECT_EQ(f->label(), want.label);
      EXPECT_EQ(f->type(), want.type);
      // In proto2 a repeated number is written unpacked unless the schema asks for packing. The
      // repeated fields in these tables hold messages, which cannot be packed at all.
      EXPECT_FALSE(f->is_packed());
      if (want.type == kEnum) {
        ASSERT_NE(want.type_name, nullptr);
        // The declared type is compared by full name, so an enumeration or message of the same
        // short name from another package, such as the imported common types, would not pass.
        EXPECT_EQ(f->enum_type()->full_name(), std::string(kPackagePrefix) + want.type_name);
      } else if (want.type == kMessage) {
        ASSERT_NE(want.type_name, nullptr);
        EXPECT_EQ(f->message_type()->full_name(), std::string(kPackagePrefix) + want.type_name);
      }
      if (want.declared_default != nullptr) {
        // has_default_value() tells whether the schema declares a default, not whether the value
        // is special. The role field shows the difference: GENERAL is also the first value of its
        // enumeration, so an unset field would read the same without the declaration, but this
        // check would then fail.
        EXPECT_TRUE(f->has_default_value());
        EXPECT_EQ(DeclaredDefaultText(f), want.declared_default);
      } else {
        EXPECT_FALSE(f->has_default_value());
        // Without a declared default an enumeration field reads as its first value.
        if (want.type == kEnum) {
          EXPECT_EQ(f->default_value_enum(), f->enum_type()->value(0));
        }
      }
    }
  }
}

// The daemon copies the address answer into UserStorageAddress field by field: field
// k of the record holds what field k + 1 of the answer holds.
TEST(VsDirectoryRecordFields, StorageAddressMirrorsTheAddressAnswer) {
  // The pairing starts at field 2 of the answer because field 1 is the error. For k = 1 it
  // compares directAddress (2) with direct_address (1), and for k = 8 accessTicket (9) with
  // access_ticket (8).
  const Descriptor* record = vsd::UserStorageAddress::descriptor();
  const Descriptor* answer = vsd::GetUserStorageAddressOutput::descriptor();
  // The answer must have exactly one field more than the record. A field added to one message
  // alone breaks this, which is the signal that the field-by-field copy has to be extended too.
  ASSERT_EQ(answer->field_count(), record->field_count() + 1);
  EXPECT_EQ(answer->field(0)->name(), "error");
  // The two messages spell their field names differently, so the names cannot be compared with
  // each other and are listed here instead. The loop reads entry k - 1, so the list needs one
  // entry for each field of the record and must grow with it.
  const char* const kAnswerNames[] = {"directAddress",         "directPort",
                                      "proxyAddress",          "proxyPort",
                                      "internalDirectAddress", "directSecurePort",
                                      "accessHandle",          "accessTicket"};
  for (int k = 1; k <= record->field_count(); ++k) {
    // Fields are found by number and not by position, because the rule being tested is about
    // numbers. The two agree only while the numbering has no gaps.
    const FieldDescriptor* from = answer->FindFieldByNumber(k + 1);
    const FieldDescriptor* to = record->FindFieldByNumber(k);
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(from->name(), kAnswerNames[k - 1]);
    EXPECT_EQ(from->type(), to->type()) << to->name();
    EXPECT_EQ(from->label(), to->label()) << to->name();
  }
}

// ---------------------------------------------------------------------------
// Completeness
// ---------------------------------------------------------------------------

vsd::SessionInfo CompleteSession() {
  // Sets both required fields of SessionInfo, so a case that embeds this session can fail only
  // through fields of its own. Accessors use the field name in lower case, which is why
  // sessionHandle becomes set_sessionhandle.
  vsd::SessionInfo s;
  s.set_sessionhandle(0x1122334455667788ULL);
  s.set_serviceticket(std::string(20, '\x5a'));
  return s;
}

// Sets exactly the four required fields of DatasetDetail: numbers 1, 2, 3 and 6 in its table.
// Cases then clear one of them to get one known gap. A further required field in the schema would
// have to be set here too, or the cases built on this would report it as well.
void FillDataset(vsd::DatasetDetail* d) {
  d->set_datasetid(7);
  d->set_datasetname("Notes");
  d->set_contenttype("application/x-notes");
  d->set_lastupdated(1000);
}

// Fills just the two required fields of DeviceInfo, leaving the optional names, versions and
// feature flags unset.
void FillDevice(vsd::DeviceInfo* d) {
  d->set_deviceid(42);
  d->set_deviceclass("Phone");
}

// Builds one complete entry at each of three levels: storage, access route and port. This gives
// the completeness cases something to remove at any depth. The pointers from add_storageaccess()
// and add_ports() belong to the parent message and must not be freed.
void FillStorage(vsd::UserStorage* s) {
  s->set_storageclusterid(42);
  // 1ULL << 40 needs a 64-bit operand, since shifting a plain int that far is undefined. The
  // result does not fit in 32 bits, so the value also relies on the field being 64 bits wide.
  s->set_usagelimit(1ULL << 40);
  vsd::StorageAccess* access = s->add_storageaccess();
  access->set_routetype(vsd::DIRECT_INTERNAL);
  access->set_protocol(vsd::VS);
  access->set_server("10.0.0.2");
  vsd::StorageAccessPort* port = access->add_ports();
  port->set_porttype(vsd::PORT_VISTEL);
  port->set_port(17000);
}

// A cloud-information answer with one complete entry in each list.
vsd::GetCloudInfoOutput CompleteCloudInfo() {
  vsd::GetCloudInfoOutput out;
  // Setting the code to zero is not a no-op. mutable_error() makes the error present and
  // set_errorcode(0) marks the code as set, and both are needed because both are required.
  out.mutable_error()->set_errorcode(0);
  FillDevice(out.add_devices());
  FillDataset(out.add_datasets());
  // The added subscription stays empty on purpose. All fields of Subscription are optional, so an
  // entry with nothing set is complete.
  out.add_subscriptions();
  FillStorage(out.add_storageassignments());
  return out;
}

// One message and the verdict expected for it. The message is built by a function when its case
// runs, not when the list is made, and it is returned through the Message base so that different
// types can share one list.
struct CompletenessCase {
  const char* what;
  std::function<std::unique_ptr<Message>()> build;
  const char* missing;  // InitializationErrorString(); empty when complete
};

// Takes the message by value and moves it to the heap as its concrete type T, then returns it
// through the base pointer. The shared return type gives every builder lambda below the same
// signature. Deletion through the base works because Message has a virtual destructor.
template <typename T>
std::unique_ptr<Message> Own(T message) {
  return std::make_unique<T>(std::move(message));
}

// Each case starts from a message that is complete or nearly so and leaves out only what it is
// about. The expected text uses field names as the schema declares them, with an index for
// repeated fields, while the accessors in the builders are lower case.
std::vector<CompletenessCase> CompletenessCases() {
  std::vector<CompletenessCase> cases;
  // The builders are lambdas of different types, so std::function is needed to store them side by
  // side. The helper captures the list by reference and is used only inside this function, while
  // the list is alive.
  auto add = [&](const char* what, std::function<std::unique_ptr<Message>()> build,
                 const char* missing) { cases.push_back({what, std::move(build), missing}); };

  add("complete cloud information", [] { return Own(CompleteCloudInfo()); }, "");
  // clear_lastupdated() removes the field's presence, which is what counts. Setting it to 0 would
  // leave the message complete.
  add("first dataset lacks lastUpdated", [] {
        auto out = CompleteCloudInfo();
        out.mutable_datasets(0)->clear_lastupdated();
        return Own(out);
      }, "datasets[0].lastUpdated");
  // The first dataset stays complete and the second loses its name, so the path must carry index
  // 1. This shows that the search goes on past complete entries and counts them.
  add("second dataset lacks its name", [] {
        auto out = CompleteCloudInfo();
        FillDataset(out.add_datasets());
        out.mutable_datasets(1)->clear_datasetname();
        return Own(out);
      }, "datasets[1].datasetName");
  add("device lacks deviceClass", [] {
        auto out = CompleteCloudInfo();
        out.mutable_devices(0)->clear_deviceclass();
        return Own(out);
      }, "devices[0].deviceClass");
  // The path passes through three repeated levels, with an index at each. One missing number at
  // the bottom makes the whole answer incomplete, so a checked parse of such an answer would
  // refuse all of it.
  add("port deep inside a storage assignment lacks its number", [] {
        auto out = CompleteCloudInfo();
        out.mutable_storageassignments(0)->mutable_storageaccess(0)->mutable_ports(0)
            ->clear_port();
        return Own(out);
      }, "storageAssignments[0].storageAccess[0].ports[0].port");
  add("route lacks its server", [] {
        auto out = CompleteCloudInfo();
        out.mutable_storageassignments(0)->mutable_storageaccess(0)->clear_server();
        return Own(out);
      }, "storageAssignments[0].storageAccess[0].server");
  // The report names just "error" and not "error.errorCode": an absent message is reported as a
  // whole, and its own required fields are not looked at.
  add("answer without error", [] {
        auto out = CompleteCloudInfo();
        out.clear_error();
        return Own(out);
      }, "error");
  // Setting only the detail already creates the error message, so the gap moves one level down
  // compared with the case before: "error" is now present and its code is what is missing.
  add("error with a detail but no code", [] {
        vsd::AddDatasetSubscriptionOutput out;
        out.mutable_error()->set_errordetail("no code");
        return Own(out);
      }, "error.errorCode");
  add("subscriptions without any field", [] {
        vsd::ListSubscriptionsOutput out;
        out.mutable_error()->set_errorcode(0);
        out.add_subscriptions();
        out.add_subscriptions();
        return Own(out);
      }, "");
  add("session without its ticket", [] {
        vsd::SessionInfo s = CompleteSession();
        s.clear_serviceticket();
        return Own(s);
      }, "serviceTicket");
  // Presence is separate from content. A required bytes field set to an empty value satisfies the
  // check, so code that needs a ticket with something in it has to test the length itself.
  add("session with an empty ticket that is set", [] {
        vsd::SessionInfo s = CompleteSession();
        s.set_serviceticket("");
        return Own(s);
      }, "");
  add("dataset subscription input", [] {
        vsd::AddDatasetSubscriptionInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        in.set_deviceid(2);
        in.set_datasetid(3);
        return Own(in);
      }, "");
  add("dataset subscription input without datasetId", [] {
        vsd::AddDatasetSubscriptionInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        in.set_deviceid(2);
        return Own(in);
      }, "datasetId");
  add("user dataset subscription input without datasetId", [] {
        vsd::AddUserDatasetSubscriptionInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        in.set_deviceid(2);
        return Own(in);
      }, "datasetId");
  add("camera subscription input without datasetId", [] {
        vsd::AddCameraSubscriptionInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        in.set_deviceid(2);
        return Own(in);
      }, "datasetId");
  add("input whose session lacks its handle", [] {
        vsd::GetCloudInfoInput in;
        in.mutable_session()->set_serviceticket("t");
        in.set_userid(1);
        in.set_deviceid(2);
        return Own(in);
      }, "session.sessionHandle");
  // A repeated field has no required form, so an empty list of dataset ids passes. Code that needs
  // at least one id cannot leave that to the completeness check.
  add("subscription deletion naming no dataset", [] {
        vsd::DeleteSubscriptionsInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        in.set_deviceid(2);
        return Own(in);
      }, "");
  // The schema cannot say that one of two optional fields must be given. Such a message passes
  // here, and the choice between id and name is left to the code that handles the request.
  add("dataset deletion naming the dataset neither by id nor by name", [] {
        vsd::DeleteDataSetInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        return Own(in);
      }, "");
  add("rename without the new name", [] {
        vsd::RenameDataSetInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        return Own(in);
      }, "datasetNameNew");
  add("dataset creation answer without datasetId", [] {
        vsd::AddDataSetOutput out;
        out.mutable_error()->set_errorcode(0);
        return Own(out);
      }, "");
  // With several gaps the names are joined by a comma and a space in the order in which the schema
  // declares the fields, so the expected text depends on that order too.
  add("dataset creation input without name and type", [] {
        vsd::AddDataSetInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        return Own(in);
      }, "datasetName, datasetTypeId");
  add("login session lookup without deviceId", [] {
        vsd::GetLoginSessionInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        in.set_sessionhandle(9);
        return Own(in);
      }, "");
  add("login session lookup without sessionHandle", [] {
        vsd::GetLoginSessionInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        in.set_deviceid(2);
        return Own(in);
      }, "sessionHandle");
  add("link state answer without linked", [] {
        vsd::GetDeviceLinkStateOutput out;
        out.mutable_error()->set_errorcode(0);
        return Own(out);
      }, "linked");
  // The setter is called directly on the entry that add_devices() returns. The entry is in the
  // list from then on, and so its missing deviceId counts against the whole answer.
  add("linked devices answer with an incomplete device", [] {
        vsd::GetLinkedDevicesOutput out;
        out.mutable_error()->set_errorcode(0);
        out.add_devices()->set_deviceclass("Tablet");
        return Own(out);
      }, "devices[0].deviceId");
  add("subscribed datasets input, which has no userId", [] {
        vsd::GetSubscribedDatasetsInput in;
        *in.mutable_session() = CompleteSession();
        in.set_deviceid(2);
        in.mutable_l10n()->set_language("en");
        in.mutable_l10n()->set_country("US");
        in.mutable_l10n()->set_region("CA");
        return Own(in);
      }, "");
  // Once the localization is present, its own required fields count. Setting the language alone
  // therefore leaves two gaps, and each carries the "l10n." prefix.
  add("subscribed datasets input with a partial localization", [] {
        vsd::GetSubscribedDatasetsInput in;
        *in.mutable_session() = CompleteSession();
        in.set_deviceid(2);
        in.mutable_l10n()->set_language("en");
        return Own(in);
      }, "l10n.country, l10n.region");
  add("subscription details input without dataset ids", [] {
        vsd::GetSubscriptionDetailsInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        in.set_deviceid(2);
        return Own(in);
      }, "");
  // All the direct required fields are filled so that the single gap lies inside the list entry.
  // Without them the report would also name fields of the input itself.
  add("storage node connection with an incomplete access ticket", [] {
        vsd::UpdateStorageNodeConnectionInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        in.set_clusterid(2);
        in.set_reportedname("pc");
        in.set_reportedport(1);
        in.set_reportedhttpport(2);
        in.add_accesstickets()->set_deviceid(3);
        return Own(in);
      }, "accessTickets[0].accessTicket");
  // The report keeps the declared spelling reportedHTTPPort, although the matching accessor is
  // reportedhttpport. Expected texts must therefore be copied from the schema and not from the C++
  // names.
  add("storage node connection without reportedHTTPPort", [] {
        vsd::UpdateStorageNodeConnectionInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        in.set_clusterid(2);
        in.set_reportedname("pc");
        in.set_reportedport(1);
        return Own(in);
      }, "reportedHTTPPort");
  add("empty storage address", [] { return Own(vsd::UserStorageAddress()); }, "");
  add("storage address input without storageClusterId", [] {
        vsd::GetUserStorageAddressInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        return Own(in);
      }, "storageClusterId");
  add("datacenter assignment answer without assignment", [] {
        vsd::AssignUserDatacenterStorageOutput out;
        out.mutable_error()->set_errorcode(0);
        return Own(out);
      }, "");
  // The counterpart of the case before. Leaving the assignment out is fine, but an assignment that
  // is present must be complete, and one with just its cluster id lacks usageLimit.
  add("datacenter assignment answer with an incomplete assignment", [] {
        vsd::AssignUserDatacenterStorageOutput out;
        out.mutable_error()->set_errorcode(0);
        out.mutable_storageassignment()->set_storageclusterid(5);
        return Own(out);
      }, "storageAssignment.usageLimit");
  add("request holding only version", [] {
        vsd::GetStoredDatasetsInput in;
        in.set_version("1.0");
        return Own(in);
      }, "clusterId, storageId");
  add("empty texts and bytes count as set", [] {
        vsd::SendMessageToPSNInput in;
        in.set_clusterid(1);
        in.set_message("");
        return Own(in);
      }, "");
  add("empty cluster list answer", [] {
        vsd::GetMssInstancesForClusterOutput out;
        out.mutable_error()->set_errorcode(0);
        return Own(out);
      }, "");
  add("cluster list answer with an incomplete entry", [] {
        vsd::GetBrsStorageUnitsForClusterOutput out;
        out.mutable_error()->set_errorcode(0);
        out.add_brsstorageunits()->set_brsstorageid(1);
        return Own(out);
      }, "brsStorageUnits[0].brsId");
  add("storage unit without MSS ids", [] {
        vsd::StorageUnitDetail unit;
        unit.set_storageid(1);
        return Own(unit);
      }, "");
  add("backup status without the archive fields", [] {
        vsd::BackupStatus status;
        status.set_userid(1);
        status.set_datasetid(2);
        status.set_lastbackuptime(3);
        status.set_lastbackupversion(4);
        return Own(status);
      }, "");
  add("backups answer with an incomplete entry", [] {
        vsd::GetDatasetsToBackupOutput out;
        out.mutable_error()->set_errorcode(0);
        vsd::BackupStatus* status = out.add_datasetstobackup();
        status->set_userid(1);
        status->set_datasetid(2);
        status->set_lastbackuptime(3);
        return Own(out);
      }, "datasetsToBackup[0].lastBackupVersion");
  add("device events without any event", [] {
        vsd::StoreDeviceEventInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        in.set_deviceid(2);
        return Own(in);
      }, "");
  add("device event without its start time", [] {
        vsd::StoreDeviceEventInput in;
        *in.mutable_session() = CompleteSession();
        in.set_userid(1);
        in.set_deviceid(2);
        vsd::EventInfo* event = in.add_eventinfos();
        event->set_appid("photo");
        event->set_eventid("launch");
        return Own(in);
      }, "eventInfos[0].startTime");
  // Here version is required, while the dataset status input in the next case does without it.
  // Whether a version must be sent is decided message by message and cannot be carried over from
  // one operation to another.
  add("updated datasets input without version", [] {
        vsd::GetUpdatedDatasetsInput in;
        in.set_clusterid(1);
        in.set_starttime(2);
        in.set_endtime(3);
        in.set_count(4);
        return Own(in);
      }, "version");
  add("dataset status input without version", [] {
        vsd::GetDatasetStatusInput in;
        in.set_userid(1);
        in.set_datasetid(2);
        return Own(in);
      }, "");
  // Sets five fields of the entry and leaves out datasetType. Reading that field would still give
  // USER, so a missing type shows up only through presence or this check, not through the value.
  add("updated datasets answer with an incomplete entry", [] {
        vsd::GetUpdatedDatasetsOutput out;
        out.mutable_error()->set_errorcode(0);
        vsd::UpdatedDataset* d = out.add_datasets();
        d->set_datasetid(1);
        d->set_clusterid(2);
        d->set_userid(3);
        d->set_datasetname("x");
        d->set_lastupdated(5);
        return Own(out);
      }, "datasets[0].datasetType");
  return cases;
}

// The single column of missing names drives both checks: an empty text means that IsInitialized()
// must be true. The exact comparison also fails if the runtime reports an extra field or another
// order, which a search for part of the text would let through.
TEST(VsDirectoryCompleteness, ReportsExactlyTheMissingFields) {
  for (const CompletenessCase& c : CompletenessCases()) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> m = c.build();
    EXPECT_EQ(m->IsInitialized(), std::string(c.missing).empty());
    EXPECT_EQ(m->InitializationErrorString(), c.missing);
  }
}

// ---------------------------------------------------------------------------
// Defaults and default instances
// ---------------------------------------------------------------------------

TEST(VsDirectoryDefaults, ApiVersionSharesItsDefaultText) {
  // The default instance is shared by the whole process. The test therefore looks at it again
  // after each change to v, to show that setting and clearing one message do not write through to
  // the shared text.
  const vsd::APIVersion& def = vsd::APIVersion::default_instance();
  EXPECT_FALSE(def.has_version());
  EXPECT_EQ(def.version(), "1.0");

  vsd::APIVersion v;
  // Compares addresses, not contents: both calls return a reference to the same stored string, so
  // an unset message needs no copy of "1.0".
  EXPECT_EQ(&v.version(), &def.version()) << "an unset version reads the shared text";
  v.set_version("4.0");
  EXPECT_EQ(v.version(), "4.0");
  EXPECT_EQ(def.version(), "1.0");
  EXPECT_FALSE(def.has_version());

  // Clearing has to bring back the declared "1.0". An implementation that merely emptied the
  // string would pass the presence check but fail the next line.
  v.clear_version();
  EXPECT_FALSE(v.has_version());
  EXPECT_EQ(v.version(), "1.0");
  EXPECT_EQ(def.version(), "1.0");
  EXPECT_EQ(v.SerializeAsString(), "") << "an unset version is not written";
}

TEST(VsDirectoryDefaults, UnsetErrorReadsAsTheDefaultError) {
  vsd::GetCloudInfoOutput out;
  EXPECT_FALSE(out.has_error());
  // Reading an absent sub-message gives a reference to the shared default instance and creates
  // nothing, so the code reads as 0 even though no error arrived. Callers that must tell "no error
  // sent" from "error code 0" have to ask has_error() first.
  EXPECT_EQ(&out.error(), &vsd::Error::default_instance());
  EXPECT_EQ(out.error().errorcode(), 0);
  EXPECT_EQ(out.error().errordetail(), "");
}

TEST(VsDirectoryDefaults, SubscriptionInputReadsUserAndGeneralUntilSet) {
  vsd::AddDatasetSubscriptionInput in;
  EXPECT_FALSE(in.has_datasettype());
  EXPECT_FALSE(in.has_role());
  // The two fields get their values in different ways: datasetType has no declared default and
  // reads as the first value of its enumeration, while role has GENERAL declared in the schema.
  EXPECT_EQ(in.datasettype(), vsd::USER);
  EXPECT_EQ(in.role(), vsd::GENERAL);
  // The partial form is used because the required fields of this input are not set, which the
  // ordinary serialization calls expect of their caller.
  EXPECT_EQ(in.SerializePartialAsString(), "");

  // One field gets a value other than its default and the other its own default, so the bytes
  // below show that writing depends on presence and not on value. The tags come from number times
  // 8 plus wire type 0: 5 gives 0x28 and 6 gives 0x30.
  in.set_datasettype(vsd::MEDIA_METADATA);
  in.set_role(vsd::GENERAL);
  // Field 5 varint 14, field 6 varint 0: a set field is written even at its default.
  EXPECT_EQ(in.SerializePartialAsString(), Bytes({0x28, 14, 0x30, 0}));

  // Clear() must put datasetType back to USER, which is 1. Zeroing the memory would leave 0, a
  // number that DatasetType does not contain.
  in.Clear();
  EXPECT_FALSE(in.has_datasettype());
  EXPECT_FALSE(in.has_role());
  EXPECT_EQ(in.datasettype(), vsd::USER);
  EXPECT_EQ(in.role(), vsd::GENERAL);
}

TEST(VsDirectoryDefaults, UnsetEnumerationsReadAsTheirFirstValue) {
  // The DatasetType fields must start out as 1 and the route, protocol and port fields as 0. An
  // unset dataset type therefore looks like a user dataset, and only the presence check can tell
  // them apart.
  EXPECT_EQ(vsd::DatasetDetail().datasettype(), vsd::USER);
  EXPECT_EQ(vsd::StoredDataset().datasettype(), vsd::USER);
  EXPECT_EQ(vsd::UpdatedDataset().datasettype(), vsd::USER);
  EXPECT_EQ(vsd::AddDataSetInput().datasettypeid(), vsd::USER);
  EXPECT_EQ(vsd::GetDatasetStatusOutput().datasettype(), vsd::USER);
  EXPECT_EQ(vsd::GetLinkedDatasetStatusOutput().datasettype(), vsd::USER);
  EXPECT_EQ(vsd::StorageAccess().routetype(), vsd::INVALID_ROUTE);
  EXPECT_EQ(vsd::StorageAccess().protocol(), vsd::INVALID_PROTOCOL);
  EXPECT_EQ(vsd::StorageAccessPort().porttype(), vsd::INVALID_PORT);
}

// Every default instance is empty, its singular message fields read as the default
// instances of their types, and asking the registry again hands out the same objects.
TEST(VsDirectoryDefaults, DefaultInstancesAreSharedAndEmpty) {
  // The addresses are taken before the walk through the registry and compared again after it. This
  // shows that asking the factory for prototypes neither replaces nor rebuilds instances that the
  // code already points to.
  const vsd::DatasetDetail* dataset_before = &vsd::DatasetDetail::default_instance();
  const vsd::UserStorage* storage_before = &vsd::UserStorage::default_instance();

  const FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  MessageFactory* factory = MessageFactory::generated_factory();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    const Message* prototype = factory->GetPrototype(d);
    ASSERT_NE(prototype, nullptr);
    EXPECT_EQ(factory->GetPrototype(d), prototype);
    std::vector<const FieldDescriptor*> set;
    // ListFields returns only the fields that are present, so an empty result means that nothing
    // in the default instance is set, whatever values its fields read as.
    prototype->GetReflection()->ListFields(*prototype, &set);
    EXPECT_TRUE(set.empty());
    for (int f = 0; f < d->field_count(); ++f) {
      const FieldDescriptor* field = d->field(f);
      // GetMessage may be called on singular message fields only, so scalars, enumerations and
      // repeated fields are skipped here.
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated()) continue;
      // Compares addresses, so an equal but separate object would fail. This is what makes it
      // possible to read through a chain of unset sub-messages without a null check at each step.
      EXPECT_EQ(&prototype->GetReflection()->GetMessage(*prototype, field),
                factory->GetPrototype(field->message_type()))
          << field->name();
    }
  }

  EXPECT_EQ(factory->GetPrototype(vsd::DatasetDetail::descriptor()), dataset_before);
  EXPECT_EQ(&vsd::DatasetDetail::default_instance(), dataset_before);
  EXPECT_EQ(&vsd::UserStorage::default_instance(), storage_before);
  EXPECT_EQ(&vsd::AssignUserDatacenterStorageOutput::default_instance().storageassignment(),
            storage_before);
  EXPECT_EQ(&vsd::GetDatasetDetailsOutput::default_instance().datasetdetail(), dataset_before);
  EXPECT_EQ(&vsd::GetSubscribedDatasetsInput::default_instance().l10n(),
            &vsd::Localization::default_instance());
}

// ---------------------------------------------------------------------------
// Enumeration checks and names
// ---------------------------------------------------------------------------

TEST(VsDirectoryEnums, ValidityChecks) {
  // The validity functions take a plain int and not the enumeration type, so a number from outside
  // can be tested before it is cast.
  struct Case {
    const char* what;
    bool (*check)(int);
    int value;
    bool valid;
  };
  // The values sit at the edges of each enumeration: the last member and its successor, and for
  // most also a number just below the first. DatasetType is the one with 0 outside, since it runs
  // from 1 to 18.
  const Case cases[] = {
      {"DatasetType", vsd::DatasetType_IsValid, 0, false},
      {"DatasetType", vsd::DatasetType_IsValid, 1, true},
      {"DatasetType", vsd::DatasetType_IsValid, 18, true},
      {"DatasetType", vsd::DatasetType_IsValid, 19, false},
      {"DatasetType", vsd::DatasetType_IsValid, -1, false},
      {"RouteType", vsd::RouteType_IsValid, 0, true},
      {"RouteType", vsd::RouteType_IsValid, 3, true},
      {"RouteType", vsd::RouteType_IsValid, 4, false},
      {"RouteType", vsd::RouteType_IsValid, -1, false},
      {"ProtocolType", vsd::ProtocolType_IsValid, 1, true},
      {"ProtocolType", vsd::ProtocolType_IsValid, 2, false},
      {"PortType", vsd::PortType_IsValid, 4, true},
      {"PortType", vsd::PortType_IsValid, 5, false},
      {"PortType", vsd::PortType_IsValid, -1, false},
      {"SubscriptionRole", vsd::SubscriptionRole_IsValid, 6, true},
      {"SubscriptionRole", vsd::SubscriptionRole_IsValid, 7, false},
      {"SubscriptionRole", vsd::SubscriptionRole_IsValid, -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.check(c.value), c.valid) << c.what << " " << c.value;
  }
}

TEST(VsDirectoryEnums, DatasetTypeNamesThroughItsDescriptor) {
  const EnumDescriptor* first = vsd::DatasetType_descriptor();
  ASSERT_NE(first, nullptr);
  // Repeated calls must return the same object, because descriptors are commonly compared by
  // pointer.
  EXPECT_EQ(vsd::DatasetType_descriptor(), first);
  EXPECT_EQ(first->FindValueByNumber(18)->name(), "USER_CONTENT_METADATA");
  EXPECT_EQ(first->FindValueByNumber(3)->name(), "VISTEL_FI");
  EXPECT_EQ(first->FindValueByNumber(1)->name(), "USER");
  // A number without a value gives a null pointer and not a placeholder, so code that looks up a
  // name from a received number must check the result before it uses it.
  EXPECT_EQ(first->FindValueByNumber(0), nullptr);
  EXPECT_EQ(first->FindValueByNumber(19), nullptr);
  EXPECT_EQ(vsd::DatasetType_Name(vsd::MEDIA_METADATA), "MEDIA_METADATA");
}

// Passing a number outside the enumeration to a setter is treated as a mistake of the caller.
// Numbers from elsewhere need the matching _IsValid function first, since the check exists only in
// builds without NDEBUG.
TEST(VsDirectoryEnumsDeathTest, SettingAnUnlistedNumberIsAProgrammingError) {
#ifdef NDEBUG
  GTEST_SKIP() << "the generated setters check enumeration values only in debug builds";
#else
  // This style starts the test program anew for the expected death instead of continuing in a
  // forked copy. It is slower but does not depend on what other threads were doing at the moment
  // of the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vsd::StorageAccessPort port;
  // 5 lies within the enumeration's value range, so only the setter's check objects.
  EXPECT_DEATH(port.set_porttype(static_cast<vsd::PortType>(5)), "PortType_IsValid\\(value\\)");
  vsd::AddDatasetSubscriptionInput in;
  // SubscriptionRole ends at 6, whose three bits give the type a range of 0 to 7. The cast of 7 is
  // therefore well defined too, and it is the setter's check that ends the program. The doubled
  // backslashes make the parentheses literal in the pattern.
  EXPECT_DEATH(in.set_role(static_cast<vsd::SubscriptionRole>(7)),
               "SubscriptionRole_IsValid\\(value\\)");
#endif
}

// ---------------------------------------------------------------------------
// Binary form
// ---------------------------------------------------------------------------

// A number outside an enumeration leaves the field unset and stays among the unknown
// fields, which travel with copies and are written back after the known fields.
TEST(VsDirectoryWire, UnlistedEnumerationNumbersStayUnknownAndAreWrittenBack) {
  // Each case pairs the bytes of a known field with one enumeration number that the schema does
  // not list. The expected output is built from the same two pieces as the input, in the opposite
  // order.
  struct Case {
    const char* message;
    const char* field;
    std::string known;  // known fields, in the order they are written back
    int number;
    int value;
  };
  // A tag is the field number times 8 plus the wire type: 0x11 is field 2 as eight bytes, 0x60 is
  // field 12 as a varint, and 0x1a is field 3 with a length. Dataset type 0 appears beside 19
  // because 0 is just as unlisted in DatasetType.
  const Case cases[] = {
      // portType 9; port 80.
      {"StorageAccessPort", "portType", Bytes({0x10, 80}), 1, 9},
      // datasetType 19; datasetId 7.
      {"DatasetDetail", "datasetType", Bytes({0x09, 7, 0, 0, 0, 0, 0, 0, 0}), 12, 19},
      {"GetDatasetStatusOutput", "datasetType", Bytes({0x11, 1, 0, 0, 0, 0, 0, 0, 0}), 10, 0},
      {"GetDatasetStatusOutput", "datasetType", Bytes({0x11, 1, 0, 0, 0, 0, 0, 0, 0}), 10, 19},
      {"GetLinkedDatasetStatusOutput", "datasetType", Bytes({0x60, 1}), 11, 19},
      {"StorageAccess", "routeType", Bytes({0x1a, 1, 'h'}), 1, 4},
      {"AddDatasetSubscriptionInput", "role", Bytes({0x11, 2, 0, 0, 0, 0, 0, 0, 0}), 6, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field + " = " + std::to_string(c.value));
    // Builds a varint field with one byte for the tag and one for the value. This holds only for
    // field numbers up to 15 and values up to 127. The largest here, field 12 with value 19, gives
    // 0x60 0x13, and anything larger would need real varint encoding.
    const std::string unknown = Bytes({c.number << 3, c.value});
    std::unique_ptr<Message> m = NewMessage(c.message);
    ASSERT_NE(m, nullptr);
    // The unknown number comes first on the wire; it is written back last.
    ASSERT_TRUE(m->ParsePartialFromString(unknown + c.known));

    const FieldDescriptor* field = m->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    // The number did arrive, yet the field counts as absent and reads as its default. Code that
    // sees USER or INVALID_ROUTE therefore cannot tell an unknown value from a missing one without
    // looking at the unknown fields.
    EXPECT_FALSE(m->GetReflection()->HasField(*m, field));
    EXPECT_EQ(m->GetReflection()->GetEnum(*m, field), field->default_value_enum());

    const UnknownFieldSet& unknowns = m->GetReflection()->GetUnknownFields(*m);
    // Asserted because field(0) below needs an entry. The count of exactly one also shows that the
    // known field was not put among the unknown ones.
    ASSERT_EQ(unknowns.field_count(), 1);
    EXPECT_EQ(unknowns.field(0).number(), c.number);
    ASSERT_EQ(unknowns.field(0).type(), UnknownField::TYPE_VARINT);
    EXPECT_EQ(unknowns.field(0).varint(), static_cast<uint64_t>(c.value));

    // The bytes come back complete but in another order than they were read. A program built with
    // an older schema can thus pass on newer values, though a byte comparison with the input would
    // fail.
    EXPECT_EQ(m->SerializePartialAsString(), c.known + unknown);
    // New() on a message gives an empty one of the same concrete type, which is needed here
    // because the type is known only by name.
    std::unique_ptr<Message> copy(m->New());
    copy->CopyFrom(*m);
    EXPECT_EQ(copy->SerializePartialAsString(), c.known + unknown);
  }
}

TEST(VsDirectoryWire, PortWithAnUnknownTypeIsIncompleteButKeptWhole) {
  // Field 1 (0x08) carries port type 9, which PortType does not list, and field 2 (0x10) carries
  // port 80.
  const std::string wire = Bytes({0x08, 9, 0x10, 80});
  vsd::StorageAccessPort port;
  // The required portType did not arrive as a known value, so the checked parse
  // refuses the message; the partial parse keeps everything.
  EXPECT_FALSE(port.ParseFromString(wire));
  // Parsing clears the message first, so nothing from the refused attempt above can remain in port
  // or be counted twice.
  ASSERT_TRUE(port.ParsePartialFromString(wire));
  EXPECT_FALSE(port.has_porttype());
  EXPECT_EQ(port.porttype(), vsd::INVALID_PORT);
  EXPECT_EQ(port.port(), 80);
  EXPECT_EQ(port.InitializationErrorString(), "portType");
  // The known port is written first and the unknown type after it, so the two pairs of bytes have
  // changed places but none is lost.
  EXPECT_EQ(port.SerializePartialAsString(), Bytes({0x10, 80, 0x08, 9}));
}

TEST(VsDirectoryWire, ScalarWidthsOfStoredRecords) {
  vsd::SessionInfo session;
  // Each byte of the handle is different so that the byte order shows. A fixed64 is written lowest
  // byte first, giving 8 down to 1 after the tag 0x09, which is field 1 with wire type 1.
  session.set_sessionhandle(0x0102030405060708ULL);
  session.set_serviceticket("ab");
  EXPECT_EQ(session.SerializeAsString(),
            Bytes({0x09, 8, 7, 6, 5, 4, 3, 2, 1, 0x12, 2, 'a', 'b'}));

  vsd::Error error;
  error.set_errorcode(-1);  // zigzag
  EXPECT_EQ(error.SerializeAsString(), Bytes({0x08, 1}));
  // Zigzag doubles a number that is not negative, and 4524 needs two varint bytes. The low seven
  // bits are 44, written as 0xac with the continuation bit, and the rest is 35, or 0x23: 35 * 128
  // + 44 = 4524.
  error.set_errorcode(2262);  // zigzag 4524
  EXPECT_EQ(error.SerializeAsString(), Bytes({0x08, 0xac, 0x23}));

  vsd::StorageAccessPort port;
  port.set_porttype(vsd::PORT_VISTEL);
  // An int32 is sign-extended to 64 bits before it is written as a varint. At seven bits per byte
  // that takes nine bytes of 0xff and a last byte 0x01 for the one remaining bit.
  port.set_port(-1);  // a negative int32 takes ten bytes
  EXPECT_EQ(port.SerializeAsString(), Bytes({0x08, 3, 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                             0xff, 0xff, 0xff, 0x01}));

  vsd::GetProxyConnectionForClusterOutput proxy;
  proxy.mutable_error()->set_errorcode(0);
  proxy.set_cookie(0x01020304u);  // fixed32: four bytes
  EXPECT_EQ(proxy.SerializeAsString(), Bytes({0x0a, 2, 0x08, 0, 0x15, 4, 3, 2, 1}));

  vsd::UserStorage storage;
  // Covers the extremes of the fixed fields: all bits set, and a zero that is still written in
  // full because it was set. The flag in field 16 is the first to need a two-byte tag: 16 * 8 =
  // 128 is encoded as 0x80 0x01.
  storage.set_storageclusterid(~0ULL);
  storage.set_usagelimit(0);
  storage.set_featurevirtsyncenabled(true);
  EXPECT_EQ(storage.SerializeAsString(),
            Bytes({0x09, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x21, 0, 0, 0, 0, 0, 0,
                   0, 0, 0x80, 0x01, 1}));
}

// The setters are called in the reverse of the number order, so the expected bytes prove that the
// numbers decide the output and not the calls.
TEST(VsDirectoryWire, FieldsAreWrittenInNumberOrder) {
  vsd::CreatePersonalStorageNodeInput node;
  node.set_featurevirtsynccapable(true);
  node.set_version("4.0");
  EXPECT_EQ(node.SerializePartialAsString(), Bytes({0x5a, 3, '4', '.', '0', 0x60, 1}));

  vsd::UpdateStorageNodeFeaturesInput features;
  features.set_featurevirtsyncenabled(false);
  features.set_version("4.0");
  EXPECT_EQ(features.SerializePartialAsString(), Bytes({0x52, 3, '4', '.', '0', 0x58, 0}));

  // Here version has number 1 and comes first (0x0a), while in the two inputs above it has number
  // 11 (0x5a) and 10 (0x52). The count is field 5 as a fixed32, so its tag is 0x2d and four bytes
  // follow.
  vsd::GetUpdatedDatasetsInput updated;
  updated.set_count(2);
  updated.set_version("1");
  EXPECT_EQ(updated.SerializePartialAsString(), Bytes({0x0a, 1, '1', 0x2d, 2, 0, 0, 0}));
}

TEST(VsDirectoryWire, RepeatedNumbersAreUnpackedAndAcceptPackedInput) {
  // Written unpacked, each id repeats the tag 0x11 before its eight bytes. Declaring the field as
  // packed would change this output, even though readers accept both forms.
  vsd::GetBackupStorageUnitsForBrsOutput out;
  out.mutable_error()->set_errorcode(0);
  out.add_backupstorageids(1);
  out.add_backupstorageids(2);
  EXPECT_EQ(out.SerializeAsString(), Bytes({0x0a, 2, 0x08, 0, 0x11, 1, 0, 0, 0, 0, 0, 0, 0,
                                            0x11, 2, 0, 0, 0, 0, 0, 0, 0}));

  // The same two ids in packed form: tag 0x12 is field 2 with a length, and the length 16 covers
  // two values of eight bytes. A length that is not a multiple of eight would not hold whole
  // values.
  vsd::GetBackupStorageUnitsForBrsOutput packed;
  ASSERT_TRUE(packed.ParseFromString(Bytes({0x0a, 2, 0x08, 0, 0x12, 16, 1, 0, 0, 0, 0, 0, 0, 0,
                                            2, 0, 0, 0, 0, 0, 0, 0})));
  ASSERT_EQ(packed.backupstorageids_size(), 2);
  EXPECT_EQ(packed.backupstorageids(0), 1u);
  EXPECT_EQ(packed.backupstorageids(1), 2u);

  vsd::DeleteSubscriptionsInput del;
  del.add_datasetids(5);
  del.add_datasetids(6);
  EXPECT_EQ(del.SerializePartialAsString(), Bytes({0x29, 5, 0, 0, 0, 0, 0, 0, 0,
                                                   0x29, 6, 0, 0, 0, 0, 0, 0, 0}));
}

// The list is not in field 2, where one would expect it after the error, and number 2 is not used
// at all. Renumbering the list to close the gap would make earlier bytes unreadable as this type.
TEST(VsDirectoryWire, GetSubscribedDatasetsOutputKeepsItsListInField3) {
  vsd::GetSubscribedDatasetsOutput out;
  out.mutable_error()->set_errorcode(0);
  vsd::DatasetData* data = out.add_datasetdata();
  data->set_datasetid(1);
  data->set_detailhash(-2);
  std::string wire = out.SerializeAsString();
  // The error takes the first four bytes (0x0a, 2, 0x08, 0), so the tag of the list is at index 4.
  // The size is asserted first because that index is read next.
  ASSERT_GT(wire.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(wire[4]), 0x1a);  // field 3, length-delimited
  EXPECT_EQ(vsd::GetSubscribedDatasetsOutput::descriptor()->FindFieldByNumber(2), nullptr);
}

TEST(VsDirectoryWire, TextThatIsNotUtf8IsStoredUnchanged) {
  // The byte 0xc3 opens a two-byte UTF-8 sequence, but "(" cannot continue it, and 0xff does not
  // occur in UTF-8 at all. For proto2 string fields the runtime does not refuse such text, so
  // names taken from file systems can survive, and readers must not assume valid UTF-8.
  const std::string bad = "caf\xc3(\xff";
  vsd::DatasetDetail detail;
  FillDataset(&detail);
  detail.set_datasetname(bad);
  std::string wire;
  ASSERT_TRUE(detail.SerializeToString(&wire));
  vsd::DatasetDetail back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.datasetname(), bad);
}

TEST(VsDirectoryWire, CachedRecordsRoundTrip) {
  // Starts from the complete answer so that the ordinary serialize and parse calls apply, then
  // adds values at the edges: the last dataset type, bytes with a leading zero and a number with
  // all bits set.
  vsd::GetCloudInfoOutput out = CompleteCloudInfo();
  out.mutable_devices(0)->set_protocolversion("4");
  out.mutable_datasets(0)->set_datasettype(vsd::USER_CONTENT_METADATA);
  // The length 3 is passed explicitly because the literal begins with a zero byte. Without it the
  // string would be empty and the test would not notice lost binary data.
  out.mutable_storageassignments(0)->set_devspecaccessticket(std::string("\0\1\2", 3));
  out.mutable_subscriptions(0)->set_maxfiles(~0ULL);
  std::string wire;
  ASSERT_TRUE(out.SerializeToString(&wire));
  vsd::GetCloudInfoOutput back;
  ASSERT_TRUE(back.ParseFromString(wire));
  // Writing the parsed message again must give the same bytes, which covers the fields not
  // compared one by one below.
  EXPECT_EQ(back.SerializeAsString(), wire);
  EXPECT_EQ(back.datasets(0).datasettype(), vsd::USER_CONTENT_METADATA);
  EXPECT_EQ(back.subscriptions(0).maxfiles(), ~0ULL);
  EXPECT_EQ(back.storageassignments(0).devspecaccessticket(), std::string("\0\1\2", 3));
}

// ---------------------------------------------------------------------------
// Copy and merge
// ---------------------------------------------------------------------------

TEST(VsDirectoryMerge, RepeatedFieldsAppendAndSetFieldsTakeOver) {
  vsd::GetCloudInfoOutput target;
  target.mutable_error()->set_errorcode(0);
  FillDataset(target.add_datasets());

  vsd::GetCloudInfoOutput source;
  // The source error has only a detail and the target error only a code, so the result shows
  // whether the two were combined. The source is incomplete as it stands, which is no obstacle to
  // merging.
  source.mutable_error()->set_errordetail("detail");
  FillDataset(source.add_datasets());
  source.mutable_datasets(0)->set_datasetid(8);
  source.mutable_datasets(0)->set_datasetname("Photrail");

  // The repeated dataset is appended even though both sides have one: merging does not match
  // entries by id. The target keeps dataset 7 at index 0 and gains the source's at index 1, so
  // merging a fresh answer into an old one would pile up entries, not update them.
  target.MergeFrom(source);
  ASSERT_EQ(target.datasets_size(), 2);
  EXPECT_EQ(target.datasets(0).datasetid(), 7u);
  EXPECT_EQ(target.datasets(1).datasetname(), "Photrail");
  // The error sub-message is merged, not replaced.
  EXPECT_TRUE(target.error().has_errorcode());
  EXPECT_EQ(target.error().errordetail(), "detail");
}

TEST(VsDirectoryMerge, CopyOntoItselfChangesNothing) {
  vsd::GetCloudInfoOutput out = CompleteCloudInfo();
  const std::string before = out.SerializeAsString();
  // Copying is clearing followed by merging, so copying a message onto itself would wipe it if the
  // runtime did not notice that source and target are the same object and return early.
  out.CopyFrom(out);
  EXPECT_EQ(out.SerializeAsString(), before);

  vsd::GetCloudInfoOutput other;
  other.CopyFrom(out);
  EXPECT_EQ(other.SerializeAsString(), before);
}

// Unlike CopyFrom, merging a message into itself is not tolerated: it would append to the lists
// that it is reading from. Code that may receive the same object twice has to compare the
// addresses before it calls MergeFrom.
TEST(VsDirectoryMergeDeathTest, MergeIntoItselfIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vsd::GetCloudInfoOutput out = CompleteCloudInfo();
  // The runtime reports a failed check and then either aborts or throws, depending on
  // how it was built; nothing in the system catches it, which the noexcept stands for.
  auto merge_into_itself = [&out]() noexcept { out.MergeFrom(out); };
  // If the failed check throws, the exception hits the noexcept lambda and ends the program, so a
  // death is seen either way. The pattern quotes the runtime's message together with the variable
  // names inside the generated merge code, so a protobuf upgrade can require a new text here.
  EXPECT_DEATH(merge_into_itself(), "CHECK failed: \\(&from\\) != \\(_this\\)");
}

}  // namespace
