// The directory package's XML binding: its registration, the reading of answers by the
// element rules, the enumeration texts, the request writers, and a write-then-read round
// trip of random requests. Documents are written by hand from the element rules.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fake_vs_directory_service.h"
#include "vplex_common_types_xml.h"
#include "vplex_vs_directory_service_types_xml.h"
#include "vplex_xml_test_support.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;
using namespace vplex::vsDirectory;
using xmltest::Feed;

// Reads `doc` into `message` with the parse state PS for the answer element `outer`, fed
// in pieces of `piece` bytes; returns the error text.
template <class PS, class M>
std::string Read(const std::string& doc, M* message, const char* outer, size_t piece = 0) {
    // The state is built around the caller's message and writes into it directly, so whatever was
    // read before an error is still there for the tests to inspect.
    PS state(outer, message);
    // The count must equal the document size even for documents whose values are rejected, because
    // the tests that expect an error text come through here too. A bad value shows up in the
    // state, not as a short read.
    EXPECT_EQ(Feed(state.getReader(), doc, piece), doc.size());
    // Holding the flag and the text to the same answer lets callers compare only the returned
    // string, with "" standing for a reading without errors.
    EXPECT_EQ(state.hasErrors(), !state.errorDetail().empty());
    return state.errorDetail();
}

// Callers pass only the children of the answer element. The fake service puts its usual body
// around them, so these tests read the same framing that the fake produces.
std::string ReadCloudInfo(const std::string& content, GetCloudInfoOutput* out, size_t piece = 0) {
    return Read<ParseStateGetCloudInfoOutput>(
        fake::FakeVsDirectoryService::OutputBody("GetCloudInfo", content), out, "GetCloudInfoOutput", piece);
}

// What `write` puts inside the request element (the writer holds nothing else).
template <class M>
std::string Write(void (*write)(VPLXmlWriter*, const M&), const M& message) {
    // The vector of 32-bit words gives the writer aligned storage. The division rounds down, so
    // one more word is added to keep the buffer from falling below the maximum capacity: for a
    // capacity of 10 bytes, 10 / 4 + 1 = 3 words, or 12 bytes.
    std::vector<uint32_t> buffer(VPLXMLWRITER_MAX_CAPACITY / sizeof(uint32_t) + 1);
    auto* writer = reinterpret_cast<VPLXmlWriter*>(buffer.data());
    VPLXmlWriter_Init(writer, buffer.size() * sizeof(uint32_t));
    write(writer, message);
    const char* text = VPLXmlWriter_GetString(writer, nullptr);
    // A null result must not reach the std::string constructor, so it becomes a marker text that
    // fails the caller's comparison visibly. The conversion to std::string also copies the text
    // out before the buffer is destroyed.
    return text != nullptr ? text : "<overflow>";
}

::testing::AssertionResult SameDirectoryMessage(const Message& expected, const Message& actual) {
    // Equals tells an unset field from one set to its default, so a lost or invented presence bit
    // counts as a difference and not just a changed value.
    if (MessageDifferencer::Equals(expected, actual)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected:\n"
                                         << expected.DebugString() << "actual:\n"
                                         << actual.DebugString();
}

// Makes impl() callable from the tests, so they can run the registration by hand and look into the
// handler tables. Nothing is registered on construction, which is what lets the first test compare
// table sizes with schema counts.
class BareParseState : public ProtoXmlParseState {
public:
    using ProtoXmlParseState::impl;
    using ProtoXmlParseState::ProtoXmlParseState;
};

// ---------------------------------------------------------------------------------------
// Registration

TEST(VsDirectoryXmlReadTest, RegistersEveryTypeOfTheSchemaAndTheCommonTypesOnce) {
    GetCloudInfoOutput out;
    BareParseState state("GetCloudInfoOutput", &out);
    registerXmlHandlers(state.impl());
    const google::protobuf::FileDescriptor* file = APIVersion::descriptor()->file();
    // The common types are found as the first import of the directory schema. Putting another
    // import ahead of it would make this test count the wrong file.
    const google::protobuf::FileDescriptor* common = file->dependency(0);
    // The names come from the descriptors, so a message added to either schema without handlers
    // fails here with its name. Only top-level messages are walked.
    for (const auto* f : {file, common}) {
        for (int i = 0; i < f->message_type_count(); ++i) {
            const std::string& name = f->message_type(i)->full_name();
            EXPECT_EQ(state.impl()->openHandlers.count(name), 1u) << name;
            EXPECT_EQ(state.impl()->closeHandlers.count(name), 1u) << name;
        }
    }
    // The loop above proves that no expected type is missing. Comparing the sizes with the sum of
    // both files proves the other direction, that nothing else was registered.
    const size_t total = static_cast<size_t>(file->message_type_count() + common->message_type_count());
    EXPECT_EQ(state.impl()->openHandlers.size(), total);
    EXPECT_EQ(state.impl()->closeHandlers.size(), total);
    EXPECT_GT(state.impl()->openHandlers.count("vplex.vsDirectory.UserStorageAddress"), 0u);
    EXPECT_GT(state.impl()->openHandlers.count("vplex.common.ContentRating"), 0u);

    // A second run, with the marker type present, changes nothing: not even a handler
    // that someone put in its place.
    ProtoXmlHandler marker = state.impl()->openHandlers["vplex.vsDirectory.APIVersion"];
    // Removing this entry is the probe for the second run: a registration that started over would
    // put the handler back, and the count below would be 1 instead of 0.
    state.impl()->closeHandlers.erase("vplex.vsDirectory.Error");
    registerXmlHandlers(state.impl());
    EXPECT_EQ(state.impl()->openHandlers["vplex.vsDirectory.APIVersion"], marker);
    EXPECT_EQ(state.impl()->closeHandlers.count("vplex.vsDirectory.Error"), 0u);
}

TEST(VsDirectoryXmlReadTest, CommonTypesRegisteredBeforeAreKept) {
    GetCloudInfoOutput out;
    BareParseState state("GetCloudInfoOutput", &out);
    // With the common types already in the tables, the directory registration must still add its
    // own. Their presence alone may not be taken as a sign that the whole job is done.
    vplex::common::registerXmlHandlers(state.impl());
    const size_t common = state.impl()->openHandlers.size();
    registerXmlHandlers(state.impl());
    // The size grows by exactly the number of directory messages, so the common types neither stop
    // the registration nor add entries a second time.
    EXPECT_EQ(state.impl()->openHandlers.size(), common + static_cast<size_t>(APIVersion::descriptor()->file()->message_type_count()));
}

// ---------------------------------------------------------------------------------------
// Reading answers

TEST(VsDirectoryXmlReadTest, CloudInfoFixtureFillsEveryLevel) {
    const std::string content = fake::FakeVsDirectoryService::FixtureOutput("GetCloudInfo");
    GetCloudInfoOutput whole;
    // ASSERT is used for the error text and the sizes because the indexed accesses that follow
    // would run past the end of a repeated field if the reading had stopped early.
    ASSERT_EQ(ReadCloudInfo(content, &whole), "");
    // Proto2 required fields are checked at all levels here, so a nested message left without one
    // of them fails with the path of the missing field.
    ASSERT_TRUE(whole.IsInitialized()) << whole.InitializationErrorString();
    ASSERT_EQ(whole.devices_size(), 2);
    EXPECT_EQ(whole.devices(0).devicename(), "Kim's phone");
    EXPECT_EQ(whole.devices(1).deviceid(), UINT64_MAX - 1);
    ASSERT_EQ(whole.datasets_size(), 2);
    EXPECT_EQ(whole.datasets(0).datasetname(), "Photos & Videos");
    EXPECT_EQ(whole.datasets(0).datasettype(), VISTEL_FI);
    EXPECT_EQ(whole.datasets(1).datasettype(), USER_CONTENT_METADATA);
    EXPECT_EQ(whole.subscriptions(0).maxsize(), UINT64_MAX);
    ASSERT_EQ(whole.storageassignments_size(), 1);
    const UserStorage& storage = whole.storageassignments(0);
    // The explicit length is needed because the literal begins with a zero byte; without it the
    // expected string would be empty. The ticket is compared as raw bytes, after base64 decoding.
    EXPECT_EQ(storage.accessticket(), std::string("\0\1\2\3", 4));
    ASSERT_EQ(storage.storageaccess_size(), 2);
    ASSERT_EQ(storage.storageaccess(0).ports_size(), 2);
    EXPECT_EQ(storage.storageaccess(0).ports(0).porttype(), PORT_VISTEL);
    EXPECT_EQ(storage.storageaccess(0).ports(1).port(), 80);
    EXPECT_EQ(storage.storageaccess(1).routetype(), PROXY);
    EXPECT_EQ(storage.storageaccess(1).ports_size(), 0);
    EXPECT_TRUE(storage.featuremediaserverenabled());

    // Fed one byte at a time, the same message.
    GetCloudInfoOutput bytewise;
    // Pieces of one byte cut tags, entities and values in the middle, so this passes only if
    // partial text is carried over from one call to the next.
    ASSERT_EQ(ReadCloudInfo(content, &bytewise, 1), "");
    EXPECT_TRUE(SameDirectoryMessage(whole, bytewise));
}

TEST(VsDirectoryXmlReadTest, AnswerElementAtAnyDepthAndOnlyTheFirst) {
    // The first answer element sits below a, c and d, with a decoy "datasets" before it. Had the
    // second one been read too, it would have added a device and tried to set error again, which
    // is a duplicate error. The empty error text, code 0 and zero devices rule that out.
    const std::string doc =
        "<?xml version='1.0'?><a><b><datasets><datasetId>5</datasetId></datasets></b><c><d><GetCloudInfoOutput>"
        "<error><errorCode>0</errorCode></error></GetCloudInfoOutput></d></c>"
        "<GetCloudInfoOutput><error><errorCode>7</errorCode></error><devices/></GetCloudInfoOutput></a>";
    GetCloudInfoOutput out;
    EXPECT_EQ(Read<ParseStateGetCloudInfoOutput>(doc, &out, "GetCloudInfoOutput"), "");
    EXPECT_EQ(out.error().errorcode(), 0);
    EXPECT_EQ(out.datasets_size(), 0);
    EXPECT_EQ(out.devices_size(), 0);

    // Inside the answer, an element of the answer's own name is just an unknown one.
    GetCloudInfoOutput nested;
    // The inner element is skipped with its contents. If its error had been applied, the 5 would
    // have been stored and the second error element refused as a duplicate; instead 6 arrives with
    // no complaint.
    EXPECT_EQ(ReadCloudInfo("<GetCloudInfoOutput><error><errorCode>5</errorCode></error></GetCloudInfoOutput>"
                            "<error><errorCode>6</errorCode></error>",
                            &nested),
              "");
    EXPECT_EQ(nested.error().errorcode(), 6);
}

TEST(VsDirectoryXmlReadTest, MissingOrPrefixedAnswerElementFillsNothing) {
    // The first document answers another operation. The second has the right local name behind a
    // prefix, and since names are compared with the prefix included, it does not match either.
    const std::string docs[] = {
        "<S:Envelope><S:Body><LinkDeviceOutput><error><errorCode>0</errorCode></error></LinkDeviceOutput>"
        "</S:Body></S:Envelope>",
        "<S:Envelope><S:Body><ns2:GetCloudInfoOutput><error><errorCode>0</errorCode></error></ns2:GetCloudInfoOutput>"
        "</S:Body></S:Envelope>",
    };
    for (const std::string& doc : docs) {
        GetCloudInfoOutput out;
        // A document without the expected answer element is not a reading error. A caller learns
        // of it only from the message, whose required fields are still unset, so an empty error
        // text alone does not mean that an answer was found.
        EXPECT_EQ(Read<ParseStateGetCloudInfoOutput>(doc, &out, "GetCloudInfoOutput"), "");
        EXPECT_FALSE(out.has_error());
        EXPECT_FALSE(out.IsInitialized());
    }
}

TEST(VsDirectoryXmlReadTest, ValueTexts) {
    struct Case {
        const char* name;
        std::string dataset;  // children of one "datasets" element
        std::string error;    // the error text, empty for none
        // The checks are lambdas without captures, which convert to plain function pointers. A
        // null check means that only the error text and the number of datasets matter for that
        // row.
        void (*check)(const DatasetDetail&);
    };
    // Error texts quote the value exactly as it was read, blanks included, which is why some
    // expected strings end in a blank or hold two in a row.
    const Case cases[] = {
        {"self-closing string is present and empty", "<datasetName/>", "",
         [](const DatasetDetail& d) {
             EXPECT_TRUE(d.has_datasetname());
             EXPECT_EQ(d.datasetname(), "");
         }},
        {"self-closing 64-bit number", "<datasetId/>", "Invalid int64 value: ", nullptr},
        {"string kept untrimmed", "<datasetName>  two\nlines </datasetName>", "",
         [](const DatasetDetail& d) { EXPECT_EQ(d.datasetname(), "  two\nlines "); }},
        {"entities and character references arrive decoded",
         "<datasetName>&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos; &#65;&#x42;</datasetName>", "",
         [](const DatasetDetail& d) { EXPECT_EQ(d.datasetname(), "<a> & \"b\" 'c' AB"); }},
        {"number with leading blanks and trailing text", "<datasetId>  42abc</datasetId><storageClusterPort>\t-7 "
                                                          "</storageClusterPort>",
         "",
         [](const DatasetDetail& d) {
             // Numbers are read as far as they go: blanks in front are passed over and the rest is
             // dropped, so "  42abc" gives 42 and a tab, "-7" and a blank give -7. Only a text
             // with no digits at the start of its number, such as "x1", is an error.
             EXPECT_EQ(d.datasetid(), 42u);
             EXPECT_EQ(d.storageclusterport(), -7);
         }},
        {"minus one is all bits", "<datasetId>-1</datasetId><sizeOnDisk>-9223372036854775808</sizeOnDisk>", "",
         [](const DatasetDetail& d) {
             // The 64-bit texts are signed while the fields are unsigned, and the bits are kept:
             // -1 becomes 2^64 - 1 and -9223372036854775808 becomes 2^63.
             EXPECT_EQ(d.datasetid(), UINT64_MAX);
             EXPECT_EQ(d.sizeondisk(), 1ull << 63);
         }},
        {"text that is no number", "<datasetId>x1</datasetId>", "Invalid int64 value: x1", nullptr},
        {"32-bit text that is no number", "<storageClusterPort>port</storageClusterPort>",
         "Invalid int32 value: port", nullptr},
        {"bool true", "<suspendedFlag>true</suspendedFlag>", "",
         [](const DatasetDetail& d) { EXPECT_TRUE(d.suspendedflag()); }},
        {"bool capital", "<suspendedFlag>True</suspendedFlag>", "Invalid boolean value: True", nullptr},
        {"bool digit", "<suspendedFlag>1</suspendedFlag>", "Invalid boolean value: 1", nullptr},
        {"bool blank", "<suspendedFlag> false</suspendedFlag>", "Invalid boolean value:  false", nullptr},
        {"enumeration by name", "<datasetType>VIRT_DRIVE</datasetType>", "",
         [](const DatasetDetail& d) { EXPECT_EQ(d.datasettype(), VIRT_DRIVE); }},
        {"enumeration with blanks", "<datasetType>MEDIA </datasetType>",
         "Invalid vplex.vsDirectory.DatasetType: MEDIA ", nullptr},
        {"enumeration unknown falls back to the first value", "<datasetType>PHOTOS</datasetType>",
         "Invalid vplex.vsDirectory.DatasetType: PHOTOS",
         [](const DatasetDetail& d) {
             // The fallback value is really stored, so the field counts as present although an
             // error was recorded. Code that ignores the error would take this dataset for one of
             // type USER.
             EXPECT_TRUE(d.has_datasettype());
             EXPECT_EQ(d.datasettype(), USER);
         }},
        {"enumeration lower case", "<datasetType>media</datasetType>", "Invalid vplex.vsDirectory.DatasetType: media",
         nullptr},
        {"duplicate scalar keeps the first value", "<datasetName>a</datasetName><datasetName>b</datasetName>",
         "Duplicate of non-repeated field datasetName",
         [](const DatasetDetail& d) { EXPECT_EQ(d.datasetname(), "a"); }},
        {"unknown elements and what they hold are skipped",
         "<future><datasetId>9</datasetId></future><datasetId>3</datasetId><DatasetId>4</DatasetId>"
         "<x:datasetName>p</x:datasetName>",
         "",
         [](const DatasetDetail& d) {
             // Only the plain datasetId counts. The 9 lies inside an unknown element, "DatasetId"
             // differs in case and "x:datasetName" carries a prefix, so none of them sets a field
             // or raises a duplicate error.
             EXPECT_EQ(d.datasetid(), 3u);
             EXPECT_FALSE(d.has_datasetname());
         }},
        {"scalar with children keeps only the text after its last child",
         "<datasetName>a<datasetId>9</datasetId>b</datasetName>", "",
         [](const DatasetDetail& d) {
             // A child element discards the text collected so far: "a" is lost when datasetId
             // comes, and "b" is what remains at the closing tag. The child itself is not applied
             // to the dataset, because it lies inside a scalar.
             EXPECT_EQ(d.datasetname(), "b");
             EXPECT_FALSE(d.has_datasetid());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GetCloudInfoOutput out;
        EXPECT_EQ(ReadCloudInfo("<error><errorCode>0</errorCode></error><datasets>" + c.dataset + "</datasets>", &out),
                  c.error);
        // This holds for the failing rows too: the dataset is appended when its element opens,
        // before its children are read, so a bad value leaves a partly filled entry behind.
        ASSERT_EQ(out.datasets_size(), 1);
        if (c.check != nullptr) c.check(out.datasets(0));
    }
}

TEST(VsDirectoryXmlReadTest, FirstErrorEndsTheReading) {
    // The second error element is refused, and from there on nothing is stored: code 4 does not
    // overwrite 3, and the device that follows, though well formed, is not added. What was read
    // earlier stays.
    GetCloudInfoOutput out;
    EXPECT_EQ(ReadCloudInfo("<error><errorCode>3</errorCode><errorDetail>first</errorDetail></error>"
                            "<error><errorCode>4</errorCode></error><devices><deviceId>1</deviceId></devices>",
                            &out),
              "Duplicate of non-repeated field error");
    EXPECT_EQ(out.error().errorcode(), 3);
    EXPECT_EQ(out.error().errordetail(), "first");
    EXPECT_EQ(out.devices_size(), 0);

    // The same rule inside nested messages: the bad routeType ends the reading, so its sibling
    // protocol stays unset even though both belong to the same storageAccess.
    GetCloudInfoOutput enumFirst;
    EXPECT_EQ(ReadCloudInfo("<storageAssignments><storageAccess><routeType>SIDEWAYS</routeType>"
                            "<protocol>NONE</protocol></storageAccess></storageAssignments>",
                            &enumFirst),
              "Invalid vplex.vsDirectory.RouteType: SIDEWAYS");
    EXPECT_FALSE(enumFirst.storageassignments(0).storageaccess(0).has_protocol());
}

TEST(VsDirectoryXmlReadTest, RepeatedElementsAppendInDocumentOrder) {
    GetCloudInfoOutput out;
    EXPECT_EQ(ReadCloudInfo("<devices><deviceId>3</deviceId></devices><datasets><datasetId>1</datasetId></datasets>"
                            "<devices><deviceId>1</deviceId></devices><devices><deviceId>2</deviceId></devices>",
                            &out),
              "");
    // The devices are split by a dataset and their ids are not ascending, so 3, 1, 2 shows that
    // entries are neither sorted nor required to stand next to each other.
    ASSERT_EQ(out.devices_size(), 3);
    EXPECT_EQ(out.devices(0).deviceid(), 3u);
    EXPECT_EQ(out.devices(1).deviceid(), 1u);
    EXPECT_EQ(out.devices(2).deviceid(), 2u);

    // Repeated scalars too (the input side of the schema).
    using ReadDelete = ProtoXmlReplyParseState<DeleteSubscriptionsInput, registerXmlHandlers>;
    DeleteSubscriptionsInput in;
    // The outer name is just a constructor argument, so a made-up element "R" serves to read a
    // request type. The empty pair of datasetNames tags must add an empty entry rather than none.
    EXPECT_EQ(Read<ReadDelete>("<R><datasetIds>5</datasetIds><datasetNames>a</datasetNames><datasetIds>-1</datasetIds>"
                               "<datasetNames></datasetNames></R>",
                               &in, "R"),
              "");
    ASSERT_EQ(in.datasetids_size(), 2);
    EXPECT_EQ(in.datasetids(1), UINT64_MAX);
    ASSERT_EQ(in.datasetnames_size(), 2);
    EXPECT_EQ(in.datasetnames(1), "");
}

TEST(VsDirectoryXmlReadTest, DuplicateCheckLooksAtTheMessageHandedIn) {
    GetCloudInfoOutput out;
    // The duplicate check asks the message whether the field is set and keeps no record of its own
    // about the document. Reusing a message without clearing it therefore makes the first matching
    // element fail, and the old value stays.
    out.mutable_error()->set_errorcode(1);
    EXPECT_EQ(ReadCloudInfo("<error><errorCode>0</errorCode></error>", &out), "Duplicate of non-repeated field error");
    EXPECT_EQ(out.error().errorcode(), 1);

    // The same check applies to a scalar directly below the answer element, not only to a nested
    // message.
    AddDataSetOutput added;
    added.set_datasetid(1);
    EXPECT_EQ(Read<ParseStateAddDataSetOutput>("<AddDataSetOutput><datasetId>2</datasetId></AddDataSetOutput>", &added,
                                               "AddDataSetOutput"),
              "Duplicate of non-repeated field datasetId");
}

TEST(VsDirectoryXmlReadTest, SnakeCaseAndStorageAddressAnswers) {
    using ReadAddress = ProtoXmlReplyParseState<UserStorageAddress, registerXmlHandlers>;
    UserStorageAddress address;
    // Element names follow the field names of the schema literally, so direct_address is filled
    // and directAddress is skipped as unknown. The line feed inside the ticket is ignored in
    // decoding: "c2Vj" gives "sec" and "cmV0" gives "ret".
    EXPECT_EQ(Read<ReadAddress>("<A><direct_address>h</direct_address><directAddress>x</directAddress>"
                                "<access_ticket>c2Vj\ncmV0</access_ticket><proxy_port>8</proxy_port></A>",
                                &address, "A"),
              "");
    EXPECT_EQ(address.direct_address(), "h");
    EXPECT_EQ(address.access_ticket(), "secret");
    EXPECT_EQ(address.proxy_port(), 8);

    GetUserStorageAddressOutput out;
    EXPECT_EQ(Read<ParseStateGetUserStorageAddressOutput>(
                  fake::FakeVsDirectoryService::OutputBody(
                      "GetUserStorageAddress", fake::FakeVsDirectoryService::FixtureOutput("GetUserStorageAddress")),
                  &out, "GetUserStorageAddressOutput"),
              "");
    EXPECT_EQ(out.accesshandle(), 1ull << 63);
    EXPECT_EQ(out.accessticket(), "secret");
    EXPECT_EQ(out.directsecureport(), 17443);
}

// ---------------------------------------------------------------------------------------
// Enumeration texts

TEST(VsDirectoryXmlTextTest, EnumerationReadersTakeExactNames) {
    // The five readers return five different enumeration types. Wrapping each in a lambda that
    // casts to int lets one table and one loop cover them all.
    struct Case {
        int (*parse)(const std::string&, ProtoXmlParseStateImpl*);
        const EnumDescriptor* type;
        int fallback;
    };
    const Case cases[] = {
        {[](const std::string& t, ProtoXmlParseStateImpl* s) { return static_cast<int>(parseDatasetType(t, s)); },
         DatasetType_descriptor(), USER},
        {[](const std::string& t, ProtoXmlParseStateImpl* s) { return static_cast<int>(parseRouteType(t, s)); },
         RouteType_descriptor(), INVALID_ROUTE},
        {[](const std::string& t, ProtoXmlParseStateImpl* s) { return static_cast<int>(parseProtocolType(t, s)); },
         ProtocolType_descriptor(), INVALID_PROTOCOL},
        {[](const std::string& t, ProtoXmlParseStateImpl* s) { return static_cast<int>(parsePortType(t, s)); },
         PortType_descriptor(), INVALID_PORT},
        {[](const std::string& t, ProtoXmlParseStateImpl* s) { return static_cast<int>(parseSubscriptionRole(t, s)); },
         SubscriptionRole_descriptor(), GENERAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type->full_name());
        // The names are taken from the descriptor, so a value added to the schema but not to its
        // reader fails here.
        for (int i = 0; i < c.type->value_count(); ++i) {
            // The state is made anew for each text, since an error recorded for one would
            // otherwise show up in the next check. The message may be null because reading an
            // enumeration text does not touch it.
            BareParseState state("x", nullptr);
            EXPECT_EQ(c.parse(c.type->value(i)->name(), state.impl()), c.type->value(i)->number());
            EXPECT_FALSE(state.hasErrors());
        }
        // The last text is a valid name with a blank in front, which must be refused: names are
        // matched whole and are not trimmed.
        for (const std::string& bad : std::vector<std::string>{"", "Unknown", " " + c.type->value(0)->name()}) {
            BareParseState state("x", nullptr);
            EXPECT_EQ(c.parse(bad, state.impl()), c.fallback);
            EXPECT_EQ(state.errorDetail(), "Invalid " + c.type->full_name() + ": " + bad);
        }
        EXPECT_EQ(c.parse("Unknown", nullptr), c.fallback) << "no state, no error to record";
    }
}

TEST(VsDirectoryXmlTextTest, EnumerationNamesForWriting) {
    // The position in the table is the enumeration number. Numbers 0 and 19 lie just outside the
    // range 1 to 18 and must give an empty string; EXPECT_STREQ would not accept a null pointer in
    // its place.
    const char* const datasetTypes[] = {
        "",          "USER",      "CAMERA",    "VISTEL_FI",     "CR_UP", "CR_DOWN",        "PIM",
        "CACHE",     "PIM_CONTACTS", "PIM_EVENTS", "PIM_NOTES", "PIM_TASKS", "PIM_FAVORITES", "MEDIA",
        "MEDIA_METADATA", "FS", "VIRT_DRIVE", "VISTEL_MEDIA", "USER_CONTENT_METADATA", ""};
    for (int n = 0; n <= 19; ++n) EXPECT_STREQ(formatDatasetType(n), datasetTypes[n]) << n;
    EXPECT_STREQ(formatDatasetType(-1), "");
    EXPECT_STREQ(formatDatasetType(INT32_MIN), "");

    // Unlike the dataset types, the roles start at 0 with GENERAL, so only the upper neighbour 7
    // and the negative number are out of range.
    const char* const roles[] = {"GENERAL", "PRODUCER", "CONSUMER", "VISTEL_SERVER",
                                 "VISTEL_CLIENT", "WRITER", "READER", ""};
    for (int n = 0; n <= 7; ++n) EXPECT_STREQ(formatSubscriptionRole(n), roles[n]) << n;
    EXPECT_STREQ(formatSubscriptionRole(-1), "");
}

// ---------------------------------------------------------------------------------------
// Writing requests

SessionInfo Session(uint64_t handle, const std::string& ticket) {
    // The ticket is given as raw bytes; the writer does the encoding, so "abc" here appears as
    // "YWJj" in the expected texts.
    SessionInfo session;
    session.set_sessionhandle(handle);
    session.set_serviceticket(ticket);
    return session;
}

TEST(VsDirectoryXmlWriteTest, UnlinkDeviceWritesExactlyItsFields) {
    UnlinkDeviceInput in;
    *in.mutable_session() = Session(99, "abc");
    in.set_userid(2);
    in.set_deviceid(3);
    EXPECT_EQ(Write(writeUnlinkDeviceInput, in),
              "<session><sessionHandle>99</sessionHandle><serviceTicket>YWJj</serviceTicket></session>"
              "<userId>2</userId><deviceId>3</deviceId>");
}

TEST(VsDirectoryXmlWriteTest, SixtyFourBitValuesInTheirSignedForm) {
    // The values lie on both sides of the sign change: 2^63 - 1 is the last one written as a
    // positive number, and 2^63 already turns into the smallest negative one. The reader takes
    // these texts back to the same bits.
    const struct {
        uint64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {UINT64_MAX, "-1"},
        {1ull << 63, "-9223372036854775808"},
        {(1ull << 63) - 1, "9223372036854775807"},
        {UINT64_MAX - 1, "-2"},
    };
    for (const auto& c : cases) {
        SetDeviceNameInput in;
        in.set_deviceid(c.value);
        EXPECT_EQ(Write(writeSetDeviceNameInput, in), std::string("<deviceId>") + c.text + "</deviceId>");
    }
}

TEST(VsDirectoryXmlWriteTest, SchemaOrderWhateverTheOrderOfSetting) {
    // The setters run almost in reverse, so output that followed the order of the calls would not
    // match. The empty ticket is set explicitly and therefore still gets its pair of tags.
    LinkDeviceInput in;
    in.set_buildinfo("b");
    in.set_modelnumber("m");
    in.set_version("v");
    in.set_protocolversion("4");
    in.set_osversion("o");
    in.set_hascamera(true);
    in.set_isnorvel(false);
    in.set_devicename("n");
    in.set_deviceid(3);
    in.set_userid(2);
    *in.mutable_session() = Session(1, "");
    EXPECT_EQ(Write(writeLinkDeviceInput, in),
              "<session><sessionHandle>1</sessionHandle><serviceTicket></serviceTicket></session>"
              "<userId>2</userId><deviceId>3</deviceId><deviceName>n</deviceName><isNorvel>false</isNorvel>"
              "<hasCamera>true</hasCamera><osVersion>o</osVersion><protocolVersion>4</protocolVersion>"
              "<version>v</version><modelNumber>m</modelNumber><buildInfo>b</buildInfo>");
}

// Names and ids are added alternately, but the output is grouped by field in schema order. Inside
// each group the order of adding is kept, giving ids 3, 1, 2.
TEST(VsDirectoryXmlWriteTest, RepeatedFieldsOneElementPerEntry) {
    DeleteSubscriptionsInput in;
    in.add_datasetnames("b");
    in.add_datasetids(3);
    in.add_datasetnames("a");
    in.add_datasetids(1);
    in.add_datasetids(2);
    in.set_version("1");
    EXPECT_EQ(Write(writeDeleteSubscriptionsInput, in),
              "<datasetNames>b</datasetNames><datasetNames>a</datasetNames><datasetIds>3</datasetIds>"
              "<datasetIds>1</datasetIds><datasetIds>2</datasetIds><version>1</version>");
    // A repeated field has no presence of its own, so with no entries it leaves no element at all,
    // not an empty one.
    DeleteSubscriptionsInput empty;
    empty.set_userid(4);
    EXPECT_EQ(Write(writeDeleteSubscriptionsInput, empty), "<userId>4</userId>");
}

TEST(VsDirectoryXmlWriteTest, PresenceDecidesAndEmptyValuesStillGetBothTags) {
    LinkDeviceInput absent;
    absent.set_userid(2);  // deviceClass, required, left out: no element and no complaint
    EXPECT_EQ(Write(writeLinkDeviceInput, absent), "<userId>2</userId>");

    LinkDeviceInput empty;
    empty.set_deviceclass("");
    empty.set_isnorvel(false);
    empty.mutable_session();  // present, with no field of its own
    EXPECT_EQ(Write(writeLinkDeviceInput, empty),
              "<session></session><deviceClass></deviceClass><isNorvel>false</isNorvel>");

    AddDatasetSubscriptionInput defaults;
    defaults.set_role(GENERAL);  // the schema's default, but present
    defaults.set_datasettype(USER);
    EXPECT_EQ(Write(writeAddDatasetSubscriptionInput, defaults),
              "<datasetType>USER</datasetType><role>GENERAL</role>");
}

TEST(VsDirectoryXmlWriteTest, TextIsEscapedAndEndsAtAZeroByte) {
    SetDeviceNameInput in;
    // The five markup characters become entities, while the line feed and the two bytes of the
    // UTF-8 character pass through unchanged.
    in.set_devicename("a&b<c>d\"e'f\nZ\xC3\xA9");
    EXPECT_EQ(Write(writeSetDeviceNameInput, in),
              "<deviceName>a&amp;b&lt;c&gt;d&quot;e&apos;f\nZ\xC3\xA9</deviceName>");
    // The length is given so that the zero byte and "cd" really enter the field. The writer treats
    // the value as a C string, so all that follows the zero byte is missing from the output.
    in.set_devicename(std::string("ab\0cd", 5));
    EXPECT_EQ(Write(writeSetDeviceNameInput, in), "<deviceName>ab</deviceName>");
}

TEST(VsDirectoryXmlWriteTest, TicketsInBase64WithLineFeeds) {
    const std::string a19 = "QUFB";  // three 'A' bytes
    std::string line;
    // Three bytes make four base64 characters, so 19 groups cover 57 bytes and fill a line of 76
    // characters.
    for (int i = 0; i < 19; ++i) line += a19;
    const struct {
        size_t bytes;
        std::string text;
    } cases[] = {
        {0, ""},
        {1, "QQ=="},
        {2, "QUE="},
        {57, line + "\n"},
        {58, line + "\nQQ=="},
        {114, line + "\n" + line + "\n"},
    };
    // A line feed follows each full line, even when nothing comes after it: 57 bytes end in one,
    // and 114 bytes give two lines with one each. For 58 bytes the single byte left over is
    // written as "QQ==" with no line feed behind it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        SessionInfo session;
        session.set_serviceticket(std::string(c.bytes, 'A'));
        EXPECT_EQ(Write(writeSessionInfo, session), "<serviceTicket>" + c.text + "</serviceTicket>");
    }
    // With the ticket unset there is no element, whereas the row of 0 bytes above, where it is set
    // but empty, gives a pair of tags.
    EXPECT_EQ(Write(writeSessionInfo, SessionInfo()), "");
}

TEST(VsDirectoryXmlWriteTest, WriterAppendsInsideTheOpenRequestElement) {
    std::vector<uint32_t> buffer(16384 / sizeof(uint32_t));
    auto* writer = reinterpret_cast<VPLXmlWriter*>(buffer.data());
    VPLXmlWriter_Init(writer, 16384);
    // The caller opens the request element and the type's writer adds only the children. This is
    // the split that Write relies on when it calls a writer with no element open.
    VPLXmlWriter_OpenTag(writer, "GetUserStorageAddressInput", 0);
    GetUserStorageAddressInput in;
    in.set_storageclusterid(7);
    in.set_version("2");
    writeGetUserStorageAddressInput(writer, in);
    // No call closes the request element, yet the text has its end tag: fetching the string
    // completes the elements that are still open.
    EXPECT_STREQ(VPLXmlWriter_GetString(writer, nullptr),
                 "<GetUserStorageAddressInput><storageClusterId>7</storageClusterId><version>2</version>"
                 "</GetUserStorageAddressInput>");
}

// ---------------------------------------------------------------------------------------
// Round trip: what the writers write, the readers read back equal.

class RandomFiller {
public:
    // A fixed seed repeats the same sequence of messages on the next run, so a failure can be
    // reproduced.
    explicit RandomFiller(uint32_t seed) : rng_(seed) {}

    // Walks the fields through reflection, so new fields of a request join the round trip without
    // a change here. Repeated fields get 0 to 3 entries and the others are set about seven times
    // in ten. Required fields may stay unset too, which the writers and readers must tolerate.
    void Fill(Message* message, int depth = 0) {
        const Descriptor* type = message->GetDescriptor();
        const Reflection* r = message->GetReflection();
        for (int i = 0; i < type->field_count(); ++i) {
            const FieldDescriptor* field = type->field(i);
            if (field->is_repeated()) {
                const int n = Pick(4);
                for (int k = 0; k < n; ++k) Add(message, r, field, depth);
            } else if (Pick(10) < 7) {
                Set(message, r, field, depth);
            }
        }
    }

private:
    // Gives 0 to n - 1. The argument must be above zero, since it is the divisor.
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

    uint64_t Number() {
        // Three quarters of the draws aim at awkward ranges: the top three values, written as -1
        // to -3; 2^63 - 1 to 2^63 + 1, where the signed text changes sign; and small numbers from
        // 0 to 999. The rest use all 64 bits.
        switch (Pick(4)) {
        case 0: return UINT64_MAX - static_cast<uint64_t>(Pick(3));
        case 1: return (1ull << 63) + static_cast<uint64_t>(Pick(3)) - 1;
        case 2: return static_cast<uint64_t>(Pick(1000));
        default: return (static_cast<uint64_t>(rng_()) << 32) | rng_();
        }
    }

    // Valid UTF-8 with the characters that need escaping, blanks and line breaks.
    std::string Text() {
        // Each piece is complete UTF-8, so no joining of them can break a character. "&amp;"
        // checks that text which already looks escaped is escaped again and decoded just once.
        // There is no zero byte, because the writer would cut the text there and the comparison
        // would fail.
        static const char* const pieces[] = {"a", "Z", "0", " ", "\n", "\t", "&", "<", ">", "\"", "'", ";",
                                             "&amp;", "\xC3\xA9", "\xE6\xBC\xA2", "\xF0\x9F\x93\xB7", "]]>", "=",
                                             "/", ":"};
        std::string s;
        const int n = Pick(12);
        for (int i = 0; i < n; ++i) s += pieces[Pick(sizeof(pieces) / sizeof(pieces[0]))];
        return s;
    }

    std::string Bytes() {
        // Lengths run from 0 to 119, which passes the base64 line ends at 57 and 114 bytes and
        // covers all padding cases. Zero bytes are allowed here, as the ticket is encoded before
        // it is written as text.
        std::string s(static_cast<size_t>(Pick(120)), '\0');
        for (char& c : s) c = static_cast<char>(rng_());
        return s;
    }

    void Set(Message* m, const Reflection* r, const FieldDescriptor* f, int depth) {
        switch (f->type()) {
        case FieldDescriptor::TYPE_FIXED64: r->SetUInt64(m, f, Number()); break;
        case FieldDescriptor::TYPE_STRING: r->SetString(m, f, Text()); break;
        case FieldDescriptor::TYPE_BYTES: r->SetString(m, f, Bytes()); break;
        case FieldDescriptor::TYPE_BOOL: r->SetBool(m, f, Pick(2) == 1); break;
        // The value is picked by its position in the descriptor, so it is always a declared one.
        // An undeclared number would have no name to write.
        case FieldDescriptor::TYPE_ENUM: r->SetEnum(m, f, f->enum_type()->value(Pick(f->enum_type()->value_count()))); break;
        case FieldDescriptor::TYPE_MESSAGE:
            // The limit keeps a schema with recursive messages from filling forever. At depth 3
            // MutableMessage is not called at all, so the field stays absent instead of becoming
            // an empty message.
            if (depth < 3) Fill(r->MutableMessage(m, f), depth + 1);
            break;
        // A field type without a case fails the test rather than being left out quietly, so the
        // round trip cannot lose coverage when the schema grows.
        default: ADD_FAILURE() << "a field type the requests do not have: " << f->full_name();
        }
    }

    // Handles fewer types than Set: repeated bytes, bool and enumeration fields land in the
    // default branch and fail the test until a case is added.
    void Add(Message* m, const Reflection* r, const FieldDescriptor* f, int depth) {
        switch (f->type()) {
        case FieldDescriptor::TYPE_FIXED64: r->AddUInt64(m, f, Number()); break;
        case FieldDescriptor::TYPE_STRING: r->AddString(m, f, Text()); break;
        case FieldDescriptor::TYPE_MESSAGE:
            if (depth < 3) Fill(r->AddMessage(m, f), depth + 1);
            break;
        default: ADD_FAILURE() << "a repeated field type the requests do not have: " << f->full_name();
        }
    }

    std::mt19937 rng_;
};

template <class Input>
void RoundTrip(void (*write)(VPLXmlWriter*, const Input&), uint32_t seed) {
    using ReadInput = ProtoXmlReplyParseState<Input, registerXmlHandlers>;
    // One filler serves all 60 rounds, so its generator runs on and the messages differ from round
    // to round.
    RandomFiller filler(seed);
    for (int i = 0; i < 60; ++i) {
        Input in;
        filler.Fill(&in);
        // The wrapping resembles a real request, with an envelope and a namespace attribute on the
        // outer element. The attribute must not keep "Request" from being recognised.
        const std::string doc = "<S:Envelope><S:Body><Request xmlns=\"urn:x\">" + Write(write, in) +
                                "</Request></S:Body></S:Envelope>";
        // The target has to be new in each round, because fields left over from the round before
        // would be reported as duplicates.
        Input back;
        // The piece size goes through 1 to 7 bytes as i grows, so the cuts fall at different
        // places in tags, entities and base64 text. A failed ASSERT leaves only this function, and
        // the caller goes on with the next request type.
        ASSERT_EQ(Read<ReadInput>(doc, &back, "Request", 1 + static_cast<size_t>(i) % 7), "") << doc;
        ASSERT_TRUE(SameDirectoryMessage(in, back)) << doc;
    }
}

TEST(VsDirectoryXmlWriteTest, WrittenRequestsReadBackEqual) {
    // Each writer gets its own seed, so the sequence for one request type does not depend on which
    // others run or in what order.
    RoundTrip(writeAddDataSetInput, 1);
    RoundTrip(writeAddDatasetSubscriptionInput, 2);
    RoundTrip(writeDeleteSubscriptionsInput, 3);
    RoundTrip(writeGetCloudInfoInput, 4);
    RoundTrip(writeLinkDeviceInput, 5);
    RoundTrip(writeUnlinkDeviceInput, 6);
    RoundTrip(writeSetDeviceNameInput, 7);
    RoundTrip(writeUpdateDeviceInfoInput, 8);
    RoundTrip(writeGetUserStorageAddressInput, 9);
}

}  // namespace
