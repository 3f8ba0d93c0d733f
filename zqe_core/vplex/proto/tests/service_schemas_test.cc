// Wire forms, completeness rules and defaults of the cloud service schemas. The
// expected bytes are written out by hand from the protobuf encoding rules, so they
// check the schemas' field numbers, types and labels, not the generated encoder.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "media_metadata_types.pb.h"
#include "rpc.pb.h"
#include "vplex_ans_message.pb.h"
#include "vplex_common_types.pb.h"
#include "vplex_ias_service_types.pb.h"
#include "vplex_nus_service_types.pb.h"
#include "vplex_shared_credential.pb.h"
#include "vplex_sync_agent_notifier.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Takes ints so that values above 0x7f can stand in a brace list without a narrowing error; the
// cast keeps the low eight bits. Zero bytes are kept, since each byte is appended by itself rather
// than read as a C string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Turns bytes into lower-case pairs separated by spaces, so that a failed comparison prints a
// readable dump. The loop variable must be unsigned char: with a signed char, 0xff would shift to
// a negative index into the digit table. Empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

// Serializes without the completeness check: several cases below are incomplete on
// purpose, and the library aborts a checked write of an incomplete message.
std::string Wire(const Message& m) {
  std::string out;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so does not
  // compile in a function that returns a string.
  EXPECT_TRUE(m.SerializePartialToString(&out));
  return out;
}

// One fixed64 field: tag, then 8 bytes least significant first.
std::string Fixed64Field(int tag, uint64_t v) {
  // The tag is written as a single byte, which works for field numbers 1 to 15: the tag is (number
  // << 3) | wire type, and 15 gives at most 0x7f. Wire type 1 marks a fixed64, so 0x19 is field 3.
  std::string out(1, static_cast<char>(tag));
  // Shifting instead of copying memory keeps the result independent of the host's byte order. 258
  // is 0x0102 and comes out as 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// Builds a length-delimited field: tag, body length, body. The tag must carry wire type 2, as 0x1a
// does for field 3. The length is one varint byte, so a body of 128 bytes or more would need a
// longer form than this writes.
std::string Embedded(int tag, const std::string& body) {
  std::string out(1, static_cast<char>(tag));
  out.push_back(static_cast<char>(body.size()));  // every body here is < 128 bytes
  return out + body;
}

// Records what the message library logs, so the UTF-8 checks can be observed.
class LibraryLogCapture {
 public:
  // Replaces the library's log handler for the whole process and empties the shared list, so that
  // reports from an earlier capture are not counted. Use one capture at a time: a second one would
  // clear the entries of the first. Construct it before the call whose messages are to be seen.
  LibraryLogCapture() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
    previous_ = google::protobuf::SetLogHandler(&LibraryLogCapture::Handle);
  }
  // Puts back the handler that was active before. Copying is deleted because each copy's
  // destructor would install that handler again, possibly while another capture is still
  // recording.
  ~LibraryLogCapture() { google::protobuf::SetLogHandler(previous_); }
  LibraryLogCapture(const LibraryLogCapture&) = delete;
  LibraryLogCapture& operator=(const LibraryLogCapture&) = delete;

  // Counts entries whose level is exactly LOGLEVEL_ERROR; warnings and informational messages are
  // recorded but not counted.
  int ErrorCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto level : entries_) n += (level == google::protobuf::LOGLEVEL_ERROR);
    return n;
  }

 private:
  // The library takes a plain function pointer, so the handler is static and its list has to be
  // static too. It keeps the level alone and does not pass the message on to the previous handler.
  // The lock guards the list against messages logged from another thread.
  static void Handle(google::protobuf::LogLevel level, const char*, int, const std::string&) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(level);
  }
  static inline std::mutex mu_;
  static inline std::vector<google::protobuf::LogLevel> entries_;
  google::protobuf::LogHandler* previous_ = nullptr;
};

// ---------------------------------------------------------------------------
// Identity service

void FillIasResponseHeader(vplex::ias::AbstractResponseType* h) {
  // Sets the header fields that a response needs to count as complete. The device id stays unset
  // because this schema does not require it, unlike the update service's response header filled
  // further down.
  h->set_version("2.0");
  h->set_messageid("m-1");
  h->set_timestamp(1700000000000ULL);
  h->set_errorcode(0);
}

// Tag 0x28 is field 5 with a varint value. Zigzag maps small negative numbers to small codes: 0 to
// 0, -1 to 1, 1 to 2. A plain int32 would spend ten varint bytes on -1. The zero case also shows
// that a field set to its default value is still written.
TEST(IasSchema, ErrorCodeIsZigZag) {
  vplex::ias::AbstractResponseType h;
  h.set_errorcode(-1);
  EXPECT_EQ(Hex(Wire(h)), "28 01");
  h.set_errorcode(0);
  EXPECT_EQ(Hex(Wire(h)), "28 00");
  h.set_errorcode(1);
  EXPECT_EQ(Hex(Wire(h)), "28 02");
}

TEST(IasSchema, RequestHeaderFieldNumbers) {
  vplex::ias::AbstractRequestType h;
  h.set_deviceid(258);
  h.set_sessionhandle(1);
  // The explicit length of 3 keeps the zero byte; built from a bare literal, the ticket would end
  // after "t".
  h.set_serviceticket(std::string("t\0k", 3));
  h.set_serviceid("IAS");
  // The tags decode as field 3 fixed64 (0x19), field 10 fixed64 (0x51), field 11 length-delimited
  // (0x5a) and field 12 length-delimited (0x62).
  EXPECT_EQ(Hex(Wire(h)), Hex(Fixed64Field(0x19, 258) + Fixed64Field(0x51, 1) +
                              Bytes({0x5a, 3, 't', 0, 'k'}) + Bytes({0x62, 3, 'I', 'A', 'S'})));
}

TEST(IasSchema, LoginResponseRoundTripsEveryField) {
  vplex::ias::LoginResponseType in;
  auto* h = in.mutable__inherited();
  FillIasResponseHeader(h);
  h->set_deviceid(77);
  h->set_errormessage("fine");
  h->set_servicestandbymode(true);
  in.set_sessionhandle(0xfedcba9876543210ULL);
  // The secret holds a zero byte and 0xff to show that neither cuts nor alters it. A hex escape
  // swallows each hex digit that follows it, so \xff ends here because "r" is not one; the count
  // of 7 must match the resulting bytes.
  in.set_sessionsecret(std::string("s\0e\xffret", 7));
  in.set_accountid("acct");
  in.set_userid(42);
  in.set_displayname("Ann");
  in.set_weaktoken("wt");
  in.set_oldfgsessionhandle(9);
  in.set_storageregion("eu");
  in.set_storageclusterid(-5);
  in.set_persistentcredentials("pc");
  ASSERT_TRUE(in.IsInitialized());

  std::string bytes;
  ASSERT_TRUE(in.SerializeToString(&bytes));
  vplex::ias::LoginResponseType out;
  ASSERT_TRUE(out.ParseFromString(bytes));
  // Writing the parsed copy again and comparing the bytes covers the fields that the getters below
  // do not look at one by one.
  EXPECT_EQ(out.SerializeAsString(), bytes);
  EXPECT_EQ(out._inherited().errormessage(), "fine");
  EXPECT_TRUE(out._inherited().servicestandbymode());
  EXPECT_EQ(out.sessionsecret(), in.sessionsecret());
  EXPECT_EQ(out.storageclusterid(), -5);
  EXPECT_EQ(out.persistentcredentials(), "pc");
}

TEST(IasSchema, LoginResponseCompleteness) {
  vplex::ias::LoginResponseType r;
  FillIasResponseHeader(r.mutable__inherited());
  r.set_sessionhandle(1);
  r.set_sessionsecret("x");
  r.set_userid(0);  // a zero user id is still present
  EXPECT_TRUE(r.IsInitialized());

  r.clear_userid();
  EXPECT_FALSE(r.IsInitialized());
  // The library names missing fields as the schema spells them, "UserId", not as the lower-case
  // accessors do. For a nested field it gives the path, as in "_inherited.TimeStamp" below.
  EXPECT_EQ(r.InitializationErrorString(), "UserId");

  r.set_userid(3);
  r.mutable__inherited()->clear_timestamp();
  EXPECT_FALSE(r.IsInitialized());
  EXPECT_EQ(r.InitializationErrorString(), "_inherited.TimeStamp");

  // A stored copy that lacks a required field does not parse.
  std::string partial = Wire(r);
  vplex::ias::LoginResponseType back;
  EXPECT_FALSE(back.ParseFromString(partial));
  // The bytes are well formed, so the partial parse accepts them; what fails the full parse is the
  // completeness check that follows the decoding.
  EXPECT_TRUE(back.ParsePartialFromString(partial));
}

TEST(IasSchema, UnsetHeaderReadsDefaultWithoutCreatingOne) {
  vplex::ias::GetSessionKeyResponseType r;
  EXPECT_FALSE(r.has__inherited());
  // Reading an unset submessage gives the type's shared default instance. Comparing addresses, and
  // asking for presence again after the reads, shows that a getter does not create the header; the
  // mutable accessor below does.
  EXPECT_EQ(&r._inherited(), &vplex::ias::AbstractResponseType::default_instance());
  EXPECT_EQ(r._inherited().errorcode(), 0);
  EXPECT_FALSE(r.has__inherited());
  EXPECT_FALSE(r.IsInitialized());

  FillIasResponseHeader(r.mutable__inherited());
  EXPECT_TRUE(r.IsInitialized());  // key fields are all optional
  EXPECT_EQ(r.sessionkey(), "");
  EXPECT_EQ(r.instanceid(), 0u);
}

TEST(IasSchema, KeyAttributesKeepOrderAndAreCheckedForCompleteness) {
  vplex::ias::GetSessionKeyRequestType req;
  for (const char* name : {"CCDServerDeviceId", "CCDServerUserId", "DeviceType", "TitleId",
                           "CCDProtocolVersion"}) {
    auto* a = req.add_keyattributes();
    a->set_attributename(name);
    a->set_attributevalue("1");
  }
  req.mutable__inherited()->set_version("2.0");
  req.mutable__inherited()->set_messageid("ccd-1");
  req.set_type("CCD");
  EXPECT_TRUE(req.IsInitialized());

  vplex::ias::GetSessionKeyRequestType back;
  ASSERT_TRUE(back.ParseFromString(Wire(req)));
  ASSERT_EQ(back.keyattributes_size(), 5);
  EXPECT_EQ(back.keyattributes(0).attributename(), "CCDServerDeviceId");
  EXPECT_EQ(back.keyattributes(4).attributename(), "CCDProtocolVersion");

  // Removing one value from the third attribute is enough to make the whole request incomplete,
  // because the check descends into each repeated entry. The index in the reported path counts
  // from zero, hence [2].
  req.mutable_keyattributes(2)->clear_attributevalue();
  EXPECT_FALSE(req.IsInitialized());
  EXPECT_EQ(req.InitializationErrorString(), "KeyAttributes[2].AttributeValue");
}

TEST(IasSchema, RenewRequestWithoutItsRequiredFieldsStillSerializes) {
  vplex::ias::RenewVirtualDeviceCredentialsRequestType req;
  auto* h = req.mutable__inherited();
  h->set_version("2.0");
  h->set_messageid("ccd-5");
  h->set_deviceid(9);
  req.set_renewaltoken("tok");
  EXPECT_FALSE(req.IsInitialized());
  // The expected header is 5 bytes of version, 7 of message id and 9 of device id, 21 in total, so
  // Embedded writes 0x15 as its length. The renewal token after it is field 4 (0x22).
  const std::string header = Bytes({0x0a, 3, '2', '.', '0', 0x12, 5, 'c', 'c', 'd', '-', '5'}) +
                             Fixed64Field(0x19, 9);
  EXPECT_EQ(Hex(Wire(req)), Hex(Embedded(0x0a, header) + Bytes({0x22, 3, 't', 'o', 'k'})));
}

// Pins field numbers 6 and 7 for the fixed64 values (0x31, 0x39) and 9 and 10 for the certificate
// and key (0x4a, 0x52). The response has no header here, so the comparison depends on Wire writing
// incomplete messages.
TEST(IasSchema, RenewResponseNumbering) {
  vplex::ias::RenewVirtualDeviceCredentialsResponseType r;
  r.set_issuedate(1);
  r.set_serialnumber(2);
  r.set_devicecert("c");
  r.set_platformkey("k");
  EXPECT_EQ(Hex(Wire(r)), Hex(Fixed64Field(0x31, 1) + Fixed64Field(0x39, 2) +
                              Bytes({0x4a, 1, 'c', 0x52, 1, 'k'})));
}

// ---------------------------------------------------------------------------
// Update service

void FillNusResponseHeader(vplex::nus::AbstractResponseType* h) {
  // Besides the fields the identity service requires, this header needs a device id; the "header
  // without DeviceId" case below relies on that.
  h->set_version("1.0");
  h->set_deviceid(1);
  h->set_messageid("m");
  h->set_timestamp(2);
  h->set_errorcode(0);
}

// In a request the message id is field 2 (0x12) and the device id field 3 (0x19); in a response
// the device id is field 2 (0x11) and the message id field 3 (0x1a). Code that handles both
// headers cannot share field numbers between them.
TEST(NusSchema, HeadersNumberDeviceIdAndMessageIdTheOtherWayRound) {
  vplex::nus::AbstractRequestType req;
  req.set_messageid("m");
  req.set_deviceid(5);
  EXPECT_EQ(Hex(Wire(req)), Hex(Bytes({0x12, 1, 'm'}) + Fixed64Field(0x19, 5)));

  vplex::nus::AbstractResponseType resp;
  resp.set_messageid("m");
  resp.set_deviceid(5);
  EXPECT_EQ(Hex(Wire(resp)), Hex(Fixed64Field(0x11, 5) + Bytes({0x1a, 1, 'm'})));
}

TEST(NusSchema, ResponseCompleteness) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything. Each
    // receives a fresh, complete response and changes what its row is about.
    void (*spoil)(vplex::nus::GetSystemUpdateResponseType*);
    bool initialized;
  };
  const Case cases[] = {
      {"complete, no titles", [](vplex::nus::GetSystemUpdateResponseType*) {}, true},
      {"header without TimeStamp",
       [](vplex::nus::GetSystemUpdateResponseType* r) { r->mutable__inherited()->clear_timestamp(); },
       false},
      {"header without DeviceId",
       [](vplex::nus::GetSystemUpdateResponseType* r) { r->mutable__inherited()->clear_deviceid(); },
       false},
      {"no UploadAuditData",
       [](vplex::nus::GetSystemUpdateResponseType* r) { r->clear_uploadauditdata(); }, false},
      {"one title without Version",
       [](vplex::nus::GetSystemUpdateResponseType* r) {
         // The first title is complete and the second lacks its version, so the row shows that one
         // incomplete entry among good ones fails the response.
         auto* ok = r->add_titleversion();
         ok->set_titleid("0001000200030004");
         ok->set_version(3);
         r->add_titleversion()->set_titleid("00ff");
       },
       false},
      {"complete title without the optional app fields",
       [](vplex::nus::GetSystemUpdateResponseType* r) {
         auto* t = r->add_titleversion();
         t->set_titleid("1");
         t->set_version(-1);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vplex::nus::GetSystemUpdateResponseType r;
    FillNusResponseHeader(r.mutable__inherited());
    // Zero is enough: completeness asks whether the field was set, not what it holds. Without this
    // call the rows expected to be complete would fail.
    r.set_uploadauditdata(0);
    c.spoil(&r);
    EXPECT_EQ(r.IsInitialized(), c.initialized);
  }
}

TEST(NusSchema, DaemonRequestIsIncompleteAndStillWritten) {
  vplex::nus::GetSystemUpdateRequestType req;
  EXPECT_EQ(req._inherited().deviceid(), 0u);
  EXPECT_EQ(req._inherited().version(), "");
  auto* h = req.mutable__inherited();
  h->set_version("1.0");
  h->set_messageid("ccd-1");
  h->set_deviceid(7);
  req.set_runtimetypemask(256);
  EXPECT_FALSE(req.IsInitialized());
  // Missing fields are reported together, separated by a comma and a space, in schema order.
  EXPECT_EQ(req.InitializationErrorString(), "_inherited.RegionId, _inherited.CountryCode");
  // RunTimeTypeMask is a sint32: 256 zig-zags to 512, varint 80 04.
  const std::string bytes = Wire(req);
  // The mask is the highest-numbered field set, so it ends the message: one tag byte, 0x28 for
  // field 5, and two varint bytes. Cutting off the last three bytes leaves the header out of the
  // comparison.
  EXPECT_EQ(Hex(bytes.substr(bytes.size() - 3)), "28 80 04");
}

TEST(NusSchema, LaterTitleFieldsAndSpelling) {
  vplex::nus::TitleVersionType t;
  t.set_fssize(-2);
  t.set_appguid("g");
  t.set_appmessage("m");
  // 0x18 is field 3 as a varint, and -2 zigzags to 3. The two strings are fields 6 (0x32) and 10
  // (0x52).
  EXPECT_EQ(Hex(Wire(t)), Hex(Bytes({0x18, 0x03, 0x32, 1, 'g', 0x52, 1, 'm'})));
  // The lookup matches the spelling exactly, so renaming the field in the schema fails here even
  // though the wire form would stay the same.
  EXPECT_NE(vplex::nus::GetSystemUpdateResponseType::descriptor()->FindFieldByName("PcsPrefiURL"),
            nullptr);
}

// ---------------------------------------------------------------------------
// Common types

TEST(CommonTypesSchema, RatingValueWireForm) {
  vplex::common::ContentRating r;
  r.set_rating_value("abc");
  EXPECT_EQ(Hex(Wire(r)), "12 03 61 62 63");
  EXPECT_TRUE(r.IsInitialized());
}

TEST(CommonTypesSchema, DescriptorsKeepOrderAndEmptyEntries) {
  // The singular field 1 (0x0a) sits between entries of the repeated field 3 (0x1a), and the
  // second entry has length 0. Parsing must neither end the list at the interruption nor drop the
  // empty entry.
  const std::string bytes = Bytes({0x1a, 1, 'a', 0x0a, 2, 'U', 'S', 0x1a, 0, 0x1a, 1, 'c'});
  vplex::common::ContentRating r;
  ASSERT_TRUE(r.ParseFromString(bytes));
  EXPECT_EQ(r.rating_system(), "US");
  ASSERT_EQ(r.content_descriptors_size(), 3);
  EXPECT_EQ(r.content_descriptors(0), "a");
  EXPECT_EQ(r.content_descriptors(1), "");
  EXPECT_EQ(r.content_descriptors(2), "c");
}

TEST(CommonTypesSchema, InvalidUtf8IsReportedAndKept) {
  LibraryLogCapture log;
  vplex::common::ContentRating r;
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte (0x80 to 0xbf). The
  // parse still succeeds with both bytes unchanged; the problem shows in the captured log alone.
  ASSERT_TRUE(r.ParseFromString(Bytes({0x0a, 2, 0xc3, 0x28})));
  EXPECT_EQ(r.rating_system(), Bytes({0xc3, 0x28}));
  EXPECT_GE(log.ErrorCount(), 1);
}

// ---------------------------------------------------------------------------
// Notification messages

TEST(AnsSchema, UserDeviceMessageParse) {
  // The id's eight bytes all differ, so a wrong byte order would show: on the wire they run 01 to
  // 08. With its tag that makes 9 bytes, and the message type as field 2 (0x10) adds 2, giving the
  // 11 checked next.
  const std::string body = Fixed64Field(0x09, 0x0807060504030201ULL) + Bytes({0x10, 0x01});
  ASSERT_EQ(body.size(), 11u);
  vplex::ans::UserDeviceMsg_t m;
  ASSERT_TRUE(m.ParseFromArray(body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(m.srcdeviceid(), 0x0807060504030201ULL);
  EXPECT_EQ(m.msgtype(), vplex::ans::REMOTE_SW_UPDATE_REQ);
}

TEST(AnsSchema, UserDeviceMessageRejects) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"unknown msgType", Fixed64Field(0x09, 1) + Bytes({0x10, 0x02})},
      {"no msgType", Fixed64Field(0x09, 1)},
      {"no srcDeviceId", Bytes({0x10, 0x01})},
      {"truncated id", Bytes({0x09, 1, 2, 3})},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vplex::ans::UserDeviceMsg_t m;
    EXPECT_FALSE(m.ParseFromArray(c.body.data(), static_cast<int>(c.body.size())));
  }
  // The unknown enum number is kept among the unknown fields.
  const std::string bad = Fixed64Field(0x09, 1) + Bytes({0x10, 0x02});
  vplex::ans::UserDeviceMsg_t m;
  ASSERT_TRUE(m.ParsePartialFromString(bad));
  // A number that a proto2 enumeration does not define is not stored in its field. The required
  // message type therefore counts as absent, which is why the full parse rejected the same bytes
  // above.
  EXPECT_FALSE(m.has_msgtype());
  const auto& unknown = m.GetReflection()->GetUnknownFields(m);
  ASSERT_EQ(unknown.field_count(), 1);
  // The two 2s mean different things: this one is the field number of the message type, the next
  // is the undefined value that was received.
  EXPECT_EQ(unknown.field(0).number(), 2);
  EXPECT_EQ(unknown.field(0).varint(), 2u);
}

TEST(AnsSchema, UndeclaredFieldsAreKept) {
  const std::string body = Fixed64Field(0x09, 1) + Bytes({0x10, 0x01, 0x18, 0x07});
  vplex::ans::UserDeviceMsg_t m;
  ASSERT_TRUE(m.ParseFromString(body));
  EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1);
  // Unknown fields are written after the known ones. The bytes match the input exactly because the
  // undeclared field 3 (0x18) also came last there.
  EXPECT_EQ(Wire(m), body);

  vplex::ans::SessionExpiredDetails d;
  // The undeclared field 2 arrives before field 1 here; fields may come in either order, so the
  // known one is still found.
  ASSERT_TRUE(d.ParseFromString(Bytes({0x10, 0x05, 0x08, 0x01})));
  EXPECT_TRUE(d.device_unlinked());
  EXPECT_EQ(d.GetReflection()->GetUnknownFields(d).field_count(), 1);
}

TEST(AnsSchema, SessionExpiredDetailsForms) {
  vplex::ans::SessionExpiredDetails d;
  // Any non-zero varint reads as true for a bool field, so 2 is accepted just like 1.
  ASSERT_TRUE(d.ParseFromString(Bytes({0x08, 0x02})));
  EXPECT_TRUE(d.device_unlinked());

  // Parsing clears the message first, so the true value from the previous parse does not survive
  // an empty body.
  ASSERT_TRUE(d.ParseFromString(""));
  EXPECT_FALSE(d.has_device_unlinked());
  EXPECT_FALSE(d.device_unlinked());
  EXPECT_EQ(Wire(d), "");

  d.set_device_unlinked(true);
  EXPECT_EQ(Hex(Wire(d)), "08 01");
  // Setting false marks the field as present, so it takes two bytes, whereas the unset field above
  // took none. A reader can tell the two apart with the presence accessor.
  d.set_device_unlinked(false);
  EXPECT_EQ(Hex(Wire(d)), "08 00");
}

TEST(AnsSchema, NotificationTypeNumbering) {
  const struct {
    int value;
    const char* name;
  } known[] = {{2, "ANS_TYPE_SYNC_AGENT"},      {3, "ANS_TYPE_PROXY"},
               {4, "ANS_TYPE_CLIENT_CONN"},     {5, "ANS_TYPE_COMMUNITY"},
               {6, "ANS_TYPE_SERVER_WAKEUP"},   {11, "ANS_TYPE_SESSION_EXPIRED"},
               {12, "ANS_TYPE_USER_DEVICE_MESSAGE"}, {254, "ANS_TYPE_KEEPALIVE"}};
  for (const auto& k : known) {
    EXPECT_TRUE(vplex::ans::ANS_NotificationType_t_IsValid(k.value)) << k.value;
    EXPECT_EQ(vplex::ans::ANS_NotificationType_t_Name(
                  static_cast<vplex::ans::ANS_NotificationType_t>(k.value)),
              k.name);
  }
  // These numbers lie just outside or between the defined ranges: 7 and 10 are the ends of the gap
  // between 6 and 11, while 13 and 253 are the ends of the one between 12 and 254.
  for (int gap : {0, 1, 7, 10, 13, 253, 255}) {
    EXPECT_FALSE(vplex::ans::ANS_NotificationType_t_IsValid(gap)) << gap;
  }
}

// ---------------------------------------------------------------------------
// Sync-agent notice

namespace notifier = vplex::syncagent::notifier;

// Body of a record with two fixed64 ids in fields 1 and 2: 18 bytes, or 20 once Embedded has added
// tag and length.
std::string TwoIds(uint64_t a, uint64_t b) {
  return Fixed64Field(0x09, a) + Fixed64Field(0x11, b);
}

TEST(SyncAgentSchema, EmptyBodyIsAnEmptyNotice) {
  notifier::SyncAgentNotification n;
  ASSERT_TRUE(n.ParseFromArray("", 0));
  EXPECT_EQ(n.ByteSizeLong(), 0u);
  // Sizes cannot be negative, so a sum of zero proves that each of the eight lists is empty.
  EXPECT_EQ(n.user_storage_update_size() + n.dataset_update_size() +
                n.dataset_content_update_size() + n.subscription_update_size() +
                n.device_unlinked_size() + n.psn_connection_update_size() +
                n.device_linked_size() + n.device_update_size(),
            0);
}

TEST(SyncAgentSchema, InterleavedListsParseInArrivalOrder) {
  // Entries of list 3 (0x1a) arrive on both sides of an entry of list 1 (0x0a). Order within a
  // list is kept, but the order between lists is lost on parsing, as the rewritten bytes below
  // show.
  const std::string body = Embedded(0x1a, TwoIds(1, 100)) +
                           Embedded(0x0a, Fixed64Field(0x09, 1)) +
                           Embedded(0x1a, TwoIds(1, 200));
  notifier::SyncAgentNotification n;
  ASSERT_TRUE(n.ParseFromString(body));
  ASSERT_EQ(n.user_storage_update_size(), 1);
  ASSERT_EQ(n.dataset_content_update_size(), 2);
  EXPECT_EQ(n.dataset_content_update(0).dataset_id(), 100u);
  EXPECT_EQ(n.dataset_content_update(1).dataset_id(), 200u);
  // Serializing puts the lists in field-number order.
  EXPECT_EQ(Hex(Wire(n)), Hex(Embedded(0x0a, Fixed64Field(0x09, 1)) +
                              Embedded(0x1a, TwoIds(1, 100)) + Embedded(0x1a, TwoIds(1, 200))));
}

TEST(SyncAgentSchema, EveryListHasItsTagAndRecordSize) {
  notifier::SyncAgentNotification n;
  n.add_user_storage_update()->set_recipient_uid(1);
  // The second id has a different name in each record type, so the lambda reaches it by
  // reflection. field(1) is a zero-based position in the declaration, not a field number, and
  // SetUInt64 requires a field of an unsigned 64-bit type. The subscription record has a third id
  // and is filled by hand.
  auto set2 = [](auto* r) {
    r->set_recipient_uid(1);
    r->GetReflection()->SetUInt64(r, r->GetDescriptor()->field(1), 2);
  };
  set2(n.add_dataset_update());
  set2(n.add_dataset_content_update());
  auto* s = n.add_subscription_update();
  s->set_recipient_uid(1);
  s->set_device_id(2);
  s->set_dataset_id(3);
  set2(n.add_device_unlinked());
  set2(n.add_psn_connection_update());
  set2(n.add_device_linked());
  set2(n.add_device_update());
  ASSERT_TRUE(n.IsInitialized());

  const std::string expected =
      Embedded(0x0a, Fixed64Field(0x09, 1)) + Embedded(0x12, TwoIds(1, 2)) +
      Embedded(0x1a, TwoIds(1, 2)) + Embedded(0x22, TwoIds(1, 2) + Fixed64Field(0x19, 3)) +
      Embedded(0x2a, TwoIds(1, 2)) + Embedded(0x32, TwoIds(1, 2)) +
      Embedded(0x3a, TwoIds(1, 2)) + Embedded(0x42, TwoIds(1, 2));
  EXPECT_EQ(Hex(Wire(n)), Hex(expected));
  // Each id takes 9 bytes and each entry adds a tag and a length: 2 + 9 = 11 with one id, 2 + 18 =
  // 20 with two, 2 + 27 = 29 with three.
  EXPECT_EQ(n.ByteSizeLong(), 11u + 20 + 20 + 29 + 20 + 20 + 20 + 20);
}

TEST(SyncAgentSchema, OneIncompleteEntryFailsTheWholeNotice) {
  const std::string body = Embedded(0x0a, Fixed64Field(0x09, 1)) +
                           Embedded(0x1a, TwoIds(1, 100)) +
                           Embedded(0x1a, Fixed64Field(0x09, 1));  // no dataset_id
  notifier::SyncAgentNotification n;
  EXPECT_FALSE(n.ParseFromString(body));

  // A body that stops inside an entry.
  const std::string cut = Embedded(0x1a, TwoIds(1, 100)).substr(0, 12);
  // The whole entry is 20 bytes and announces a body of 18. The first 12 hold tag, length, the
  // complete first id and the tag of the second, so the body ends 8 bytes early.
  EXPECT_FALSE(n.ParseFromString(cut));
}

// ---------------------------------------------------------------------------
// Shared credentials

TEST(SharedCredentialSchema, WireForms) {
  vplex::sharedCredential::UserCredential u;
  EXPECT_EQ(Wire(u), "");
  ASSERT_TRUE(u.ParseFromString(""));
  EXPECT_FALSE(u.has_user_name());

  vplex::sharedCredential::DeviceCredential d;
  d.set_device_id(258);
  EXPECT_EQ(Hex(Wire(d)), "09 02 01 00 00 00 00 00 00");

  // The length of 4 keeps the trailing zero byte as well as the inner one, so a credential handled
  // as a C string anywhere on the way would fail the comparisons below.
  const std::string blob("a\0b\0", 4);
  d.set_creds_clear(blob);
  d.set_creds_secret(blob);
  // An empty token that has been set is written as 22 00 and is still present after parsing; it is
  // not the same as a token that was never set.
  d.set_renewal_token("");
  const std::string bytes = Wire(d);
  // The first 9 bytes are the device id field, one tag and eight value bytes, checked above. The
  // rest are fields 2, 3 and 4.
  EXPECT_EQ(Hex(bytes.substr(9)), Hex(Bytes({0x12, 4, 'a', 0, 'b', 0, 0x1a, 4, 'a', 0, 'b', 0,
                                             0x22, 0})));
  vplex::sharedCredential::DeviceCredential back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.creds_secret(), blob);
  EXPECT_TRUE(back.has_renewal_token());
}

TEST(SharedCredentialSchema, UndefinedFieldsAreCarriedThrough) {
  // 0x2a is field 5, which the schema does not define. It has to survive reading and rewriting, so
  // that data stored by another writer is not lost.
  const std::string bytes = Bytes({0x0a, 1, 'u', 0x2a, 2, 'x', 'y'});
  vplex::sharedCredential::UserCredential u;
  ASSERT_TRUE(u.ParseFromString(bytes));
  EXPECT_EQ(Wire(u), bytes);
}

// ---------------------------------------------------------------------------
// Media metadata

TEST(MediaMetadataSchema, ImageFieldOrderAndUnusedNumbers) {
  media_metadata::ImageItemFields f;
  // The setters run from the highest field number down, so ascending numbers in the output come
  // from the serializer and not from the order of the calls.
  f.set_orientation(6);
  f.set_dimensions("4x3");
  f.set_date_time_updated(1);
  f.set_file_format("j");
  f.set_file_size(2);
  f.set_date_time(20131225093000ULL);
  f.set_album_name("a");
  f.set_thumbnail("t");
  f.set_title("T");
  f.set_absolute_path("p");
  std::vector<int> numbers;
  google::protobuf::UnknownFieldSet set;
  // An UnknownFieldSet decodes the bytes without a schema, so the numbers collected are those
  // actually on the wire, in wire order. The list expected below has no 7 or 8.
  ASSERT_TRUE(set.ParseFromString(Wire(f)));
  for (int i = 0; i < set.field_count(); ++i) numbers.push_back(set.field(i).number());
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 9, 10, 11, 12}));

  // Another writer's fields 7 and 8 stay as unrecognised fields.
  std::string other = Wire(f) + Bytes({0x38, 1, 0x42, 1, 'z'});
  media_metadata::ImageItemFields g;
  ASSERT_TRUE(g.ParseFromString(other));
  EXPECT_EQ(g.GetReflection()->GetUnknownFields(g).field_count(), 2);
  // Integer division drops the last eight digits, day and time, and leaves year and month:
  // 20131225093000 becomes 201312.
  EXPECT_EQ(g.date_time() / 100000000, 201312u);
}

// Guards numbers that are easily mixed up: artist and genre records swap album_count and
// track_count, and music tracks number date_time and file_format in the opposite order to videos.
// The date is required for images but optional for videos and music tracks.
TEST(MediaMetadataSchema, FieldNumbersThatDifferBetweenRecords) {
  const struct {
    const Descriptor* type;
    const char* field;
    int number;
    FieldDescriptor::Label label;
  } cases[] = {
      {media_metadata::VideoItemFields::descriptor(), "date_time", 7, FieldDescriptor::LABEL_OPTIONAL},
      {media_metadata::VideoItemFields::descriptor(), "file_format", 8, FieldDescriptor::LABEL_OPTIONAL},
      {media_metadata::MusicTrackFields::descriptor(), "file_format", 9, FieldDescriptor::LABEL_OPTIONAL},
      {media_metadata::MusicTrackFields::descriptor(), "date_time", 10, FieldDescriptor::LABEL_OPTIONAL},
      {media_metadata::ImageItemFields::descriptor(), "date_time", 5, FieldDescriptor::LABEL_REQUIRED},
      {media_metadata::MusicArtistFields::descriptor(), "album_count", 2, FieldDescriptor::LABEL_REQUIRED},
      {media_metadata::MusicArtistFields::descriptor(), "track_count", 3, FieldDescriptor::LABEL_REQUIRED},
      {media_metadata::MusicGenreFields::descriptor(), "track_count", 2, FieldDescriptor::LABEL_REQUIRED},
      {media_metadata::MusicGenreFields::descriptor(), "album_count", 3, FieldDescriptor::LABEL_REQUIRED},
  };
  for (const auto& c : cases) {
    const FieldDescriptor* f = c.type->FindFieldByName(c.field);
    // Fatal, because the following lines dereference the descriptor, and the lookup gives null for
    // an unknown name.
    ASSERT_NE(f, nullptr) << c.type->name() << "." << c.field;
    EXPECT_EQ(f->number(), c.number) << c.type->name() << "." << c.field;
    EXPECT_EQ(f->label(), c.label) << c.type->name() << "." << c.field;
  }
}

TEST(MediaMetadataSchema, ContentObjectCompleteness) {
  media_metadata::ContentDirectoryObject o;
  o.set_object_id("1");
  // An unset enum field reads as the first value of its enumeration, so this getter cannot tell a
  // missing source from a library one. The completeness check on the next line can.
  EXPECT_EQ(o.source(), media_metadata::MEDIA_SOURCE_LIBRARY);
  EXPECT_FALSE(o.IsInitialized());
  o.set_source(media_metadata::MEDIA_SOURCE_WMP);
  EXPECT_TRUE(o.IsInitialized());
  o.mutable_photo_item()->set_title("x");
  EXPECT_FALSE(o.IsInitialized());  // the present record lacks its required fields

  // A source number the enumeration does not define stays unknown, so the object
  // parses only partially and writes the number back out.
  const std::string bytes = Bytes({0x0a, 1, '1', 0x18, 0x04});
  media_metadata::ContentDirectoryObject p;
  EXPECT_FALSE(p.ParseFromString(bytes));
  // The number 4 is set aside as an unknown field, leaving the required source absent. Writing
  // puts it back after field 1, which gives the original bytes again.
  ASSERT_TRUE(p.ParsePartialFromString(bytes));
  EXPECT_FALSE(p.has_source());
  EXPECT_EQ(Wire(p), bytes);
}

TEST(MediaMetadataSchema, EmptyRecordsAreZeroBytes) {
  EXPECT_EQ(Wire(media_metadata::NoParamInput()), "");
  EXPECT_EQ(Wire(media_metadata::NoParamOutput()), "");
  EXPECT_EQ(Wire(media_metadata::GetMetadataSyncStateInput()), "");
  media_metadata::MCAMetadataQueryObject q;
  EXPECT_EQ(Wire(q), "");
  EXPECT_TRUE(q.IsInitialized());
}

TEST(MediaMetadataSchema, CollectionListIsUnpacked) {
  media_metadata::ListCollectionsOutput l;
  l.add_collection_id("a");
  l.add_collection_id("b");
  l.add_collection_timestamp(5);
  l.add_collection_timestamp(7);
  // Each timestamp carries its own tag 0x10. A packed list would be one field instead, 12 02 05
  // 07, so marking the field as packed would change the bytes checked here.
  EXPECT_EQ(Hex(Wire(l)), "0a 01 61 0a 01 62 10 05 10 07");
}

TEST(MediaMetadataSchema, FixedAndSignedNumbers) {
  media_metadata::MediaServerInfo s;
  s.set_cloud_device_id(1);
  EXPECT_EQ(Wire(s).size(), 9u);
  s.set_cloud_device_id(UINT64_MAX);
  // A fixed64 takes one tag and eight bytes whatever its value, so 1 and the largest id have the
  // same size. As a varint the largest id would need ten bytes after its tag.
  EXPECT_EQ(Wire(s).size(), 9u);

  media_metadata::MusicTrackFields t;
  t.set_track_number(-1);  // plain int32: ten bytes of varint
  EXPECT_EQ(Hex(Wire(t)), "28 ff ff ff ff ff ff ff ff ff 01");
}

TEST(MediaMetadataSchema, EnumValidity) {
  const struct {
    const char* name;
    bool (*valid)(int);
    int last;
  } cases[] = {
      {"MediaSource_t", media_metadata::MediaSource_t_IsValid, 3},
      {"MetadataSyncStateType_t", media_metadata::MetadataSyncStateType_t_IsValid, 4},
      {"CatalogType_t", media_metadata::CatalogType_t_IsValid, 3},
      {"DBFilterType_t", media_metadata::DBFilterType_t_IsValid, 8},
      {"MediaType_t", media_metadata::MediaType_t_IsValid, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.valid(0));
    EXPECT_FALSE(c.valid(-1));
    // Valid numbers run from 1 to `last` without gaps. Adding a value to one of these enumerations
    // means raising its `last`, or the check after this loop fails.
    for (int v = 1; v <= c.last; ++v) EXPECT_TRUE(c.valid(v)) << v;
    EXPECT_FALSE(c.valid(c.last + 1));
  }
}

// ---------------------------------------------------------------------------
// Local RPC envelope

TEST(RpcSchema, StatusRecordAsTheDaemonBuildsIt) {
  RpcStatus s;
  s.set_appstatus(-14001);
  // The status was not set: OK is merely the first value of the enumeration, read as the default.
  // The record stays incomplete until a status is set, whatever the getter says.
  EXPECT_EQ(s.status(), RpcStatus::OK);
  EXPECT_FALSE(s.IsInitialized());
  // A negative plain int32 takes ten varint bytes after its tag.
  EXPECT_EQ(Wire(s).size(), 11u);
  // 0x18 is field 3 as a varint. It is the first byte because no lower-numbered field is set.
  EXPECT_EQ(static_cast<unsigned char>(Wire(s)[0]), 0x18);
}

TEST(RpcSchema, SerializesByFieldNumber) {
  RpcStatus s;
  s.set_appstatus(1);
  s.set_errordetail("e");
  s.set_status(RpcStatus::BAD_REQUEST_SERVER);
  // The fields were set in the order 3, 2, 1 but come out ascending: status as field 1 with value
  // 10 (0a), the detail text as field 2, the application status as field 3.
  EXPECT_EQ(Hex(Wire(s)), "08 0a 12 01 65 18 01");
}

TEST(RpcSchema, StatusValues) {
  for (int v : {0, 1, 2, 3, 4, 5, 6, 7, 10}) EXPECT_TRUE(RpcStatus_Status_IsValid(v)) << v;
  for (int v : {8, 9, 11, -1}) EXPECT_FALSE(RpcStatus_Status_IsValid(v)) << v;

  // 8 and 9 lie in the gap between 7 and 10. A peer that sends one of them makes the whole record
  // fail to parse, since status is required and the number ends up among the unknown fields.
  for (int v : {8, 9}) {
    RpcStatus s;
    const std::string bytes = Bytes({0x08, v});
    EXPECT_FALSE(s.ParseFromString(bytes));
    ASSERT_TRUE(s.ParsePartialFromString(bytes));
    EXPECT_FALSE(s.has_status());
    const auto& unknown = s.GetReflection()->GetUnknownFields(s);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 1);
    EXPECT_EQ(unknown.field(0).varint(), static_cast<uint64_t>(v));
  }

  const auto* e = RpcStatus_Status_descriptor();
  EXPECT_EQ(e->FindValueByNumber(10)->name(), "BAD_REQUEST_SERVER");
  EXPECT_EQ(e->FindValueByNumber(8), nullptr);  // no value: the name is empty
  EXPECT_EQ(RpcStatus::Status_Name(static_cast<RpcStatus::Status>(8)), "");

  RpcRequestHeader h;
  EXPECT_FALSE(h.IsInitialized());
  h.set_methodname("m");
  EXPECT_TRUE(h.IsInitialized());
}

// ---------------------------------------------------------------------------
// Declared defaults and file registration

TEST(ServiceSchemas, DefaultsThatMatter) {
  // Defaults are compared as text, so that one table can cover enumerations, booleans and numbers.
  // The last column separates a default written in the schema from one implied by the type: the
  // first enum value, false or 0.
  const struct {
    const char* message;
    const char* field;
    const char* value;  // enum value name, or the bool/number as text
    bool declared;      // written out in the schema
  } cases[] = {
      {"vplex.ans.UserDeviceMsg_t", "msgType", "REMOTE_SW_UPDATE_REQ", false},
      {"vplex.ans.SessionExpiredDetails", "device_unlinked", "false", true},
      {"media_metadata.MediaServerInfo", "is_online", "false", true},
      {"media_metadata.MediaServerInfo", "is_linked", "false", true},
      {"media_metadata.ContentDirectoryObject", "source", "MEDIA_SOURCE_LIBRARY", false},
      {"media_metadata.GetMetadataSyncStateOutput", "sync_state", "MSA_SYNC_STATE_IN_SYNC", false},
      {"media_metadata.GetObjectMetadataInput", "catalog_type", "MM_CATALOG_MUSIC", false},
      {"media_metadata.GetObjectMetadataOutput", "media_type", "MEDIA_MUSIC_TRACK", false},
      {"RpcStatus", "status", "OK", false},
      {"RpcStatus", "appStatus", "0", false},
      {"vplex.ias.AbstractResponseType", "ErrorCode", "0", false},
      {"vplex.ias.AbstractResponseType", "ServiceStandbyMode", "false", false},
      {"vplex.ias.LoginRequestType", "QXEulaAgreed", "false", false},
      {"vplex.nus.GetSystemUpdateResponseType", "IsAutoUpdateDisabled", "false", false},
      {"vplex.sharedCredential.DeviceCredential", "device_id", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    const FieldDescriptor* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    // True just for a default spelled out in the schema. Device_unlinked and ServiceStandbyMode
    // both read false when unset, but the first declares it and the second does not.
    EXPECT_EQ(f->has_default_value(), c.declared);
    std::string actual;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_ENUM: actual = f->default_value_enum()->name(); break;
      case FieldDescriptor::CPPTYPE_BOOL: actual = f->default_value_bool() ? "true" : "false"; break;
      case FieldDescriptor::CPPTYPE_INT32: actual = std::to_string(f->default_value_int32()); break;
      case FieldDescriptor::CPPTYPE_UINT64: actual = std::to_string(f->default_value_uint64()); break;
      // A row of another field type stops the test here instead of being compared with an empty
      // string; such a row needs its own case above.
      default: FAIL() << "type not covered";
    }
    EXPECT_EQ(actual, c.value);
  }
}

TEST(ServiceSchemas, FilesAreRegisteredUnderTheirNames) {
  const struct {
    const char* file;
    const char* package;
    int messages;
    int enums;
  } cases[] = {
      {"vplex_ias_service_types.proto", "vplex.ias", 17, 0},
      {"vplex_nus_service_types.proto", "vplex.nus", 5, 0},
      {"vplex_common_types.proto", "vplex.common", 1, 0},
      {"vplex_ans_message.proto", "vplex.ans", 2, 2},
      {"vplex_sync_agent_notifier.proto", "vplex.syncagent.notifier", 9, 0},
      {"vplex_shared_credential.proto", "vplex.sharedCredential", 2, 0},
      {"media_metadata_types.proto", "media_metadata", 19, 5},
      {"rpc.proto", "", 2, 0},
  };
  // Touch one class of each file so the linker keeps its registration.
  (void)vplex::ias::LoginResponseType::default_instance();
  (void)vplex::nus::GetSystemUpdateResponseType::default_instance();
  (void)vplex::common::ContentRating::default_instance();
  (void)vplex::ans::UserDeviceMsg_t::default_instance();
  (void)notifier::SyncAgentNotification::default_instance();
  (void)vplex::sharedCredential::UserCredential::default_instance();
  (void)media_metadata::NoParamInput::default_instance();
  (void)RpcStatus::default_instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto* fd = DescriptorPool::generated_pool()->FindFileByName(c.file);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), c.package);
    // Both counts cover top-level declarations. The Status enumeration is nested in RpcStatus, so
    // rpc.proto is listed with no enums.
    EXPECT_EQ(fd->message_type_count(), c.messages);
    EXPECT_EQ(fd->enum_type_count(), c.enums);
    // None of these schemas imports another. Adding an import to one changes this count, and the
    // test has to change with it.
    EXPECT_EQ(fd->dependency_count(), 0);
    // Searching backwards from position 0 can match at the very start or not at all, so this tests
    // for a prefix without scanning the rest of the text.
    EXPECT_EQ(fd->options().java_package().rfind("tobrin.", 0), 0u);
  }
}

}  // namespace
