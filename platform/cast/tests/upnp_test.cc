// The wire pieces of the renderer backend, as tables of hostile and ordinary inputs.
#include <gtest/gtest.h>

#include "cast/upnp.h"

using namespace cast_upnp;

namespace {

// The accepted reply spells its headers "location" and "St", so names must match whatever their
// case. The refused ones are an empty reply, a status other than 200, a NOTIFY instead of a
// response, a reply without LOCATION, and one with a 3000 character line.
TEST(UPnPSsdp, RepliesAreReadOrRefused) {
    auto ok = ParseSsdpReply("HTTP/1.1 200 OK\r\nlocation: http://10.0.0.2:49152/d.xml\r\nSt: " CAST_UPNP_MEDIA_RENDERER
                             "\r\nUSN: uuid:x::urn\r\n\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->location, "http://10.0.0.2:49152/d.xml");
    EXPECT_EQ(ok->st, CAST_UPNP_MEDIA_RENDERER);
    EXPECT_EQ(ok->usn, "uuid:x::urn");
    const std::string refused[] = {
        "",
        "HTTP/1.1 404 Not Found\r\nLOCATION: http://a/\r\n\r\n",
        "NOTIFY * HTTP/1.1\r\nLOCATION: http://a/\r\n\r\n",
        "HTTP/1.1 200 OK\r\nST: x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nLOCATION: http://a/\r\n" + std::string(3000, 'x') + "\r\n\r\n",
    };
    for (const auto& r : refused) EXPECT_FALSE(ParseSsdpReply(r)) << r.substr(0, 40);
    std::string search = BuildSearchRequest("239.255.255.250:1900", CAST_UPNP_MEDIA_RENDERER, 1);
    // rfind with position 0 can match only at the very start, so this is a prefix test: the
    // request line and HOST must come first and in this order.
    EXPECT_EQ(search.rfind("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n", 0), 0u);
    EXPECT_NE(search.find("MAN: \"ssdp:discover\"\r\n"), std::string::npos);
}

// The name and UDN come from the root device, not from the embedded "inner" one, while services
// are looked up through the embedded devices too. A service the description lacks gives an empty
// control URL.
TEST(UPnPDescription, RootDeviceAndServicesOfEmbeddedDevices) {
    auto d = ParseDescription(
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><URLBase>http://1.2.3.4:80/</URLBase>"
        "<device><deviceType>" CAST_UPNP_MEDIA_RENDERER "</deviceType><friendlyName>Living &amp; Room</friendlyName>"
        "<UDN>uuid:1</UDN><deviceList><device><friendlyName>inner</friendlyName><serviceList><service>"
        "<serviceType>" CAST_UPNP_AVTRANSPORT "</serviceType><controlURL>/avt</controlURL></service></serviceList>"
        "</device></deviceList></device></root>");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->friendlyName, "Living & Room");
    EXPECT_EQ(d->udn, "uuid:1");
    EXPECT_EQ(d->urlBase, "http://1.2.3.4:80/");
    EXPECT_EQ(d->controlURLOf(CAST_UPNP_AVTRANSPORT), "/avt");
    EXPECT_EQ(d->controlURLOf(CAST_UPNP_RENDERING_CONTROL), "");

    std::string deep = "<root><device>";
    // With root and device, 42 elements are open at the end and none is closed.
    for (int i = 0; i < 40; ++i) deep += "<a>";
    // The last entry is well formed; its padding alone is kMaxDescription bytes, so the tags take
    // it past the limit.
    const std::string refused[] = {
        "<root><notadevice/></root>",
        "<root><device><friendlyName>x</wrong></device></root>",
        deep,
        "<root><device>" + std::string(kMaxDescription, ' ') + "</device></root>",
    };
    for (const auto& r : refused) EXPECT_FALSE(ParseDescription(r)) << r.substr(0, 40);
}

// Elements are known by their local names: the samples use "s:" and "u:" prefixes or none at all,
// and are read alike.
TEST(UPnPSoap, NormalRepliesFaultsAndGarbage) {
    auto ok = ParseSoapReply(
        "<s:Envelope xmlns:s=\"x\"><s:Body><u:GetTransportInfoResponse xmlns:u=\"y\"><CurrentTransportState>PLAYING"
        "</CurrentTransportState></u:GetTransportInfoResponse></s:Body></s:Envelope>");
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->fault);
    EXPECT_EQ(ok->values["CurrentTransportState"], "PLAYING");
    auto fault = ParseSoapReply(
        "<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode><detail><UPnPError><errorCode>714</errorCode>"
        "<errorDescription>Illegal MIME-type</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
    ASSERT_TRUE(fault);
    EXPECT_TRUE(fault->fault);
    EXPECT_EQ(fault->errorCode, 714);
    EXPECT_EQ(fault->errorDescription, "Illegal MIME-type");
    auto badCode = ParseSoapReply("<Envelope><Body><Fault><errorCode>99999999999</errorCode></Fault></Body></Envelope>");
    ASSERT_TRUE(badCode);
    // 99999999999 does not fit a 32-bit int (at most 2147483647). The reply is still read, with 0
    // as its code instead of a wrapped number.
    EXPECT_EQ(badCode->errorCode, 0);
    // Well-formed markup is not enough: without an envelope it is no SOAP reply.
    EXPECT_FALSE(ParseSoapReply("<html>no</html>"));
    EXPECT_FALSE(ParseSoapReply(""));
}

TEST(UPnPUrls, ResolvedOnlyOnTheDevicesOwnOrigin) {
    // A reference without a leading slash replaces the last path segment, so "ctl/avt" against
    // "/desc/d.xml" gives "/desc/ctl/avt". Scheme, host and port must all match the base; a base
    // without a port counts as port 80, and the result keeps the reference's own spelling.
    struct Case {
        const char* base;
        const char* ref;
        const char* expected;  // null: refused
    } cases[] = {
        {"http://10.0.0.2:49152/desc/d.xml", "/ctl/avt", "http://10.0.0.2:49152/ctl/avt"},
        {"http://10.0.0.2:49152/desc/d.xml", "ctl/avt", "http://10.0.0.2:49152/desc/ctl/avt"},
        {"http://10.0.0.2/d.xml", "http://10.0.0.2:80/x", "http://10.0.0.2:80/x"},
        {"http://10.0.0.2:49152/d.xml", "http://10.0.0.9:49152/x", nullptr},
        {"http://10.0.0.2:49152/d.xml", "//evil.example/x", nullptr},
        {"http://10.0.0.2:49152/d.xml", "https://10.0.0.2:49152/x", nullptr},
        {"http://10.0.0.2:49152/d.xml", "file:///etc/passwd", nullptr},
        {"http://10.0.0.2:49152/d.xml", "/a b", nullptr},
        {"http://user@10.0.0.2/d.xml", "/x", nullptr},
        {"ftp://10.0.0.2/d.xml", "/x", nullptr},
        {"http://10.0.0.2:99999/d.xml", "/x", nullptr},
    };
    for (const Case& c : cases) {
        auto r = ResolveSameOrigin(c.base, c.ref);
        if (c.expected) EXPECT_EQ(r.value_or("<none>"), c.expected) << c.ref;
        else EXPECT_FALSE(r) << c.ref;
    }
    EXPECT_EQ(HostOf("http://127.0.0.1:5/x"), "127.0.0.1");
}

TEST(UPnPTimes, ParsedAndFormatted) {
    EXPECT_EQ(ParseTime("0:01:15").value_or(-1), 75);
    // Equality on doubles is exact here, as .5 and .25 have exact binary forms.
    EXPECT_EQ(ParseTime("1:00:00.500").value_or(-1), 3600.5);
    EXPECT_FALSE(ParseTime("NOT_IMPLEMENTED"));
    EXPECT_FALSE(ParseTime("1:61:00"));
    EXPECT_FALSE(ParseTime("12"));
    EXPECT_FALSE(ParseTime("0:00:01x"));
    // A renderer's time is digits and separators only, each number by its own value.
    for (const char* odd : {"4294967297:00:00", "-1:00:00", "+1:00:00", " 1:00:00.5x", "0: 1:15", "0:01:1e1",
                            "0:01:0x1p3", "0:01:+5", "0:01:", ":01:15", "0:01:15.", "0:01:.5"})
        EXPECT_FALSE(ParseTime(odd)) << odd;
    // Minutes and seconds stop at 59 but hours do not: 360000000 + 3540 + 59.25 = 360003599.25 s.
    EXPECT_EQ(ParseTime("100000:59:59.25").value_or(-1), 100000 * 3600.0 + 59 * 60 + 59.25);
    // Spaces around the whole time and single digits are allowed: 60 + 5 = 65.
    EXPECT_EQ(ParseTime(" 0:1:5 ").value_or(-1), 65);
    // Fractions are cut, not rounded, and a negative time becomes zero.
    EXPECT_EQ(FormatTime(75.9), "0:01:15");
    EXPECT_EQ(FormatTime(-3), "0:00:00");
    EXPECT_EQ(FormatTime(3725), "1:02:05");
}

// Escaping happens twice: once for values inside the DIDL, and once more when the whole DIDL
// travels as text in a SOAP argument. The title's "&" is "&amp;" in the DIDL and "&amp;amp;" in
// the request, so one unescape on the renderer's side gives back valid DIDL.
TEST(UPnPBuild, SoapAndDidlAreEscaped) {
    std::string didl = BuildDidlLite("A <b> & \"c\"", "http://h/x.jpg?a=1&b=2", "image/jpeg", "object.item.imageItem.photo", "");
    EXPECT_NE(didl.find("<dc:title>A &lt;b&gt; &amp; &quot;c&quot;</dc:title>"), std::string::npos);
    EXPECT_NE(didl.find("protocolInfo=\"http-get:*:image/jpeg:*\""), std::string::npos);
    EXPECT_EQ(didl.find("albumArtURI"), std::string::npos);
    std::string soap = BuildSoapRequest(CAST_UPNP_AVTRANSPORT, "SetAVTransportURI", {{"CurrentURIMetaData", didl}});
    EXPECT_NE(soap.find("<u:SetAVTransportURI xmlns:u=\"" CAST_UPNP_AVTRANSPORT "\">"), std::string::npos);
    EXPECT_NE(soap.find("&lt;DIDL-Lite"), std::string::npos);
    EXPECT_EQ(soap.find("<DIDL-Lite"), std::string::npos);
}

}  // namespace
