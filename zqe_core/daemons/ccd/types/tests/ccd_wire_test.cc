// Wire behaviour of the daemon interface and cache records: the byte forms that the
// daemon's files and peers rely on, unknown values kept and written back, required
// fields, and the partial forms that stored records may take.
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include <cctype>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ccd_types.pb.h"
#include "ccdi_rpc.pb.h"

namespace {

namespace pb = google::protobuf;

// "08 01" -> the two bytes 0x08 0x01.
std::string Bytes(const std::string& hex) {
  std::string out;
  // Minus one means no half-read byte is pending. A digit left without a partner at the end of the
  // text is dropped, so each byte in the literals needs both of its digits.
  int hi = -1;
  for (const char c : hex) {
    // Blanks are skipped even between the two digits of a byte. Everything else is taken as a hex
    // digit without a check, so callers must pass just digits, a to f in either case, and white
    // space.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      // For "b0" the pending digit is 11 and v is 0, giving 11 * 16 + 0 = 176.
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

// Inverse of Bytes: lower case, one blank between bytes and none at the ends, so results can be
// compared with literals written the same way and a failed check prints readably. Empty input
// gives an empty string.
std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// Serializes without demanding the required fields. Tests use it for records that are incomplete
// on purpose, where the plain serialize calls expect a complete message.
std::string Partial(const pb::MessageLite& m) {
  std::string out;
  EXPECT_TRUE(m.SerializePartialToString(&out));
  return out;
}

// Field numbers of the tags of `wire`, in the order they occur.
std::vector<int> TagNumbers(const std::string& wire) {
  pb::io::ArrayInputStream raw(wire.data(), static_cast<int>(wire.size()));
  pb::io::CodedInputStream in(&raw);
  std::vector<int> numbers;
  // ReadTag returns 0 at the end of the input and also for a tag it cannot read; 0 is not a legal
  // tag, so it can end the loop.
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    // A tag holds the field number above three bits of wire type: the bytes b0 01 are the varint
    // 176, and 176 >> 3 is field 22.
    numbers.push_back(static_cast<int>(pb::internal::WireFormatLite::GetTagFieldNumber(tag)));
    // The payload must be stepped over, or its bytes would be read as the next tag. On truncated
    // input the loop stops, and the number of the broken field is already in the result.
    if (!pb::internal::WireFormatLite::SkipField(&in, tag)) break;
  }
  return numbers;
}

TEST(CcdWire, ObjectSyncStateIsTwoBytes) {
  ccd::ObjectSyncState state;
  state.set_state(ccd::SYNC_STATE_NOT_IN_SYNC_FOLDER);
  // 08 is field 1 with wire type varint, 01 the enum value. Changing either the field number or
  // the enumerator's value breaks this form.
  EXPECT_EQ(Hex(state.SerializeAsString()), "08 01");
  EXPECT_TRUE(state.IsInitialized());
}

// An enumeration number that the schema does not list stays unset, is kept among the
// unknown fields under its field number and is written back.
struct UnknownEnumCase {
  const char* what;
  // Not owned: points at a message local to the test, which has to outlive the table.
  pb::Message* message;
  const char* wire;
  int field_number;
  uint64_t value;
  // True where the record is complete even with the enum field unset; false where a required field
  // is still missing after the parse.
  bool initialized_after_parse;
};

TEST(CcdWire, UnknownEnumerationValuesAreKeptAndWrittenBack) {
  ccd::EventUserLogout logout;
  ccd::GetInfraHttpInfoInput infra;
  ccd::SWUpdateGetDownloadProgressOutput progress;
  ccd::MCAQueryMetadataObjectsInput query;
  ccd::PowerStatus power;
  ccd::SyncEventFileStatus file_status;
  ccd::GetSyncStateInput sync_state;
  // Each wire lists its fields in number order with the unlisted enum value last. Unknown fields
  // are written after the known ones, so this order is what lets the round trip below reproduce
  // the input byte for byte. In the first row, 09 opens field 1 as eight little-endian bytes
  // holding 5, then 10 09 puts 9 in field 2.
  const UnknownEnumCase kCases[] = {
      {"EventUserLogout.reason 9", &logout, "09 05 00 00 00 00 00 00 00 10 09", 2, 9, true},
      {"GetInfraHttpInfoInput.service 5", &infra, "10 05", 2, 5, false},
      {"SWUpdateGetDownloadProgressOutput.state 6", &progress, "08 01 10 02 18 06", 3, 6, false},
      {"MCAQueryMetadataObjectsInput.filter_field 9", &query, "09 01 00 00 00 00 00 00 00 10 09", 2, 9, false},
      {"PowerStatus.power_mode 7", &power, "08 07", 1, 7, false},
      {"SyncEventFileStatus.change_type 4", &file_status, "0a 01 61 11 01 00 00 00 00 00 00 00 18 04", 3, 4,
       false},
      {"GetSyncStateInput.get_sync_states_for_features 8", &sync_state, "b0 01 08", 22, 8, true},
  };
  for (const UnknownEnumCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string wire = Bytes(c.wire);
    // The partial parse is needed because several rows stay incomplete; a checking parse would
    // return false for them before the fields could be examined.
    ASSERT_TRUE(c.message->ParsePartialFromString(wire));
    EXPECT_EQ(c.message->IsInitialized(), c.initialized_after_parse);
    // A parse that checks initialization refuses a record whose required enum is unknown.
    std::unique_ptr<pb::Message> checked(c.message->New());
    EXPECT_EQ(checked->ParseFromString(wire), c.initialized_after_parse);

    const pb::FieldDescriptor* f = c.message->GetDescriptor()->FindFieldByNumber(c.field_number);
    ASSERT_NE(f, nullptr);
    // Reflection does not allow HasField on a repeated field, so absence is tested there by an
    // element count of zero.
    if (f->is_repeated()) {
      EXPECT_EQ(c.message->GetReflection()->FieldSize(*c.message, f), 0);
    } else {
      EXPECT_FALSE(c.message->GetReflection()->HasField(*c.message, f));
    }
    const pb::UnknownFieldSet& unknown = c.message->GetReflection()->GetUnknownFields(*c.message);
    // Exactly one entry shows that the other fields in the wire were recognised and that the odd
    // value was stored once.
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), c.field_number);
    EXPECT_EQ(unknown.field(0).type(), pb::UnknownField::TYPE_VARINT);
    EXPECT_EQ(unknown.field(0).varint(), c.value);
    EXPECT_EQ(Hex(Partial(*c.message)), Hex(wire));
  }
  // The getter of an unset enum gives its default, so a reader who looks at reason() alone cannot
  // tell an unlisted reason from one that was not sent. The unknown fields still hold the 9.
  EXPECT_EQ(logout.reason(), ccd::LOGOUT_REASON_UNSPECIFIED);
}

TEST(CcdWire, RequestWithOnlyItsServiceSet) {
  ccd::GetInfraHttpInfoInput in;
  in.set_service(ccd::INFRA_HTTP_SERVICE_OPS);
  EXPECT_TRUE(in.secure());
  EXPECT_FALSE(in.IsInitialized());  // secure is required and counts only once set
  // The default of secure is not written: the bytes hold field 2 with value 1 and nothing else. A
  // sender must set secure explicitly, even to true, before the request is complete.
  EXPECT_EQ(Hex(Partial(in)), "10 01");
}

TEST(CcdWire, NewInfraHttpRequestReadsDefaultsButIsIncomplete) {
  const ccd::InfraHttpRequestInput in;
  EXPECT_TRUE(in.secure());
  EXPECT_EQ(in.method(), ccd::INFRA_HTTP_METHOD_GET);
  EXPECT_FALSE(in.privileged_operation());
  EXPECT_FALSE(in.IsInitialized());
  // The error string names the missing required fields. Searching for each name keeps the test
  // independent of their order and separators.
  const std::string missing = in.InitializationErrorString();
  EXPECT_NE(missing.find("service"), std::string::npos);
  EXPECT_NE(missing.find("secure"), std::string::npos);
  EXPECT_NE(missing.find("url_suffix"), std::string::npos);
}

// Zigzag maps n >= 0 to 2n and n < 0 to -2n - 1, so -1 becomes 1 and 1 becomes 2. Small negative
// error codes stay short, whereas a plain int32 varint spends ten bytes on any negative number.
// Changing the field type would make stored or sent values read back as different numbers.
TEST(CcdWire, SignedResultsAreZigzag) {
  ccd::UpdateSystemStateInput in;
  in.set_background_mode_interval_sec(-1);
  EXPECT_EQ(Hex(in.SerializeAsString()), "40 01");
  in.set_background_mode_interval_sec(1);
  EXPECT_EQ(Hex(in.SerializeAsString()), "40 02");

  ccd::UpdateSyncSettingsOutput out;
  // -14113 becomes 28225, which lies between 2^14 and 2^21 and so takes three groups of seven
  // bits. The tag 20 is field 4 with wire type varint.
  out.set_set_max_download_rate_err(-14113);
  const std::string wire = out.SerializeAsString();
  EXPECT_EQ(wire.size(), 4u) << Hex(wire);  // tag, then three bytes of zigzag varint
  EXPECT_EQ(Hex(wire.substr(0, 1)), "20");

  ccd::UpdateAppStateOutput app;
  // -14101 becomes 28201, again three bytes, plus a one-byte tag.
  app.set_foreground_mode_err(-14101);
  EXPECT_EQ(app.SerializeAsString().size(), 4u);
}

TEST(CcdWire, FieldsAreWrittenInNumberOrder) {
  ccd::UpdateSystemStateInput in;
  // An explicit false is still written, because these fields record whether they were set. Nine
  // setters therefore give nine tags, though two of the values are false. The calls are also out
  // of number order: the interval, field 8, is set fourth and comes out first.
  in.set_do_shutdown(false);
  in.set_report_network_connected(true);
  in.set_report_different_network(true);
  in.set_background_mode_interval_sec(3);
  in.set_perform_background_tasks(true);
  in.set_log_caches(true);
  in.set_only_mobile_network_available(true);
  in.set_stream_power_mode(false);
  in.set_enable_vexa(true);
  EXPECT_EQ(TagNumbers(in.SerializeAsString()), (std::vector<int>{8, 9, 12, 13, 20, 21, 22, 23, 24}));
  EXPECT_TRUE(ccd::UpdateSystemStateInput().IsInitialized());

  // The reply takes the same numbers as the request except 13 and 23, which do not occur among the
  // seven fields set here.
  ccd::UpdateSystemStateOutput out;
  out.set_do_shutdown(1);
  out.set_background_mode_interval_err(-1);
  out.set_perform_background_tasks_err(-1);
  out.set_log_caches_err(-1);
  out.set_only_mobile_network_available_err(-1);
  out.set_stream_power_mode_err(-1);
  out.set_enable_vexa_err(-1);
  EXPECT_EQ(TagNumbers(out.SerializeAsString()), (std::vector<int>{8, 9, 12, 20, 21, 22, 24}));

  ccd::GetSyncStateInput sync;
  sync.set_only_use_cache(true);
  sync.add_get_sync_states_for_paths("/p");
  sync.add_get_sync_states_for_features(ccd::SYNC_FEATURE_NOTES);
  sync.add_get_sync_states_for_features(ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD);
  sync.set_get_notes_sync_settings(true);
  // Repeated numbers are written unpacked: one tag per element.
  EXPECT_EQ(TagNumbers(sync.SerializeAsString()), (std::vector<int>{5, 6, 21, 22, 22}));
}

TEST(CcdWire, RepeatedEnumerationsReadPackedAndUnpacked) {
  // enable_mm_thumb_sync_types (31) = 2, 8, 4; 8 is no SyncFeature_t value.
  const std::string packed = Bytes("fa 01 03 02 08 04");
  // f8 01 is 248, field 31 as a varint, repeated before each element. The packed form opens with
  // fa 01, 250, the same field as a length-delimited block, followed by its length of 3.
  const std::string unpacked = Bytes("f8 01 02 f8 01 08 f8 01 04");
  for (const std::string& wire : {packed, unpacked}) {
    ccd::UpdateSyncSettingsInput in;
    ASSERT_TRUE(in.ParsePartialFromString(wire));
    // The unlisted 8 is taken out of the list and the rest close up, so 4 moves from the third
    // place to index 1. Indexes after a parse need not match the sender's.
    ASSERT_EQ(in.enable_mm_thumb_sync_types_size(), 2);
    EXPECT_EQ(in.enable_mm_thumb_sync_types(0), ccd::SYNC_FEATURE_PHOTO_THUMBNAILS);
    EXPECT_EQ(in.enable_mm_thumb_sync_types(1), ccd::SYNC_FEATURE_MUSIC_THUMBNAILS);
    const pb::UnknownFieldSet& unknown = in.GetReflection()->GetUnknownFields(in);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 31);
    // Even when it arrived inside a packed block, the value is kept as a single varint under field
    // 31, so both forms leave the same unknown field.
    EXPECT_EQ(unknown.field(0).varint(), 8u);
  }
}

TEST(CcdWire, UnknownFieldsFollowTheKnownOnesWhenWrittenBack) {
  ccd::SyncEventError err;
  ASSERT_TRUE(err.ParseFromString(Bytes("10 05 08 01")));  // field 2 is not declared
  EXPECT_EQ(err.error_type(), ccd::SYNC_EVENT_ERROR_INFRA_CONNECTION_LOST);
  // Field 2 came first in the input but is written last. A record that passes through a reader
  // with an older schema keeps its content, though not necessarily its bytes.
  EXPECT_EQ(Hex(err.SerializeAsString()), "08 01 10 05");

  ccd::SyncOnceOutput once;
  ASSERT_TRUE(once.ParseFromString(Bytes("08 01 12 01 41")));
  // Neither field 1, a varint, nor field 2, a one-byte string, is declared in this message, yet
  // the parse succeeds and keeps both.
  EXPECT_EQ(once.GetReflection()->GetUnknownFields(once).field_count(), 2);
  // Messages with nothing set serialize to zero bytes, so an empty payload is a valid form of
  // these three.
  EXPECT_EQ(ccd::SyncOnceOutput().SerializeAsString(), "");
  EXPECT_EQ(ccd::ListSyncSubscriptionsInput().SerializeAsString(), "");
  EXPECT_EQ(ccd::GetSyncStateNotificationsInput().SerializeAsString(), "");
}

// IsInitialized descends into nested messages that are present and skips absent optional ones.
// Merely calling a mutable_ accessor makes the nested message present, which can turn a complete
// record into an incomplete one.
TEST(CcdWire, RequiredFieldsOfNestedRecords) {
  ccd::LinkedDeviceInfo dev;
  dev.set_device_id(1);
  dev.set_device_name("n");
  dev.set_is_storage_node(false);
  dev.set_device_class("Phone");
  dev.set_is_norvel(false);
  dev.set_has_camera(true);
  EXPECT_FALSE(dev.IsInitialized());  // connection_status missing
  dev.mutable_connection_status();
  EXPECT_FALSE(dev.IsInitialized());  // its state missing
  dev.mutable_connection_status()->set_state(ccd::DEVICE_CONNECTION_ONLINE);
  EXPECT_TRUE(dev.IsInitialized());

  ccd::SWUpdateCheckOutput check;
  check.set_update_mask(ccd::SW_UPDATE_BIT_APP_OPTIONAL | ccd::SW_UPDATE_BIT_CCD_NEEDED);
  check.set_latest_app_version("1.2");
  check.set_latest_ccd_version("3.4");
  EXPECT_FALSE(check.IsInitialized());
  // An empty string counts as set, so a required text with nothing to say must still be assigned.
  check.set_change_log("");
  EXPECT_TRUE(check.IsInitialized());
  // The two flags are the separate bits 4 and 1, and their union is 5.
  EXPECT_EQ(check.update_mask(), 5u);

  ccd::SyncStateNotification note;
  EXPECT_TRUE(note.IsInitialized());
  // An untouched notification is complete. Once file_added exists its own required fields count,
  // and the dataset id does not satisfy all of them.
  note.mutable_file_added()->set_dataset_id(1);
  EXPECT_FALSE(note.IsInitialized());

  ccd::UpdateSyncSettingsInput settings;
  settings.set_user_id(1);
  settings.mutable_configure_notes_sync();
  EXPECT_FALSE(settings.IsInitialized());
  settings.mutable_configure_notes_sync()->set_enable_sync_feature(true);
  // The notes settings are complete by now; this new entry has max_files but lacks dir, so the
  // whole request is incomplete again until dir is set.
  settings.mutable_add_camera_roll_low_res_download_dir()->set_max_files(1000);
  EXPECT_FALSE(settings.IsInitialized());
  settings.mutable_add_camera_roll_low_res_download_dir()->set_dir("/d");
  EXPECT_TRUE(settings.IsInitialized());
}

TEST(CcdWire, EventsTravelAsCopies) {
  ccd::EventsDequeueOutput out;
  ccd::CcdiEvent* e = out.add_events();
  e->mutable_user_logout()->set_user_id(7);
  e->mutable_user_logout()->set_reason(ccd::LOGOUT_REASON_CCDI_LOGOUT);
  ccd::CcdiEvent* s = out.add_events();
  s->mutable_sync_feature_status_change()->set_feature(ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD);
  s->mutable_sync_feature_status_change()->mutable_status()->set_status(ccd::CCD_FEATURE_STATE_SYNCING);
  // Checked before serializing, so that an incomplete event fails here and not as a confusing
  // parse error further down.
  ASSERT_TRUE(out.IsInitialized());

  ccd::EventsDequeueOutput back;
  ASSERT_TRUE(back.ParseFromString(out.SerializeAsString()));
  ASSERT_EQ(back.events_size(), 2);
  EXPECT_TRUE(back.events(0).has_user_logout());
  // The receiver tells the kind of an event by which nested message is present, so a kind that was
  // not set must stay absent after the trip.
  EXPECT_FALSE(back.events(0).has_sync_feature_status_change());
  EXPECT_EQ(back.events(0).user_logout().reason(), ccd::LOGOUT_REASON_CCDI_LOGOUT);
  EXPECT_EQ(back.events(1).sync_feature_status_change().status().status(), ccd::CCD_FEATURE_STATE_SYNCING);
  // Presence survives two levels of nesting: an unset pending_files stays unset and is not turned
  // into a reported zero.
  EXPECT_FALSE(back.events(1).sync_feature_status_change().status().has_pending_files());
}

TEST(CcdCacheRecords, DetailsWrittenWithoutSwitchesReadTheirDefaults) {
  ccd::CachedUserDetails details;
  details.set_is_fake_user(false);
  // This makes the session present without setting any of its fields; the checking parse below
  // accepts it in that state.
  details.mutable_session();
  ccd::CachedUserDetails back;
  ASSERT_TRUE(back.ParseFromString(details.SerializeAsString()));
  // Defaults are supplied by the reader and are not in the file. Changing one in the schema
  // changes the meaning of records already stored without that field; here two switches default to
  // true and two to false.
  EXPECT_TRUE(back.disable_mobile_network_data());
  EXPECT_TRUE(back.enable_clouddoc_sync());
  EXPECT_FALSE(back.enable_notes_sync());
  EXPECT_FALSE(back.photrail_storage_conservation_dropping_mode());
  EXPECT_FALSE(back.has_migrate_mm_thumb_download_path());
}

TEST(CcdCacheRecords, IncompleteDetailsRoundTripThroughThePartialForms) {
  // A record that lost a required field (an older file, say) is still written and read
  // whole through the partial calls, and its gap can be named in the log.
  ccd::CachedUserDetails details;
  details.mutable_session()->set_session_handle(9);
  details.add_mm_thumb_sync_disabled_types(ccd::SYNC_FEATURE_MUSIC_THUMBNAILS);
  ccd::CachedDataset* ds = details.add_datasets();
  // Only the id is given, leaving datasetName missing one level down. Together with the unset
  // is_fake_user this gives gaps at two depths.
  ds->mutable_details()->set_datasetid(0x1234);
  ds->set_details_hash(std::string(40, 'a'));
  const std::string wire = Partial(details);
  ccd::CachedUserDetails back;
  EXPECT_FALSE(back.ParseFromString(wire));
  // Parsing clears the message first, so the same object can be used again after the failed
  // attempt.
  ASSERT_TRUE(back.ParsePartialFromString(wire));
  EXPECT_EQ(back.session().session_handle(), 9u);
  ASSERT_EQ(back.mm_thumb_sync_disabled_types_size(), 1);
  EXPECT_EQ(back.datasets(0).details().datasetid(), 0x1234u);
  const std::string missing = back.InitializationErrorString();
  EXPECT_NE(missing.find("is_fake_user"), std::string::npos) << missing;
  // Gaps in nested records are reported by their full path, with the index of the list element,
  // which shows which dataset is at fault.
  EXPECT_NE(missing.find("datasets[0].details.datasetName"), std::string::npos) << missing;
}

TEST(CcdCacheRecords, MainStateDefaults) {
  const ccd::CCDMainState state;
  EXPECT_EQ(state.logged_in_user(), 0u);
  EXPECT_EQ(state.running_title(), 0u);
  // Here -1 is the declared default, unlike the ids above that read 0 when unset. Code reading
  // these two fields has to expect the negative value.
  EXPECT_EQ(state.menu_owner_player_index(), -1);
  EXPECT_EQ(state.background_mode_interval_sec(), -1);
  // Reading defaults does not set them, so a fresh state still serializes to nothing.
  EXPECT_EQ(state.SerializeAsString(), "");
  // Until it is set, this count reads as a huge number and not as zero.
  EXPECT_EQ(ccd::TitleDownloadStats().bytes_until_playable(), 999999999999999ull);

  ccd::CCDMainState signed_out;
  ccd::LoggedOutUser* user = signed_out.add_logged_out_users();
  user->set_user_id(0xab);
  user->set_username("u");
  user->set_reason(ccd::LOGOUT_REASON_CCDI_LOGOUT);
  ccd::CCDMainState back;
  // The checking parse passes, so id, name and reason are enough for a complete entry.
  ASSERT_TRUE(back.ParseFromString(signed_out.SerializeAsString()));
  EXPECT_EQ(back.logged_out_users(0).reason(), ccd::LOGOUT_REASON_CCDI_LOGOUT);
}

TEST(CcdCacheRecords, FieldNumbersOfTheStoredDetails) {
  // The file format: declaration order is not number order.
  const std::pair<const char*, int> kFields[] = {
      {"datasets", 1}, {"subscriptions", 2}, {"is_fake_user", 11}, {"cached_devices", 14},
      {"cached_storage_nodes", 13}, {"session", 6}, {"cached_user_storage", 15},
      {"disable_background_data", 16}, {"disable_auto_sync", 17}, {"disable_mobile_network_data", 18},
      {"camera_upload_dirs", 19}, {"enable_camera_roll_trigger", 20}, {"photrail_download_dirs_full_res", 32},
      {"photrail_download_dirs_low_res", 33}, {"enable_notes_sync", 23}, {"notes_sync_path", 26},
      {"stat_event_list", 24}, {"stat_event_wait_list", 38}, {"enable_clouddoc_sync", 25},
      {"mm_thumb_download_path", 34}, {"migrate_mm_thumb_download_path", 35}, {"mm_thumb_sync_disabled", 36},
      {"photrail_storage_conservation_dropping_mode", 37}, {"mm_thumb_sync_disabled_types", 39},
      {"mm_thumb_sync_converted", 40},
  };
  const pb::Descriptor* d = ccd::CachedUserDetails::descriptor();
  // Must stop the test on a mismatch, since the loop indexes kFields by the descriptor's count. It
  // also means that a field added to the schema has to be added to the table.
  ASSERT_EQ(d->field_count(), static_cast<int>(std::size(kFields)));
  for (int i = 0; i < d->field_count(); ++i) {
    // field(i) follows declaration order, so the table must list the fields in the order the
    // schema declares them; moving a declaration fails here even if its number is unchanged.
    EXPECT_EQ(d->field(i)->name(), kFields[i].first);
    EXPECT_EQ(d->field(i)->number(), kFields[i].second);
  }
  // The session is looked up by name instead, so declaration order and additional fields do not
  // matter here. Renaming or renumbering a listed field fails, and a renumbered one could no
  // longer be read from existing files.
  const pb::Descriptor* s = ccd::UserSession::descriptor();
  for (const auto& [name, number] : std::vector<std::pair<const char*, int>>{
           {"session_handle", 1}, {"session_secret", 2}, {"ias_ticket", 4}, {"vs_ticket", 7},
           {"ans_login_blob", 10}, {"rf_ticket", 11}, {"ccd_server_key", 14}, {"ccd_creds", 15},
           {"instance_id", 16}}) {
    // Stops before the next line would dereference a null descriptor.
    ASSERT_NE(s->FindFieldByName(name), nullptr) << name;
    EXPECT_EQ(s->FindFieldByName(name)->number(), number) << name;
  }
}

}  // namespace
