// The XML-to-message reader and the descriptor-driven binding of the service schemas:
// the element walk, value parsers, the `_inherited` header, registration, and the
// request writers of the identity, update and common packages. Reply documents are
// written by hand from the element rules.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vplex_common_types_xml.h"
#include "vplex_ias_service_types_xml.h"
#include "vplex_nus_service_types_xml.h"
#include "vplex_proto_xml_binding.h"
#include "vplex_vs_directory_service_types.pb.h"
#include "vplex_xml_test_support.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using xmltest::Feed;

// Parses `doc` with a parse state of type PS for `outer`; returns the error text.
template <class PS, class M>
std::string Parse(const std::string& doc, M* message, const char* outer, size_t piece = 0) {
    // The state is built on the caller's message and fills it in place, so the caller can still
    // inspect the fields that were read before an error.
    PS state(outer, message);
    // Even a document whose content is refused must be consumed to its last byte, because the
    // error cases come through here too. A binding error therefore shows up in the parse state,
    // not as a short count from the reader. EXPECT rather than ASSERT lets the helper go on and
    // return the error text.
    EXPECT_EQ(Feed(state.getReader(), doc, piece), doc.size());
    // The flag and the text must agree, which is what lets callers compare the returned string
    // with "" to mean success.
    EXPECT_EQ(state.hasErrors(), !state.errorDetail().empty());
    return state.errorDetail();
}

// Runs `write` into a fresh writer and returns the document.
template <class M>
std::string WriteXml(void (*write)(VPLXmlWriter*, const M&), const M& message) {
    // The writer object lives at the start of the caller's own buffer, so the storage is made of
    // uint32_t to give it four-byte alignment. 16384 / 4 elements make exactly the 16384 bytes
    // passed to VPLXmlWriter_Init; change the two numbers together.
    std::vector<uint32_t> buffer(16384 / 4);
    auto* w = reinterpret_cast<VPLXmlWriter*>(buffer.data());
    VPLXmlWriter_Init(w, 16384);
    write(w, message);
    const char* s = VPLXmlWriter_GetString(w, nullptr);
    // Building the returned std::string copies the text before the local buffer, which holds it,
    // is destroyed. A null string is turned into a marker that can't equal an expected document,
    // so a request too large for the buffer fails its comparison instead of crashing.
    return s != nullptr ? s : "<overflow>";
}

// ---------------------------------------------------------------------------------------
// The element walk, with handlers of the test's own.

class BareBindingParseState : public ProtoXmlParseState {
public:
    using ProtoXmlParseState::impl;
    using ProtoXmlParseState::ProtoXmlParseState;
};

// The handlers below are free functions that receive just the tag and the parse state, so they log
// into this global. A test that compares the log must clear it first, or it sees the calls of the
// test before it.
std::vector<std::string> g_calls;

// Logs the element text as it stands when the tag opens. The expected "open SessionHandle text="
// shows that nothing has been gathered at that point, so an open handler can't rely on the value.
void RecordOpen(const char* tag, ProtoXmlParseStateImpl* s) {
    g_calls.push_back(std::string("open ") + tag + " text=" + s->elementText);
}
// By the time the close handler runs the text is complete, which is why values have to be
// converted here and not on opening.
void RecordClose(const char* tag, ProtoXmlParseStateImpl* s) {
    g_calls.push_back(std::string("close ") + tag + " text=" + s->elementText);
}
// Puts the tag into the error text, so that a test can tell which of several possible errors was
// the one kept.
void FailingClose(const char* tag, ProtoXmlParseStateImpl* s) {
    g_calls.push_back(std::string("close ") + tag);
    s->setError(std::string("first error at ") + tag);
}

// Envelope and Body lie outside the outer element and reach no handler. Once the first
// LoginResponse has closed, a second one with the same name is passed over: its UserId is missing
// from the log. A reply is thus read from the first matching element.
TEST(ProtoXmlParseStateTest, HandsOnlyDirectChildrenOfTheOuterElementToHandlers) {
    g_calls.clear();
    vplex::ias::LoginResponseType reply;
    // The bare state starts with empty handler maps and exposes impl(), so the test can install
    // its own handlers. The maps are keyed by the full protobuf name of the message being filled,
    // not by the XML element name.
    BareBindingParseState state("LoginResponse", &reply);
    state.impl()->openHandlers["vplex.ias.LoginResponseType"] = RecordOpen;
    state.impl()->closeHandlers["vplex.ias.LoginResponseType"] = RecordClose;
    std::string doc =
        "<S:Envelope><S:Body><LoginResponse><SessionHandle>5</SessionHandle></LoginResponse>"
        "<LoginResponse><UserId>6</UserId></LoginResponse></S:Body></S:Envelope>";
    EXPECT_EQ(Feed(state.getReader(), doc), doc.size());
    EXPECT_FALSE(state.hasErrors());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"open SessionHandle text=", "close SessionHandle text=5"}));
    // The stack holds the messages being filled. It must be empty again after the outer element
    // closes, since a leftover entry would let later siblings be read into the finished message.
    EXPECT_TRUE(state.impl()->messageStack.empty()) << "the outer element has closed";
}

// The outer name is compared together with its prefix, so "ns2:LoginResponse" is not
// "LoginResponse". The mismatch is silent: no handler runs and no error is set. A caller that sees
// no error still has to check that the message was filled.
TEST(ProtoXmlParseStateTest, PrefixedOuterElementDoesNotMatch) {
    g_calls.clear();
    vplex::ias::LoginResponseType reply;
    BareBindingParseState state("LoginResponse", &reply);
    state.impl()->openHandlers["vplex.ias.LoginResponseType"] = RecordOpen;
    state.impl()->closeHandlers["vplex.ias.LoginResponseType"] = RecordClose;
    Feed(state.getReader(), "<ns2:LoginResponse><SessionHandle>5</SessionHandle></ns2:LoginResponse>");
    EXPECT_TRUE(g_calls.empty());
    EXPECT_FALSE(state.hasErrors());
}

// Closing a sets the error, and after that neither the open nor the close handler of b is called,
// although the reader goes on through the document. The message keeps what was read before the
// error.
TEST(ProtoXmlParseStateTest, FirstErrorStopsEveryLaterHandler) {
    g_calls.clear();
    vplex::ias::LoginResponseType reply;
    BareBindingParseState state("R", &reply);
    state.impl()->openHandlers["vplex.ias.LoginResponseType"] = RecordOpen;
    state.impl()->closeHandlers["vplex.ias.LoginResponseType"] = FailingClose;
    Feed(state.getReader(), "<R><a>1</a><b>2</b></R>");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"open a text=", "close a"}));
    EXPECT_TRUE(state.hasErrors());
    EXPECT_EQ(state.errorDetail(), "first error at a");
}

// A message type without handlers is reported when its first child is met, not when the state is
// constructed. Each of the two lookups, on opening and on closing, has its own error text.
TEST(ProtoXmlParseStateTest, MissingHandlersNameTheType) {
    vplex::nus::GetSystemUpdateResponseType reply;
    // The identity package's parse state over an update-service reply.
    using WrongState = ProtoXmlReplyParseState<vplex::nus::GetSystemUpdateResponseType, vplex::ias::registerXmlHandlers>;
    EXPECT_EQ(Parse<WrongState>("<R><IsQA>true</IsQA></R>", &reply, "R"),
              "No open handler registered for type vplex.nus.GetSystemUpdateResponseType; did you use the correct "
              "ProtoXmlParseState subclass?");

    // With an open handler alone, the child gets past the first lookup and fails at the second,
    // which is the one way to reach the close message.
    BareBindingParseState state("R", &reply);
    state.impl()->openHandlers["vplex.nus.GetSystemUpdateResponseType"] = RecordOpen;
    Feed(state.getReader(), "<R><IsQA>true</IsQA></R>");
    EXPECT_EQ(state.errorDetail(),
              "No close handler registered for type vplex.nus.GetSystemUpdateResponseType; this should not happen!");
}

// Integers are read in the manner of strtol: leading white space and a sign are accepted, reading
// stops at the first non-digit, and text without any digit is an error. "12abc" gives 12, while
// "-" fails. On error the parser returns 0, so the result alone can't tell a real zero from a
// failure; the error text does.
TEST(ProtoXmlParseStateTest, ValueParsers) {
    struct Case {
        std::string text;
        std::optional<int32_t> i32;  // none: ProtoXml_ParseInt32 records its error
        std::optional<int64_t> i64;
    };
    // The rows around each limit differ by one. 2147483648 is one above INT32_MAX and fails as
    // int32 but is fine as int64; 9223372036854775808 is one above INT64_MAX and fails as both.
    const Case cases[] = {
        {"12abc", 12, 12},
        {" -5", -5, -5},
        {"\t+7", 7, 7},
        {"abc", {}, {}},
        {"", {}, {}},
        {"-", {}, {}},
        {"2147483647", INT32_MAX, INT32_MAX},
        {"-2147483648", INT32_MIN, INT32_MIN},
        {"2147483648", {}, 2147483648LL},  // out of range is an error, never a clamp
        {"-2147483649", {}, -2147483649LL},
        {"9223372036854775807", {}, INT64_MAX},
        {"-9223372036854775808", {}, INT64_MIN},
        {"9223372036854775808", {}, {}},
        {"99999999999999999999999", {}, {}},
    };
    for (const Case& c : cases) {
        // Each parse gets its own state, since a recorded error would otherwise carry over into
        // the next check. The message may be null here because the value parsers use the state
        // just to record an error.
        ProtoXmlParseStateImpl s32("x", nullptr);
        EXPECT_EQ(ProtoXml_ParseInt32(c.text, &s32), c.i32.value_or(0)) << c.text;
        EXPECT_EQ(s32.errorText, c.i32 ? "" : "Invalid int32 value: " + c.text);
        ProtoXmlParseStateImpl s64("x", nullptr);
        EXPECT_EQ(ProtoXml_ParseInt64(c.text, &s64), c.i64.value_or(0)) << c.text;
        EXPECT_EQ(s64.errorText, c.i64 ? "" : "Invalid int64 value: " + c.text);
    }
}

// Accepts everything from the signed minimum up to the unsigned maximum, and maps negative text to
// the same bits read as unsigned: "-1" becomes UINT32_MAX. Both forms are needed because the
// request writers print uint64 fields as signed decimals, while a reply may carry the plain
// unsigned form.
TEST(ProtoXmlParseStateTest, UnsignedParsersTakeTheWholeRangeAndTheSignedForm) {
    struct Case {
        std::string text;
        bool ok;
        uint64_t value;
    };
    // The accepted range runs from -2147483648, which becomes 0x80000000, to 4294967295. One step
    // beyond either end is an error and returns 0.
    const Case u32[] = {{"4294967295", true, UINT32_MAX}, {"-1", true, UINT32_MAX},
                        {"-2147483648", true, 0x80000000u}, {"4294967296", false, 0},
                        {"-2147483649", false, 0},          {"x", false, 0}};
    for (const Case& c : u32) {
        ProtoXmlParseStateImpl s("x", nullptr);
        EXPECT_EQ(ProtoXml_ParseUInt32(c.text, &s), c.value) << c.text;
        // The unsigned parser reports its errors with the signed type's name, "int32", and callers
        // that match on the text depend on that.
        EXPECT_EQ(s.errorText, c.ok ? "" : "Invalid int32 value: " + c.text);
    }
    // The 64-bit range can't be checked by widening to a larger standard type as the 32-bit one
    // can, so both ends are tested: 2^64 - 1 passes and 2^64 fails, -2^63 passes and one below it
    // fails.
    const Case u64[] = {{"18446744073709551615", true, UINT64_MAX},
                        {"-1", true, UINT64_MAX},
                        {"9223372036854775808", true, 1ull << 63},
                        {"-9223372036854775808", true, 1ull << 63},
                        {"18446744073709551616", false, 0},
                        {"-9223372036854775809", false, 0}};
    for (const Case& c : u64) {
        ProtoXmlParseStateImpl s("x", nullptr);
        EXPECT_EQ(ProtoXml_ParseUInt64(c.text, &s), c.value) << c.text;
        EXPECT_EQ(s.errorText, c.ok ? "" : "Invalid int64 value: " + c.text);
    }
}

// Unlike numbers, booleans get no leniency: no trimming, no other letter case and no digits. The
// refused text is repeated unchanged in the error, so a leading space shows up as a double space
// after the colon.
TEST(ProtoXmlParseStateTest, BooleansAreExact) {
    for (const char* bad : {"TRUE", " true", "1", ""}) {
        ProtoXmlParseStateImpl s("x", nullptr);
        EXPECT_FALSE(ProtoXml_ParseBool(bad, &s));
        EXPECT_EQ(s.errorText, std::string("Invalid boolean value: ") + bad);
    }
    // One state serves both valid words, so the final check proves that neither of them left an
    // error behind.
    ProtoXmlParseStateImpl s("x", nullptr);
    EXPECT_TRUE(ProtoXml_ParseBool("true", &s));
    EXPECT_FALSE(ProtoXml_ParseBool("false", &s));
    EXPECT_EQ(s.errorText, "");
}

// A line holds 57 input bytes, which are 57 / 3 * 4 = 76 characters, and a full line gets its
// newline even when it is the last. So 57 bytes end in a newline, while 58 bytes add a short
// second line, "OQ==", with none after it.
TEST(ProtoXmlParseStateTest, Base64LineBreaksAndLenientDecoding) {
    std::string b57, b58;
    for (int i = 0; i < 57; ++i) b57 += static_cast<char>(i);
    b58 = b57 + static_cast<char>(57);
    std::string out;
    ProtoXml_EncodeBytes(&out, b57);
    EXPECT_EQ(out, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\n");
    // The same string is passed again without being cleared: the encoder replaces its content and
    // doesn't append.
    ProtoXml_EncodeBytes(&out, b58);
    EXPECT_EQ(out, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\nOQ==");
    ProtoXml_EncodeBytes(&out, "");
    EXPECT_EQ(out, "");
    EXPECT_EQ(ProtoXml_DecodeBytes(out), "");
    // The line break and the closing "==" are both left out here, and the decoder still returns
    // all 58 bytes.
    EXPECT_EQ(ProtoXml_DecodeBytes("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OQ"), b58);
    // White space is skipped wherever it stands, even inside a group of four characters, as
    // happens when a service folds its lines at another width.
    EXPECT_EQ(ProtoXml_DecodeBytes(" c2Vj\ncmV0 LWJ5dGVz\n"), "secret-bytes");
    // The URL alphabet is accepted as well: '-' counts as 62 and '_' as 63. With '8' as 60 the
    // bits are 111110 111111 1111(00), that is FB FF.
    EXPECT_EQ(ProtoXml_DecodeBytes("-_8="), "\xfb\xff");
}

// ---------------------------------------------------------------------------------------
// Identity binding

const char kLoginReply[] =
    "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>"
    "<LoginResponse xmlns=\"urn:ias.wsapi.norvelcloud.com\">"
    "<Version>2.0</Version><MessageId>m-1</MessageId><TimeStamp>1700000000123</TimeStamp>"
    "<ErrorCode>0</ErrorCode><SessionHandle>-2</SessionHandle><SessionSecret>c2VjcmV0LWJ5\ndGVz</SessionSecret>"
    "<AccountId>acc&amp;1</AccountId><UserId>18446744073709551615</UserId>"
    "<DisplayName> Al &lt;ice&gt; &#xe9;</DisplayName><StorageClusterId>7</StorageClusterId>"
    "<persistentCredentials>pc</persistentCredentials></LoginResponse></S:Body></S:Envelope>";

// Version, MessageId, TimeStamp and ErrorCode are plain children of LoginResponse in the XML, yet
// they land in the nested _inherited message. SessionHandle -2 is read as UINT64_MAX - 1, the
// secret decodes across its line break, and DisplayName keeps its leading space while &#xe9;
// becomes the UTF-8 bytes C3 A9.
TEST(XmlBindingIasTest, LoginReplyFillsTheMessageAndSurvivesTheBinaryRoundTrip) {
    vplex::ias::LoginResponseType reply;
    EXPECT_EQ(Parse<vplex::ias::ParseStateLoginResponseType>(kLoginReply, &reply, "LoginResponse"), "");
    EXPECT_TRUE(reply.IsInitialized()) << reply.InitializationErrorString();
    EXPECT_EQ(reply._inherited().version(), "2.0");
    EXPECT_EQ(reply._inherited().messageid(), "m-1");
    EXPECT_EQ(reply._inherited().timestamp(), 1700000000123ull);
    EXPECT_EQ(reply._inherited().errorcode(), 0);
    EXPECT_EQ(reply.sessionhandle(), UINT64_MAX - 1);
    EXPECT_EQ(reply.sessionsecret(), "secret-bytes");
    EXPECT_EQ(reply.accountid(), "acc&1");
    EXPECT_EQ(reply.userid(), UINT64_MAX) << "the unsigned decimal form reads whole";
    EXPECT_EQ(reply.displayname(), " Al <ice> \xC3\xA9");
    EXPECT_EQ(reply.storageclusterid(), 7);
    EXPECT_EQ(reply.persistentcredentials(), "pc");
    EXPECT_FALSE(reply.has_weaktoken());

    // The binary trip shows that the fields set through the XML path form a complete protobuf
    // message: ParseFromString refuses one that lacks a required field. ASSERT is used because the
    // comparison means nothing after a failed step.
    std::string wire;
    ASSERT_TRUE(reply.SerializeToString(&wire));
    vplex::ias::LoginResponseType back;
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_TRUE(MessageDifferencer::Equals(back, reply));
}

// Feeding single bytes puts a buffer boundary inside each tag, entity and base64 run, so text that
// was gathered per chunk rather than per element would show up as a difference.
TEST(XmlBindingIasTest, OneByteAtATimeFillsTheSameMessage) {
    vplex::ias::LoginResponseType whole, bytewise;
    Parse<vplex::ias::ParseStateLoginResponseType>(kLoginReply, &whole, "LoginResponse");
    Parse<vplex::ias::ParseStateLoginResponseType>(kLoginReply, &bytewise, "LoginResponse", 1);
    EXPECT_TRUE(MessageDifferencer::Equals(whole, bytewise));
    // Two messages that were both left empty would also compare equal; this makes sure something
    // was read.
    EXPECT_TRUE(whole.has_sessionhandle());
}

// An element with no content and a self-closed one give the same error, so both reach the close
// handler with empty text. ErrorCode shows that the duplicate rule also covers fields stored in
// _inherited.
TEST(XmlBindingIasTest, ReplyErrors) {
    struct Case {
        std::string children;
        std::string error;
    } cases[] = {
        {"<UserId>1</UserId><UserId>2</UserId>", "Duplicate of non-repeated field UserId"},
        {"<ErrorCode>abc</ErrorCode>", "Invalid int32 value: abc"},
        {"<ErrorCode></ErrorCode>", "Invalid int32 value: "},
        {"<ErrorCode/>", "Invalid int32 value: "},
        {"<ServiceStandbyMode>TRUE</ServiceStandbyMode>", "Invalid boolean value: TRUE"},
        {"<ServiceStandbyMode> true</ServiceStandbyMode>", "Invalid boolean value:  true"},
        {"<SessionHandle>18446744073709551616</SessionHandle>", "Invalid int64 value: 18446744073709551616"},
        {"<ErrorCode>1</ErrorCode><ErrorCode>2</ErrorCode>", "Duplicate of non-repeated field ErrorCode"},
    };
    for (const Case& c : cases) {
        // A fresh message per case keeps the values of one case from counting as duplicates in the
        // next.
        vplex::ias::LoginResponseType reply;
        EXPECT_EQ(Parse<vplex::ias::ParseStateLoginResponseType>("<R>" + c.children + "</R>", &reply, "R"), c.error)
            << c.children;
    }
    // The duplicate is refused before it is stored: the field still holds 1, not 2. Code that
    // looks at the message after an error sees the first value.
    vplex::ias::LoginResponseType reply;
    Parse<vplex::ias::ParseStateLoginResponseType>("<R><UserId>1</UserId><UserId>2</UserId></R>", &reply, "R");
    EXPECT_EQ(reply.userid(), 1u) << "the first value stays";
}

// The lenient integer rules hold for whole documents too: " 12x" is stored as 12 without an error.
// An explicit false sets the field's presence, so it can be told apart from a missing element.
TEST(XmlBindingIasTest, LenientNumbersAndSignedForms) {
    vplex::ias::LoginResponseType reply;
    EXPECT_EQ(Parse<vplex::ias::ParseStateLoginResponseType>(
                  "<R><ErrorCode> 12x</ErrorCode><SessionHandle>-1</SessionHandle>"
                  "<ServiceStandbyMode>false</ServiceStandbyMode></R>",
                  &reply, "R"),
              "");
    EXPECT_EQ(reply._inherited().errorcode(), 12);
    EXPECT_EQ(reply.sessionhandle(), UINT64_MAX);
    EXPECT_TRUE(reply._inherited().has_servicestandbymode());
    EXPECT_FALSE(reply._inherited().servicestandbymode());
}

// An unknown child is skipped with everything inside it and raises no error, so services can add
// elements. As a side effect the header is created, though it stays empty at 0 bytes;
// has__inherited() is therefore no proof that the reply carried header fields.
TEST(XmlBindingIasTest, UnknownChildrenMakeTheHeaderPresentOnlyWhereThereIsOne) {
    vplex::ias::GetServerKeyResponseType key;
    EXPECT_EQ(Parse<vplex::ias::ParseStateGetServerKeyResponseType>("<R><Nope><Deep>1</Deep></Nope></R>", &key, "R"),
              "");
    EXPECT_TRUE(key.has__inherited());
    EXPECT_EQ(key._inherited().ByteSizeLong(), 0u);

    // This type has no _inherited field, so the unknown child must leave no trace. The 3 bytes are
    // the field tag, the length and the single character "n".
    vplex::ias::StrAttributeType attr;
    using AttrState = ProtoXmlReplyParseState<vplex::ias::StrAttributeType, vplex::ias::registerXmlHandlers>;
    EXPECT_EQ(Parse<AttrState>("<R><Nope>1</Nope><AttributeName>n</AttributeName></R>", &attr, "R"), "");
    EXPECT_EQ(attr.attributename(), "n");
    EXPECT_EQ(attr.ByteSizeLong(), 3u) << "nothing but the name";
}

// Opening KeyAttributes appends a new entry and makes it the message being filled; closing it
// returns to the request. That is why the Type inside the first entry neither replaces "ANS" nor
// counts as its duplicate, and why EncryptedSessionKey is again read into the request.
TEST(XmlBindingIasTest, RepeatedMessagesAreEnteredOnePerElement) {
    vplex::ias::GetSessionKeyRequestType request;
    using RequestState = ProtoXmlReplyParseState<vplex::ias::GetSessionKeyRequestType, vplex::ias::registerXmlHandlers>;
    EXPECT_EQ(Parse<RequestState>("<R><Type>ANS</Type>"
                                  "<KeyAttributes><AttributeName>a</AttributeName><Type>inner</Type>"
                                  "<AttributeValue>1</AttributeValue></KeyAttributes>"
                                  "<KeyAttributes><AttributeName>b</AttributeName></KeyAttributes>"
                                  "<EncryptedSessionKey>AQI=</EncryptedSessionKey></R>",
                                  &request, "R"),
              "");
    EXPECT_EQ(request.type(), "ANS");
    ASSERT_EQ(request.keyattributes_size(), 2);
    EXPECT_EQ(request.keyattributes(0).attributename(), "a");
    EXPECT_EQ(request.keyattributes(0).attributevalue(), "1");
    EXPECT_EQ(request.keyattributes(1).attributename(), "b");
    EXPECT_EQ(request.encryptedsessionkey(), "\x01\x02");
}

// Runs the unsigned rules through a bound uint32 field. 4294967296 is 2^32, one too many, so the
// error is recorded and the field reads 0.
TEST(XmlBindingIasTest, UnsignedThirtyTwoBitField) {
    struct Case {
        const char* text;
        uint32_t value;
        const char* error;
    } cases[] = {{"4294967295", UINT32_MAX, ""}, {"-1", UINT32_MAX, ""}, {"4294967296", 0, "Invalid int32 value: 4294967296"}};
    for (const Case& c : cases) {
        vplex::ias::GetSessionKeyResponseType reply;
        EXPECT_EQ(Parse<vplex::ias::ParseStateGetSessionKeyResponseType>(
                      std::string("<R><InstanceId>") + c.text + "</InstanceId></R>", &reply, "R"),
                  c.error);
        EXPECT_EQ(reply.instanceid(), c.value);
    }
}

// Each message type of the package needs an entry in both maps, or parsing it fails with the
// missing-handler errors. Adding a message to the schema changes the count of 17.
TEST(XmlBindingIasTest, RegistrationFillsEachMapOnce) {
    vplex::ias::LoginResponseType reply;
    vplex::ias::ParseStateLoginResponseType state("LoginResponse", &reply);
    BareBindingParseState bare("x", &reply);
    vplex::ias::registerXmlHandlers(bare.impl());
    EXPECT_EQ(bare.impl()->openHandlers.size(), 17u);
    EXPECT_EQ(bare.impl()->closeHandlers.size(), 17u);
    EXPECT_EQ(bare.impl()->openHandlers.count("vplex.ias.CheckVirtualDeviceCredentialsRenewalResponseType"), 1u);
    // A second registration, or one over a map that already holds the first type, adds
    // nothing.
    vplex::ias::registerXmlHandlers(bare.impl());
    EXPECT_EQ(bare.impl()->openHandlers.size(), 17u);
    BareBindingParseState marked("x", &reply);
    // Registration takes the presence of the package's first type as a sign that the whole package
    // is done. With that one entry put in by hand, the other 16 types stay unregistered and the
    // close map stays empty, so custom handlers for the first type must be installed after
    // registering.
    marked.impl()->openHandlers["vplex.ias.AbstractRequestType"] = RecordOpen;
    vplex::ias::registerXmlHandlers(marked.impl());
    EXPECT_EQ(marked.impl()->openHandlers.size(), 1u);
    EXPECT_TRUE(marked.impl()->closeHandlers.empty());
}

// The setters run out of order on purpose: the writer follows the schema, with the header fields
// before the request's own. DeviceId 0x8000000000000001 has its top bit set and comes out as the
// signed value -(2^63 - 1). The five special XML characters in the password are escaped.
TEST(XmlBindingIasTest, DaemonLoginRequestIsWrittenInSchemaOrder) {
    vplex::ias::LoginRequestType login;
    login.set_qxeulaagreed(false);  // set first, written last
    login.set_password("p<&>\"'w");
    login.set_namespace_("norvel");
    login.set_username("alice");
    login.mutable__inherited()->set_deviceid(0x8000000000000001ull);
    login.mutable__inherited()->set_messageid("ccd-1700000000000");
    login.mutable__inherited()->set_version("2.0");
    EXPECT_EQ(WriteXml(vplex::ias::writeLoginRequestType, login),
              "<Version>2.0</Version><MessageId>ccd-1700000000000</MessageId>"
              "<DeviceId>-9223372036854775807</DeviceId><Username>alice</Username><Namespace>norvel</Namespace>"
              "<Password>p&lt;&amp;&gt;&quot;&apos;w</Password><QXEulaAgreed>false</QXEulaAgreed>");
    // Presence decides what is written, not the value: false was written above because it had been
    // set, and the element disappears once the field is cleared.
    login.clear_qxeulaagreed();
    EXPECT_EQ(WriteXml(vplex::ias::writeLoginRequestType, login).find("QXEulaAgreed"), std::string::npos);
}

// A missing header and a present but empty one write the same thing, nothing, and no wrapper
// element for _inherited ever appears in these documents. Its fields stand directly among the
// request's children, which is the layout the reader expects.
TEST(XmlBindingIasTest, HeaderOnlyAndEmptyRequests) {
    vplex::ias::LogoutRequestType logout;
    EXPECT_EQ(WriteXml(vplex::ias::writeLogoutRequestType, logout), "");
    logout.mutable__inherited();  // present but empty
    EXPECT_EQ(WriteXml(vplex::ias::writeLogoutRequestType, logout), "");
    logout.mutable__inherited()->set_version("2.0");
    logout.mutable__inherited()->set_messageid("m");
    EXPECT_EQ(WriteXml(vplex::ias::writeLogoutRequestType, logout), "<Version>2.0</Version><MessageId>m</MessageId>");
    logout.mutable__inherited()->set_sessionhandle(UINT64_MAX);
    logout.mutable__inherited()->set_serviceticket("\x01\x02\x03");
    logout.mutable__inherited()->set_serviceid("IAS");
    EXPECT_EQ(WriteXml(vplex::ias::writeLogoutRequestType, logout),
              "<Version>2.0</Version><MessageId>m</MessageId><SessionHandle>-1</SessionHandle>"
              "<ServiceTicket>AQID</ServiceTicket><ServiceId>IAS</ServiceId>");
}

// Repeated entries keep the order in which they were added, while the fields inside an entry
// follow the schema: the value is set first here but written after the name.
TEST(XmlBindingIasTest, GetSessionKeyRequestWritesAttributesInOrder) {
    vplex::ias::GetSessionKeyRequestType request;
    request.mutable__inherited()->set_deviceid(5);
    request.set_type("ANS");
    // Naming std::pair in the first entry fixes the element type of the list, so the later entries
    // can be bare braces.
    for (auto [n, v] : {std::pair{"DeviceType", "3"}, {"TitleId", "t"}, {"CCDProtocolVersion", "4"}}) {
        auto* a = request.add_keyattributes();
        a->set_attributevalue(v);
        a->set_attributename(n);
    }
    EXPECT_EQ(
        WriteXml(vplex::ias::writeGetSessionKeyRequestType, request),
        "<DeviceId>5</DeviceId><Type>ANS</Type>"
        "<KeyAttributes><AttributeName>DeviceType</AttributeName><AttributeValue>3</AttributeValue></KeyAttributes>"
        "<KeyAttributes><AttributeName>TitleId</AttributeName><AttributeValue>t</AttributeValue></KeyAttributes>"
        "<KeyAttributes><AttributeName>CCDProtocolVersion</AttributeName><AttributeValue>4</AttributeValue>"
        "</KeyAttributes>");
}

// Bytes and string fields treat a zero byte differently. Bytes go through base64 and survive
// whole, here with the newline that follows a full line of 57 bytes, whereas a string ends at its
// first zero, so only "dev" of the 7 characters is written.
TEST(XmlBindingIasTest, BytesFieldsAndEmbeddedZeros) {
    vplex::ias::RegisterVirtualDeviceRequestType request;
    std::string b57;
    for (int i = 0; i < 57; ++i) b57 += static_cast<char>(i);
    request.set_hardwareinfo(b57);
    request.set_devicename(std::string("dev\0ice", 7));  // written up to the zero byte
    EXPECT_EQ(WriteXml(vplex::ias::writeRegisterVirtualDeviceRequestType, request),
              "<HardwareInfo>AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\n"
              "</HardwareInfo><DeviceName>dev</DeviceName>");
    // A field that is set but empty still gets its element. 29 is the length of the two tags, 14 +
    // 15; the comparison stops there because the device name follows.
    request.set_hardwareinfo("");
    EXPECT_EQ(WriteXml(vplex::ias::writeRegisterVirtualDeviceRequestType, request).substr(0, 29),
              "<HardwareInfo></HardwareInfo>");
}

// Checks that writer and reader undo each other where the text differs most from the value:
// UINT64_MAX travels as -1, 2^63 as a negative number, and "&<" as entities.
TEST(XmlBindingIasTest, WrittenRequestReadsBackEqual) {
    vplex::ias::RenewVirtualDeviceCredentialsRequestType request;
    request.mutable__inherited()->set_version("2.0");
    request.mutable__inherited()->set_messageid("m&<");
    request.mutable__inherited()->set_deviceid(UINT64_MAX);
    request.set_serialnumber(1ull << 63);
    request.set_issuedate(42);
    std::string token;
    // Stepping by 7 and wrapping at 256 gives 200 different byte values, among them zero and many
    // above 127. At 57 bytes to a line the token takes four base64 lines, so line breaks are
    // covered as well.
    for (int i = 0; i < 200; ++i) token += static_cast<char>(i * 7);
    request.set_renewaltoken(token);
    // The request writers emit the children without an enclosing element, so one has to be added
    // before the reader can find its outer element.
    std::string doc = "<R>" + WriteXml(vplex::ias::writeRenewVirtualDeviceCredentialsRequestType, request) + "</R>";
    vplex::ias::RenewVirtualDeviceCredentialsRequestType back;
    using State = ProtoXmlReplyParseState<vplex::ias::RenewVirtualDeviceCredentialsRequestType,
                                          vplex::ias::registerXmlHandlers>;
    EXPECT_EQ(Parse<State>(doc, &back, "R"), "");
    EXPECT_TRUE(MessageDifferencer::Equals(back, request));
}

// ---------------------------------------------------------------------------------------
// Update binding

TEST(XmlBindingNusTest, ReplyWithTitlesAndHeader) {
    // The same element name is resolved by the message it stands in: the outer Version goes to the
    // header, the ones inside TitleVersion to their own entry, and none of them is a duplicate.
    // Names must match the schema letter for letter, so PcsPrefiURL fills its field and
    // PcsPrefixURL is ignored as unknown. FsSize 4294967296 is 2^32 and needs the 64-bit field.
    vplex::nus::GetSystemUpdateResponseType reply;
    EXPECT_EQ(Parse<vplex::nus::ParseStateGetSystemUpdateResponseType>(
                  "<GetSystemUpdateResponse><Version>1</Version><DeviceId>-1</DeviceId><MessageId>m</MessageId>"
                  "<TimeStamp>9</TimeStamp><ErrorCode>0</ErrorCode>"
                  "<ContentPrefixURL>http://c/</ContentPrefixURL><PcsPrefiURL>p</PcsPrefiURL>"
                  "<PcsPrefixURL>ignored</PcsPrefixURL>"
                  "<TitleVersion><TitleId>a</TitleId><Version>2</Version><FsSize>4294967296</FsSize>"
                  "<Unknown>x</Unknown></TitleVersion>"
                  "<TitleVersion><TitleId>b</TitleId><Version>-3</Version></TitleVersion>"
                  "<UploadAuditData>-7</UploadAuditData><IsQA>true</IsQA></GetSystemUpdateResponse>",
                  &reply, "GetSystemUpdateResponse"),
              "");
    EXPECT_TRUE(reply.IsInitialized()) << reply.InitializationErrorString();
    EXPECT_EQ(reply._inherited().deviceid(), UINT64_MAX);
    EXPECT_EQ(reply.pcsprefiurl(), "p");
    ASSERT_EQ(reply.titleversion_size(), 2);
    EXPECT_EQ(reply.titleversion(0).fssize(), 4294967296LL);
    EXPECT_EQ(reply.titleversion(1).version(), -3);
    EXPECT_EQ(reply.uploadauditdata(), -7);
    EXPECT_TRUE(reply.isqa());
}

// A duplicate is judged within one message: two Version elements in a single TitleVersion fail,
// while one in each of two entries is fine. An error inside a nested entry is reported just like
// one at the top level.
TEST(XmlBindingNusTest, ReplyErrors) {
    struct Case {
        std::string children;
        std::string error;
    } cases[] = {
        {"<TitleVersion><Version>1</Version><Version>2</Version></TitleVersion>",
         "Duplicate of non-repeated field Version"},
        {"<ContentPrefixURL>a</ContentPrefixURL><ContentPrefixURL>b</ContentPrefixURL>",
         "Duplicate of non-repeated field ContentPrefixURL"},
        {"<IsQA>1</IsQA>", "Invalid boolean value: 1"},
        {"<TitleVersion><Version>2147483648</Version></TitleVersion>", "Invalid int32 value: 2147483648"},
    };
    for (const Case& c : cases) {
        vplex::nus::GetSystemUpdateResponseType reply;
        EXPECT_EQ(Parse<vplex::nus::ParseStateGetSystemUpdateResponseType>("<R>" + c.children + "</R>", &reply, "R"),
                  c.error)
            << c.children;
    }
    // A self-closed unknown element counts as an unknown child too and creates the header.
    vplex::nus::GetSystemUpdateResponseType reply;
    Parse<vplex::nus::ParseStateGetSystemUpdateResponseType>("<R><Odd/></R>", &reply, "R");
    EXPECT_TRUE(reply.has__inherited());
}

// The fields are set nearly in reverse, yet the output has the header first and then the request's
// own fields, both in schema order.
TEST(XmlBindingNusTest, RequestsInFieldOrder) {
    vplex::nus::GetSystemUpdateRequestType request;
    request.set_group("g");
    request.set_runtimetypemask(256);
    auto* h = request.mutable__inherited();
    h->set_userid(9);
    h->set_accountid("acc");
    h->set_deviceid(3);
    h->set_messageid("m");
    h->set_version("2.0");
    EXPECT_EQ(WriteXml(vplex::nus::writeGetSystemUpdateRequestType, request),
              "<Version>2.0</Version><MessageId>m</MessageId><DeviceId>3</DeviceId><AccountId>acc</AccountId>"
              "<UserId>9</UserId><RunTimeTypeMask>256</RunTimeTypeMask><Group>g</Group>");

    // The pointer still refers to the header inside the request, so these calls extend the same
    // message. The new elements appear in the middle of the earlier output, for instance Language
    // before AccountId, and not at its end.
    h->set_language("en");
    h->set_virtualdevicetype(-2);
    h->set_countrycode("US");
    auto* t = request.add_titleversion();
    t->set_version(1);
    t->set_titleid("t");
    EXPECT_EQ(WriteXml(vplex::nus::writeGetSystemUpdateRequestType, request),
              "<Version>2.0</Version><MessageId>m</MessageId><DeviceId>3</DeviceId><CountryCode>US</CountryCode>"
              "<VirtualDeviceType>-2</VirtualDeviceType><Language>en</Language><AccountId>acc</AccountId>"
              "<UserId>9</UserId><TitleVersion><TitleId>t</TitleId><Version>1</Version></TitleVersion>"
              "<RunTimeTypeMask>256</RunTimeTypeMask><Group>g</Group>");
}

// The open and close maps must grow together; a new message type in the update schema changes both
// counts.
TEST(XmlBindingNusTest, RegistersFiveTypes) {
    vplex::nus::GetSystemUpdateResponseType reply;
    BareBindingParseState bare("x", &reply);
    vplex::nus::registerXmlHandlers(bare.impl());
    EXPECT_EQ(bare.impl()->openHandlers.size(), 5u);
    EXPECT_EQ(bare.impl()->closeHandlers.size(), 5u);
}

// ---------------------------------------------------------------------------------------
// Common types, and a package that imports them (the engine is the same for every
// package; enumerations appear only in the directory schema)

TEST(XmlBindingCommonTest, ContentRating) {
    // Names are case-sensitive, so RATING_SYSTEM is an unknown child and not a second
    // rating_system. In a repeated string field an element without content still adds an entry,
    // which keeps positions intact: the third element stays at index 2. The error on the last
    // child leaves the earlier fields filled.
    vplex::common::ContentRating rating;
    using State = ProtoXmlReplyParseState<vplex::common::ContentRating, vplex::common::registerXmlHandlers>;
    EXPECT_EQ(Parse<State>("<R><rating_system>s</rating_system><RATING_SYSTEM>x</RATING_SYSTEM>"
                           "<content_descriptors>a</content_descriptors><content_descriptors/>"
                           "<content_descriptors>c</content_descriptors><rating_value>v</rating_value>"
                           "<rating_value>w</rating_value></R>",
                           &rating, "R"),
              "Duplicate of non-repeated field rating_value");
    EXPECT_EQ(rating.rating_system(), "s");
    EXPECT_EQ(rating.rating_value(), "v");
    ASSERT_EQ(rating.content_descriptors_size(), 3);
    EXPECT_EQ(rating.content_descriptors(1), "");

    // The rule that a registered first type blocks the whole package holds here as well: the
    // hand-made entry stays alone and no close handler is added.
    BareBindingParseState bare("x", &rating);
    bare.impl()->openHandlers["vplex.common.ContentRating"] = RecordOpen;
    vplex::common::registerXmlHandlers(bare.impl());
    EXPECT_EQ(bare.impl()->openHandlers.size(), 1u);
    EXPECT_TRUE(bare.impl()->closeHandlers.empty());
}

// Gives the directory package a function of the form that ProtoXmlReplyParseState takes as its
// template argument. The file descriptor can be reached from any message of the schema; APIVersion
// serves just for that.
void RegisterDirectory(ProtoXmlParseStateImpl* state) {
    ProtoXml_RegisterFile(vplex::vsDirectory::APIVersion::descriptor()->file(), state);
}

// Registering the directory schema also brings in the types of the common package it imports,
// without a separate call. Enumerations travel as their value names, not as numbers.
TEST(XmlBindingCommonTest, ImportedPackagesAreRegisteredFirstAndEnumsReadByName) {
    vplex::vsDirectory::StorageAccess access;
    BareBindingParseState bare("x", &access);
    RegisterDirectory(bare.impl());
    EXPECT_EQ(bare.impl()->openHandlers.count("vplex.common.ContentRating"), 1u);
    EXPECT_EQ(bare.impl()->openHandlers.count("vplex.vsDirectory.StorageAccess"), 1u);

    using State = ProtoXmlReplyParseState<vplex::vsDirectory::StorageAccess, RegisterDirectory>;
    EXPECT_EQ(Parse<State>("<R><routeType>PROXY</routeType></R>", &access, "R"), "");
    EXPECT_EQ(access.routetype(), vplex::vsDirectory::PROXY);

    // Enum names are matched exactly, so the leading space makes PROXY unknown. The error gives
    // the enum's full type name and the raw text, and the field reads as INVALID_ROUTE.
    vplex::vsDirectory::StorageAccess bad;
    EXPECT_EQ(Parse<State>("<R><routeType> PROXY</routeType></R>", &bad, "R"),
              "Invalid vplex.vsDirectory.RouteType:  PROXY");
    EXPECT_EQ(bad.routetype(), vplex::vsDirectory::INVALID_ROUTE);

    vplex::vsDirectory::StorageAccess write;
    write.set_routetype(vplex::vsDirectory::DIRECT_EXTERNAL);
    // The template argument is spelled out because ProtoXml_WriteMessage takes the base Message,
    // while the argument alone would deduce StorageAccess and the two would conflict. Position 0
    // means that the element opens the document; anything after it is left unchecked.
    EXPECT_EQ(WriteXml<google::protobuf::Message>(ProtoXml_WriteMessage, write)
                  .find("<routeType>DIRECT_EXTERNAL</routeType>"),
              0u);
}

}  // namespace
