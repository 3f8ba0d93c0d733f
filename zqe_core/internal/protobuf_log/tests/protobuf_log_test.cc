// Tests of the masked message printer. The schema libraries are linked whole, so every
// schema file of the daemon is in the generated pool and the coverage test sees all of
// their fields; a new schema library joins the LIBS of this test.
#include "protobuf_log.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ccd_types.pb.h"
#include "ccdi_rpc.pb.h"
#include "vplex_ias_service_types.pb.h"
#include "vplex_shared_credential.pb.h"
#include "vplex_vs_directory_service_types.pb.h"

namespace {

namespace pb = google::protobuf;

// Words that make a field name look like it holds a secret.
const char* const kSecretWords[] = {"password", "passwd", "pwd",    "ticket", "secret",
                                    "key",      "blob",   "cred",   "token",  "cert",
                                    "auth",     "salt",   "nonce",  "hmac",   "signature"};

// Fields whose names look secret and are not: each with the reason.
const std::set<std::string> kNotSecret = {
    // A wake-up adapter capability flag ("rekey").
    "ccd.VexaAdapterWarnings.offload_80211_rsn_rekey_not_supported",
    // Containers: the secret fields inside them are masked one by one, the ids kept.
    "ccd.UserSession.ccd_creds",
    "vplex.vsDirectory.UpdateStorageNodeConnectionInput.accessTickets",
    // Names and values that choose the kind of session key asked for.
    "vplex.ias.GetSessionKeyRequestType.KeyAttributes",
};

// Secret fields whose names do not give them away.
const std::set<std::string> kAlsoSecret = {
    // A serialised identity-service login answer: carries the session secret.
    "vplex.sharedCredential.UserCredential.ias_output",
};

bool LooksSecret(const pb::FieldDescriptor& field) {
  std::string name = field.name();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : kSecretWords) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

bool ExpectSecret(const pb::FieldDescriptor& field) {
  if (kAlsoSecret.count(field.full_name())) return true;
  return LooksSecret(field) && !kNotSecret.count(field.full_name());
}

// Every file of our schemas in the generated pool (the library's own are skipped).
std::vector<const pb::FileDescriptor*> OurSchemaFiles() {
  std::vector<std::string> names;
  pb::DescriptorPool::internal_generated_database()->FindAllFileNames(&names);
  std::vector<const pb::FileDescriptor*> files;
  for (const std::string& name : names) {
    if (name.rfind("google/protobuf/", 0) == 0) continue;
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    if (file != nullptr) files.push_back(file);
  }
  return files;
}

void CollectMessages(const pb::Descriptor* d, std::vector<const pb::Descriptor*>* out) {
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

// The marker a filled field carries: its full name, so a leak names the field.
std::string Marker(const pb::FieldDescriptor& field, int k) {
  return "<" + field.full_name() + "#" + std::to_string(k) + ">";
}

// Sets every field of `m` (two elements of each repeated field), down to a few levels.
void FillAll(pb::Message* m, int depth) {
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      const bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          if (depth < 6) FillAll(rep ? r->AddMessage(m, f) : r->MutableMessage(m, f), depth + 1);
          break;
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          std::string v = Marker(*f, k);
          if (f->type() == pb::FieldDescriptor::TYPE_BYTES) v += std::string("\x00\xff", 2);
          rep ? r->AddString(m, f, v) : r->SetString(m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_ENUM: {
          const pb::EnumValueDescriptor* v = f->enum_type()->value(f->enum_type()->value_count() - 1);
          rep ? r->AddEnum(m, f, v) : r->SetEnum(m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_BOOL: rep ? r->AddBool(m, f, true) : r->SetBool(m, f, true); break;
        case pb::FieldDescriptor::CPPTYPE_INT32: rep ? r->AddInt32(m, f, -7) : r->SetInt32(m, f, -7); break;
        case pb::FieldDescriptor::CPPTYPE_INT64: rep ? r->AddInt64(m, f, -7) : r->SetInt64(m, f, -7); break;
        case pb::FieldDescriptor::CPPTYPE_UINT32: rep ? r->AddUInt32(m, f, 7) : r->SetUInt32(m, f, 7); break;
        case pb::FieldDescriptor::CPPTYPE_UINT64: rep ? r->AddUInt64(m, f, 7) : r->SetUInt64(m, f, 7); break;
        case pb::FieldDescriptor::CPPTYPE_FLOAT: rep ? r->AddFloat(m, f, 1.5f) : r->SetFloat(m, f, 1.5f); break;
        case pb::FieldDescriptor::CPPTYPE_DOUBLE: rep ? r->AddDouble(m, f, 2.5) : r->SetDouble(m, f, 2.5); break;
      }
    }
  }
}

// Walks `m` as filled by FillAll and checks each string or bytes field: the marker of a
// field this test judges secret is nowhere in `out`, every other field's marker is.
void CheckMarkers(const pb::Descriptor* d, const std::string& out, int depth,
                  std::set<std::string>* seen_secrets) {
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (ExpectSecret(*f)) {
        seen_secrets->insert(f->full_name());
      } else if (depth < 6) {
        CheckMarkers(f->message_type(), out, depth + 1, seen_secrets);
      }
      continue;
    }
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) continue;
    const std::string marker = "<" + f->full_name() + "#";
    if (ExpectSecret(*f)) {
      seen_secrets->insert(f->full_name());
      EXPECT_EQ(out.find(marker), std::string::npos) << f->full_name() << " leaked:\n" << out;
      EXPECT_NE(out.find(f->name() + ": *\n"), std::string::npos) << f->full_name();
    } else {
      EXPECT_NE(out.find(marker), std::string::npos) << f->full_name() << " missing";
    }
  }
}

TEST(ProtobufLogCoverage, EverySecretLookingFieldIsMaskedOrKnownHarmless) {
  const std::vector<const pb::FileDescriptor*> files = OurSchemaFiles();
  std::set<std::string> packages;
  for (const pb::FileDescriptor* file : files) packages.insert(file->package());
  // The walk must see the daemon's schemas and the services' schemas.
  for (const char* wanted : {"ccd", "vplex.ias", "vplex.vsDirectory", "vplex.sharedCredential"}) {
    EXPECT_TRUE(packages.count(wanted)) << wanted << " not linked into the test";
  }
  int fields_seen = 0;
  for (const pb::FileDescriptor* file : files) {
    std::vector<const pb::Descriptor*> messages;
    for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), &messages);
    for (const pb::Descriptor* d : messages) {
      for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor& f = *d->field(i);
        ++fields_seen;
        EXPECT_EQ(ProtoFieldIsSecret(f), ExpectSecret(f))
            << f.full_name()
            << (ExpectSecret(f) ? " looks secret: mask it, or list it as harmless in this test"
                                : " is masked but not expected to be");
      }
    }
  }
  EXPECT_GT(fields_seen, 500);
}

TEST(ProtobufLogCoverage, HarmlessListNamesRealFields) {
  for (const std::set<std::string>* list : {&kNotSecret, &kAlsoSecret}) {
    for (const std::string& name : *list) {
      EXPECT_NE(pb::DescriptorPool::generated_pool()->FindFieldByName(name), nullptr) << name;
    }
  }
}

// A fully filled record of each kind the daemon logs shows no secret byte.
class ProtobufLogMasking : public ::testing::TestWithParam<const char*> {};

TEST_P(ProtobufLogMasking, FullyFilledMessageShowsNoSecret) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(GetParam());
  ASSERT_NE(d, nullptr) << GetParam();
  std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  FillAll(m.get(), 0);
  const std::string out = ProtoToMaskedString(*m);
  std::set<std::string> secrets;
  CheckMarkers(d, out, 0, &secrets);
  EXPECT_FALSE(secrets.empty()) << GetParam() << " should hold a secret";
  EXPECT_EQ(out.find('\xff'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ProtobufLogMasking,
    ::testing::Values("ccd.LoginInput", "ccd.GetInfraHttpInfoOutput", "ccd.GetLocalHttpInfoOutput",
                      "ccd.ListUserStorageOutput", "ccd.UserSession", "ccd.CachedUserDetails",
                      "ccd.CachedUserData", "vplex.ias.LoginRequestType", "vplex.ias.LoginResponseType",
                      "vplex.ias.RenewVirtualDeviceCredentialsResponseType",
                      "vplex.sharedCredential.UserCredential", "vplex.sharedCredential.DeviceCredential",
                      "vplex.vsDirectory.GetUserStorageAddressOutput",
                      "vplex.vsDirectory.UpdateStorageNodeConnectionInput",
                      "vplex.vsDirectory.GetCloudInfoOutput"),
    [](const ::testing::TestParamInfo<const char*>& info) {
      std::string name = info.param;
      std::replace(name.begin(), name.end(), '.', '_');
      return name;
    });

TEST(ProtobufLogMasking, LoginShowsPasswordAsAsterisk) {
  ccd::LoginInput in;
  in.set_user_name("alice@example.com");
  in.set_password("hunter2\npassword: ");
  in.set_qx_eula_agreed(true);
  EXPECT_EQ(ProtoToMaskedString(in), "user_name: \"alice@example.com\"\npassword: *\nqx_eula_agreed: true\n");
}

TEST(ProtobufLogMasking, SecretMessageFieldsOfDynamicMessagesAreMaskedToo) {
  // Masking goes by field name, so a message built from the descriptor alone (as a
  // generic reader of any schema would) is masked the same way.
  pb::DynamicMessageFactory factory;
  std::unique_ptr<pb::Message> m(factory.GetPrototype(ccd::LoginInput::descriptor())->New());
  m->GetReflection()->SetString(m.get(), ccd::LoginInput::descriptor()->FindFieldByName("password"), "pw");
  EXPECT_EQ(ProtoToMaskedString(*m), "password: *\n");
}

TEST(ProtobufLogMasking, SessionCredentialsKeepTheirIdsAndLoseTheirKeys) {
  ccd::UserSession session;
  session.set_session_handle(42);
  auto* cred = session.add_ccd_creds();
  cred->set_ccd_svr_user_id(1);
  cred->set_ccd_svr_device_id(2);
  cred->set_ccd_svr_inst_id(3);
  cred->set_ccd_session_key("K");
  cred->set_ccd_login_blob("B");
  EXPECT_EQ(ProtoToMaskedString(session),
            "session_handle: 42\n"
            "ccd_creds {\n"
            "  ccd_svr_user_id: 1\n"
            "  ccd_svr_device_id: 2\n"
            "  ccd_svr_inst_id: 3\n"
            "  ccd_session_key: *\n"
            "  ccd_login_blob: *\n"
            "}\n");
}

TEST(ProtobufLogMasking, LengthFormShowsOnlyTheSizeOfEachSecret) {
  ccd::UserSession session;
  session.set_session_handle(42);
  session.set_session_secret(std::string(20, '\x01'));
  session.set_ans_login_blob("");
  auto* cred = session.add_ccd_creds();
  cred->set_ccd_svr_user_id(1);
  cred->set_ccd_svr_device_id(2);
  cred->set_ccd_svr_inst_id(3);
  cred->set_ccd_session_key("KEY");
  cred->set_ccd_login_blob("BLOB!");
  EXPECT_EQ(ProtoToMaskedString(session, ProtoSecretForm::kLength),
            "session_handle: 42\n"
            "session_secret: <20 bytes>\n"
            "ans_login_blob: <0 bytes>\n"
            "ccd_creds {\n"
            "  ccd_svr_user_id: 1\n"
            "  ccd_svr_device_id: 2\n"
            "  ccd_svr_inst_id: 3\n"
            "  ccd_session_key: <3 bytes>\n"
            "  ccd_login_blob: <5 bytes>\n"
            "}\n");
  EXPECT_EQ(ProtoToMaskedString(session, ProtoSecretForm::kAsterisk), ProtoToMaskedString(session));
}

TEST(ProtobufLogFormat, MatchesTextFormatForMessagesWithoutSecrets) {
  // Text format is the log's established form: without secrets the output is the same.
  ccd::GetSyncStateOutput out;
  out.set_is_device_linked(true);
  out.set_is_sync_agent_enabled(true);
  out.set_my_device_name("Phone \"A\"\t\\");
  out.add_sync_states_for_paths()->set_state(ccd::SYNC_STATE_NOT_IN_SYNC_FOLDER);
  auto* f = out.add_feature_sync_state_summary();
  f->set_error(-14174);
  f->set_pending_files(3);
  out.add_camera_roll_upload_dirs("/a");
  out.add_camera_roll_upload_dirs("/b");
  out.add_mm_thumb_sync_enabled_types(ccd::SYNC_FEATURE_PHOTO_THUMBNAILS);
  out.add_mm_thumb_sync_enabled_types(ccd::SYNC_FEATURE_VIDEO_THUMBNAILS);
  out.mutable_lookup_abs_path()->set_err_code(-1);
  out.mutable_lookup_abs_path()->set_local_modify_time(18446744073709551615ull);
  std::string expected;
  ASSERT_TRUE(pb::TextFormat::PrintToString(out, &expected));
  EXPECT_EQ(ProtoToMaskedString(out), expected);
}

TEST(ProtobufLogFormat, EmptyMessageIsEmpty) {
  EXPECT_EQ(ProtoToMaskedString(ccd::NoParamResponse()), "");
}

TEST(ProtobufLogFormat, UnknownFieldsShowNumbersButNoLengthDelimitedContent) {
  // reason 9 is no LogoutReason_t, so it is kept as an unknown varint of field 2.
  // Field 15 (a string of a newer schema, say) must not print its bytes.
  std::string wire;
  wire += std::string("\x09\x05\0\0\0\0\0\0\0", 9);  // user_id = 5
  wire += "\x10\x09";                                // reason = 9
  wire += "\x7a\x03xyz";                             // field 15, length 3
  ccd::EventUserLogout ev;
  ASSERT_TRUE(ev.ParseFromString(wire));
  EXPECT_EQ(ProtoToMaskedString(ev), "user_id: 5\n2: 9\n15: *\n");
}

TEST(ProtobufLogFormat, BytesAreEscapedAndUtf8TextStaysReadable) {
  ccd::CachedDataset ds;
  ds.set_details_hash("caf\xc3\xa9");  // valid UTF-8 stays
  vplex::vsDirectory::DatasetDetail* detail = ds.mutable_details();
  detail->set_datasetname("bad\xff");  // invalid UTF-8 is escaped
  const std::string out = ProtoToMaskedString(ds);
  EXPECT_NE(out.find("details_hash: \"caf\xc3\xa9\""), std::string::npos) << out;
  EXPECT_NE(out.find("datasetName: \"bad\\377\""), std::string::npos) << out;
}

}  // namespace
