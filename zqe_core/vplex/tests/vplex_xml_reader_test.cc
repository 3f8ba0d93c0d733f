// The streaming XML reader: events, escapes, markup it skips, limits, and independence
// from how the document is split into pieces.
#include "vplex_xml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vplex_xml_test_support.h"

namespace {

using xmltest::Feed;

// Records the reader's callbacks as lines: "text <t>", "open <tag> [name=value]...",
// "close <tag>".
class Recorder {
public:
    // The reader gets pointers to buffer_ and to this object, so a Recorder has to stay where it
    // was built: a copy's reader would still report to, and work in, the original. The constructor
    // body runs after all members exist, so buffer_ is ready although it is declared last.
    explicit Recorder(size_t bufferSize = 512) : buffer_(bufferSize) {
        VPLXmlReader_Init(&reader, buffer_.data(), buffer_.size(), OnOpen, OnClose, OnText, this);
    }

    // The events with each run of text pieces joined into one text event.
    std::vector<std::string> Merged() const {
        // Raw events may cut one text into several pieces, so "text 1", "text 2" becomes "text
        // 12". Empty text events stay in the result as "text " unless another text event is next
        // to them.
        std::vector<std::string> out;
        bool lastText = false;
        for (const std::string& e : events) {
            bool isText = e.rfind("text ", 0) == 0;
            // lastText starts false, so back() is not reached while the result is empty. Five is
            // the length of the "text " prefix.
            if (isText && lastText)
                out.back() += e.substr(5);
            else
                out.push_back(e);
            lastText = isText;
        }
        return out;
    }
    // Every non-empty text piece.
    std::vector<std::string> TextPieces() const {
        std::vector<std::string> out;
        // A size above 5 means something follows the prefix, so callers may index the first byte
        // of a returned piece.
        for (const std::string& e : events)
            if (e.rfind("text ", 0) == 0 && e.size() > 5) out.push_back(e.substr(5));
        return out;
    }

    // Public so that tests can feed it directly and overwrite its state.
    VPLXmlReader reader;
    std::vector<std::string> events;

private:
    static void OnOpen(const char* tag, const char** names, const char** values, void* ctx) {
        std::string e = std::string("open ") + tag;
        // The two arrays run in parallel, and a null entry in names marks the end.
        for (int i = 0; names[i] != nullptr; ++i) e += std::string(" [") + names[i] + "=" + values[i] + "]";
        static_cast<Recorder*>(ctx)->events.push_back(e);
    }
    static void OnClose(const char* tag, void* ctx) {
        static_cast<Recorder*>(ctx)->events.push_back(std::string("close ") + tag);
    }
    static void OnText(const char* text, void* ctx) {
        static_cast<Recorder*>(ctx)->events.push_back(std::string("text ") + text);
    }

    std::vector<char> buffer_;
};

using Events = std::vector<std::string>;

TEST(XmlReaderTest, ReportsTagsAttributesAndDecodedText) {
    Recorder r;
    std::string doc = "<a x=\"1\" y='2'>t&amp;u</a>";
    EXPECT_EQ(Feed(&r.reader, doc), doc.size());
    // The text callback comes before a tag even when no text stands there, hence the leading "text
    // ". Later expectations rely on this too.
    EXPECT_EQ(r.events, (Events{"text ", "open a [x=1] [y=2]", "text t&u", "close a"}));
}

TEST(XmlReaderTest, EmptyElementTagsOpenAndClose) {
    for (std::string doc : {"<a/>", "<a />", "<a k=\"v\"/>"}) {
        Recorder r;
        EXPECT_EQ(Feed(&r.reader, doc), doc.size()) << doc;
        // The three events are the empty text, the open and the close; no text event comes between
        // the last two. Asserting the count first keeps the index below in range.
        ASSERT_EQ(r.events.size(), 3u) << doc;
        EXPECT_EQ(r.events[2], "close a") << doc;
    }
}

TEST(XmlReaderTest, PrefixesAndCloseTagWhitespaceAreKeptAsWritten) {
    Recorder r;
    Feed(&r.reader, "<S:Body><ns2:X>1</ns2:X ></S:Body>");
    // The space in "</ns2:X >" does not reach the reported name, while the prefixes do.
    EXPECT_EQ(r.Merged(), (Events{"text ", "open S:Body", "text ", "open ns2:X", "text 1", "close ns2:X", "text ",
                                  "close S:Body"}));
}

TEST(XmlReaderTest, CharacterReferences) {
    struct Case {
        const char* escape;
        std::string text;
    } cases[] = {
        {"&#x41;&#66;&#x1F600;", "AB\xF0\x9F\x98\x80"},
        {"&#xe9;&#XE9;", "\xC3\xA9?"},  // the hexadecimal marker is a lower-case x
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#x110000;", "?"},
        {"&#;", "?"},
        {"&#x;", "?"},
        {"&#1000000;", "\xF3\xB4\x89\x80"},  // seven digits: U+F4240
        {"&#1114111;", "\xF4\x8F\xBF\xBF"},  // the largest code point
        {"&#1114112;", "?"},                  // one past it
        {"&#0000065;&#x0000041;", "AA"},      // leading zeros
        {"&#00000000000000000000233;", "\xC3\xA9"},
        {"&#99999999999999999999;", "?"},     // far outside, without wrapping around
        {"&#x100000041;", "?"},
        {"&#55296;", "?"},                    // a surrogate, written in decimal
        {"&#000;", "?"},
        {"&#12a;", "?"},      // not a decimal number
        {"&#xG1;", "?"},
        {"&#0;", "?"},        // would cut the text short
        {"&#xD800;", "?"},    // a surrogate is no character
        {"&nbsp;", "?"},
        {"&quot;&apos;&lt;&gt;&amp;", "\"'<>&"},
    };
    for (const Case& c : cases) {
        Recorder r;
        std::string doc = std::string("<a>") + c.escape + "</a>";
        // A reference that cannot be decoded becomes "?" and the document goes on, so the full
        // length is expected for those cases too.
        EXPECT_EQ(Feed(&r.reader, doc), doc.size()) << c.escape;
        // Index 0 is the empty text before the tag, 1 is the open and 2 is the content, merged
        // because it may arrive in pieces.
        EXPECT_EQ(r.Merged().at(2), "text " + c.text) << c.escape;
    }
}

TEST(XmlReaderTest, EscapedMarkupIsNeverMarkup) {
    Recorder r;
    Feed(&r.reader, "<a>&lt;b&gt;</a>");
    // The decoded "<b>" stays within a single text event; decoding must not feed characters back
    // into the search for tags.
    EXPECT_EQ(r.events, (Events{"text ", "open a", "text <b>", "close a"}));

    Recorder q;
    Feed(&q.reader, "<a x=\"say &quot;hi&quot;\" y='it&apos;s'/>");
    // Likewise, a decoded quote does not end the attribute value that contains it.
    EXPECT_EQ(q.events.at(1), "open a [x=say \"hi\"] [y=it's]");
}

TEST(XmlReaderTest, DeclarationsProcessingInstructionsAndCommentsAreSkippedWhole) {
    Recorder r;
    // Only "-->" ends a comment and only "?>" ends an instruction, so the inner "--", ">" and "?"
    // must be passed over. "<!---->" is the shortest comment, and the text on its two sides merges
    // to "12".
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<S:Envelope xmlns:S=\"urn:s\"><!-- a <b> -- c > d --><S:Body>"
        "<?target with ? and > inside?><x>1<!---->2</x></S:Body></S:Envelope>";
    EXPECT_EQ(Feed(&r.reader, doc), doc.size());
    EXPECT_EQ(r.Merged(), (Events{"text \n", "open S:Envelope [xmlns:S=urn:s]", "text ", "open S:Body",
                                  "text ", "open x", "text 12", "close x", "text ", "close S:Body", "text ",
                                  "close S:Envelope"}));
}

TEST(XmlReaderTest, SkippedMarkupMayBeLongerThanTheBuffer) {
    Recorder r(32);
    // The "&" has no closing ";" and lies in skipped markup, so it must not be taken as the start
    // of a reference.
    std::string doc = "<!--" + std::string(1000, 'c') + "& no escape here-->" + "<?pi " +
                      std::string(1000, 'p') + "?><a>ok</a>";
    EXPECT_EQ(Feed(&r.reader, doc), doc.size());
    EXPECT_EQ(r.Merged(), (Events{"text ", "open a", "text ok", "close a"}));
}

TEST(XmlReaderTest, OtherBangMarkupIsReadAsATag) {
    Recorder r;
    Feed(&r.reader, "<!x/><!-y/>");
    // Only "<!--" begins a comment; with anything else the "!" becomes part of the tag name.
    EXPECT_EQ(r.events, (Events{"text ", "open !x", "close !x", "text ", "open !-y", "close !-y"}));
}

TEST(XmlReaderTest, TagWithoutNameAndUnquotedValueAreSkipped) {
    xmltest::StdoutCapture capture;
    Recorder r;
    // One bad attribute does not spoil its tag: z=2 is dropped but w='3' after it is kept, and
    // "x=/>" still closes c. As d has no close tag, "</a>" directly follows it, which shows that
    // close tags are reported without being matched to open ones.
    std::string doc = "<><a x=1><b k=\"v\" z=2 w='3'/><c x=/><d y=></a>";
    size_t fed = Feed(&r.reader, doc);
    // Stopped before the checks, because a failed check also prints to standard output.
    std::string log = capture.stop();
    EXPECT_EQ(fed, doc.size());
    EXPECT_EQ(r.Merged(), (Events{"text ", "open a", "text ", "open b [k=v] [w=3]", "close b", "text ", "open c",
                                  "close c", "text ", "open d", "text ", "close a"}));
    EXPECT_NE(log.find("Error: tag with no name (<>)"), std::string::npos);
    EXPECT_NE(log.find("Error: unquoted attribute value in tag a"), std::string::npos);
}

TEST(XmlReaderTest, NineAttributesAreReadTheTenthEndsTheDocument) {
    // For example, tag(2) gives <t a0="0" a1="1">.
    auto tag = [](int n) {
        std::string t = "<t";
        for (int i = 0; i < n; ++i) t += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
        return t + ">";
    };
    Recorder nine;
    std::string doc9 = tag(9) + "</t>";
    EXPECT_EQ(Feed(&nine.reader, doc9), doc9.size());
    EXPECT_EQ(nine.events.at(1).rfind("open t [a0=0]", 0), 0u);

    xmltest::StdoutCapture capture;
    Recorder ten;
    // Feed gives 0 as soon as one call does, here for the whole piece, so "<x/>" produces no event
    // either.
    EXPECT_EQ(Feed(&ten.reader, tag(10) + "<x/>"), 0u);
    EXPECT_EQ(Feed(&ten.reader, "<y/>"), 0u) << "the document stays ended";
    std::string log = capture.stop();
    EXPECT_NE(log.find("Too many attributes (>=10) on tag t"), std::string::npos);
    // Only the empty text before the tag was reported; t is not opened with its first nine
    // attributes.
    EXPECT_EQ(ten.events, (Events{"text "}));
}

TEST(XmlReaderTest, LongTextArrivesInPiecesLongTagOverflows) {
    std::string text;
    for (int i = 0; i < 10000; ++i) text += static_cast<char>('a' + i % 26);
    Recorder r(512);
    std::string doc = "<a>" + text + "</a>";
    EXPECT_EQ(Feed(&r.reader, doc), doc.size());
    EXPECT_GT(r.TextPieces().size(), 1u);
    EXPECT_EQ(r.Merged(), (Events{"text ", "open a", "text " + text, "close a"}));

    xmltest::StdoutCapture capture;
    Recorder o(512);
    // Text can be handed over in parts, but a tag is reported in one call, and a 600-byte value
    // cannot fit in 512 bytes.
    EXPECT_EQ(Feed(&o.reader, "<a k=\"" + std::string(600, 'v') + "\">"), 0u);
    EXPECT_EQ(Feed(&o.reader, "<b/>"), 0u);
    EXPECT_NE(capture.stop().find("Overflow error"), std::string::npos);
}

TEST(XmlReaderTest, TextPiecesNeverSplitAUtf8Character) {
    std::string text;
    // Characters of 4, 2 and 1 bytes alternate, 7 bytes per round and 700 in all, so the text far
    // exceeds each buffer size and cuts can fall at varied places.
    for (int i = 0; i < 300; ++i) text += (i % 3 == 0) ? "\xF0\x9F\x98\x80" : (i % 3 == 1 ? "\xC3\xA9" : "z");
    for (size_t size : {24u, 40u, 64u}) {
        Recorder r(size);
        std::string doc = "<a>" + text + "&#x1F600;</a>";
        ASSERT_EQ(Feed(&r.reader, doc), doc.size()) << size;
        std::string joined;
        for (const std::string& piece : r.TextPieces()) {
            // UTF-8 continuation bytes have the form 10xxxxxx. 0x98 & 0xC0 is 0x80, so a piece
            // starting there would fail, while the lead byte 0xF0 gives 0xC0.
            EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80u) << "piece starts mid-character";
            joined += piece;
        }
        EXPECT_EQ(joined, text + "\xF0\x9F\x98\x80") << size;
    }
}

TEST(XmlReaderTest, OneByteAtATimeGivesTheSameEventsAsWhole) {
    std::string doc =
        "<?xml version='1.0'?><!-- head --><S:Envelope xmlns:S=\"urn:s\"><S:Body><R a=\"&lt;&#x41;\">" +
        std::string(700, 'x') + "&amp;\xC3\xA9" + std::string(300, 'y') +
        "<e/><f k='v' /></R ></S:Body></S:Envelope>";
    // The longest tag, the 28-byte S:Envelope, still fits the smallest buffer. The reference run
    // is repeated for each size because text pieces may depend on the buffer.
    for (size_t bufferSize : {32u, 100u, 512u}) {
        Recorder whole(bufferSize);
        ASSERT_EQ(Feed(&whole.reader, doc), doc.size());
        for (size_t piece : {1u, 2u, 7u, 100u}) {
            Recorder split(bufferSize);
            ASSERT_EQ(Feed(&split.reader, doc, piece), doc.size()) << bufferSize << "/" << piece;
            // Raw events are compared, not merged ones, so even the places where text is cut must
            // not depend on how the input was split.
            EXPECT_EQ(split.events, whole.events) << bufferSize << "/" << piece;
        }
    }
}

TEST(XmlReaderTest, SmallOrMissingBuffers) {
    {
        // The capture has to exist before the Recorder, whose constructor triggers the warning.
        xmltest::StdoutCapture capture;
        Recorder r(8);
        EXPECT_NE(capture.stop().find("Dangerously small buffer (8)"), std::string::npos);
        std::string doc = "<a>hello world</a>";
        // The small size only draws a warning; short tags and text in pieces still get through.
        EXPECT_EQ(Feed(&r.reader, doc), doc.size());
        EXPECT_EQ(r.Merged(), (Events{"text ", "open a", "text hello world", "close a"}));
    }
    VPLXmlReader reader;
    VPLXmlReader_Init(&reader, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    // Without a buffer, the first call already returns 0.
    EXPECT_EQ(VPLXmlReader_CurlWriteCallback("<a/>", 4, 1, &reader), 0u);
}

TEST(XmlReaderTest, DamagedStateEndsTheDocument) {
    Recorder r;
    Feed(&r.reader, "<a>");
    // The damage happens between two calls, so the next call must notice it before consuming
    // input; the one after checks that the reader stays ended.
    r.reader.state = 42;
    xmltest::StdoutCapture capture;
    EXPECT_EQ(Feed(&r.reader, "b</a>"), 0u);
    EXPECT_EQ(Feed(&r.reader, "<c/>"), 0u);
    EXPECT_NE(capture.stop().find("Corrupt reader->state(42)"), std::string::npos);
}

TEST(XmlReaderTest, NullCallbacksAreAllowed) {
    char buffer[64];
    VPLXmlReader reader;
    VPLXmlReader_Init(&reader, buffer, sizeof buffer, nullptr, nullptr, nullptr, nullptr);
    // An attribute, text and a close tag together reach the point where each of the three
    // callbacks would be called.
    std::string doc = "<a x='1'>t</a>";
    EXPECT_EQ(VPLXmlReader_CurlWriteCallback(doc.data(), doc.size(), 1, &reader), doc.size());
}

}  // namespace
