// The fixed-buffer XML writer: escaping, close-tag order, and the one overflow check at
// the end.
#include "vplex_xml_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A writer over a heap buffer of `size` bytes.
class Writer {
public:
    explicit Writer(size_t size) : storage_((size + 3) / 4 + 1) {
        w = reinterpret_cast<VPLXmlWriter*>(storage_.data());
        VPLXmlWriter_Init(w, size);
    }
    std::string Get(uint32_t* length = nullptr) {
        const char* s = VPLXmlWriter_GetString(w, length);
        return s != nullptr ? std::string(s) : std::string("<none>");
    }
    VPLXmlWriter* w;

private:
    std::vector<uint32_t> storage_;
};

TEST(XmlWriterTest, EscapesTextAndClosesEveryOpenElement) {
    Writer a(16384);
    VPLXmlWriter_OpenTag(a.w, "a", 0);
    VPLXmlWriter_InsertEscaped(a.w, "x<y");
    EXPECT_EQ(a.Get(), "<a>x&lt;y</a>");

    Writer b(16384);
    VPLXmlWriter_OpenTag(b.w, "a", 0);
    VPLXmlWriter_OpenTag(b.w, "b", 0);
    VPLXmlWriter_CloseTag(b.w);
    VPLXmlWriter_OpenTag(b.w, "c", 0);
    EXPECT_EQ(b.Get(), "<a><b></b><c></c></a>");
    EXPECT_EQ(b.Get(), "<a><b></b><c></c></a>") << "a second call returns the same text";
}

TEST(XmlWriterTest, EscapesNamesAndAttributes) {
    Writer w(1024);
    VPLXmlWriter_InsertRaw(w.w, "<?x?>");
    VPLXmlWriter_OpenTag(w.w, "t<&>", 2, "k", "v\"&", "k'2", "'<>'");
    VPLXmlWriter_InsertEscaped(w.w, "a\"b'c&d>e");
    VPLXmlWriter_CloseTag(w.w);
    VPLXmlWriter_CloseTag(w.w);  // nothing pending: no change
    EXPECT_EQ(w.Get(),
              "<?x?><t&lt;&amp;&gt; k=\"v&quot;&amp;\" k&apos;2=\"&apos;&lt;&gt;&apos;\">"
              "a&quot;b&apos;c&amp;d&gt;e</t&lt;&amp;&gt;>");
}

TEST(XmlWriterTest, CapacityBoundary) {
    const size_t bufferSize = 100;
    const uint32_t capacity = bufferSize - 12;
    uint32_t length = 0;

    Writer fits(bufferSize);
    VPLXmlWriter_InsertRaw(fits.w, std::string(capacity - 1, 'x').c_str());
    EXPECT_EQ(fits.Get(&length), std::string(capacity - 1, 'x'));
    EXPECT_EQ(length, capacity);

    Writer over(bufferSize);
    VPLXmlWriter_InsertRaw(over.w, std::string(capacity, 'x').c_str());
    EXPECT_EQ(over.Get(&length), "<none>");
    EXPECT_EQ(length, capacity + 1);

    // Pending close tags count too: "<a>" + text + "</a>" one byte too long.
    Writer tags(bufferSize);
    VPLXmlWriter_OpenTag(tags.w, "a", 0);
    VPLXmlWriter_InsertRaw(tags.w, std::string(capacity - 7, 'x').c_str());
    VPLXmlWriter_CloseTag(tags.w);  // overflowed: does nothing
    EXPECT_EQ(tags.Get(&length), "<none>");
    EXPECT_EQ(length, capacity + 1);
}

TEST(XmlWriterTest, TinyAndHugeBuffers) {
    uint32_t length = 0;
    Writer tiny(12);
    EXPECT_EQ(tiny.Get(&length), "<none>");
    EXPECT_EQ(length, 1u);

    // The 16-bit capacity is capped, never wrapped: a 70,000-byte buffer holds 65,535.
    Writer huge(70000);
    VPLXmlWriter_InsertRaw(huge.w, std::string(65534, 'x').c_str());
    EXPECT_EQ(huge.Get(&length).size(), 65534u);
    Writer hugeOver(70000);
    VPLXmlWriter_InsertRaw(hugeOver.w, std::string(65535, 'x').c_str());
    EXPECT_EQ(hugeOver.Get(), "<none>");
}

TEST(XmlWriterTest, DeepNestingClosesInnermostFirst) {
    Writer w(4096);
    std::string expectedOpen, expectedClose;
    for (int i = 0; i < 50; ++i) {
        std::string name = "e" + std::to_string(i);
        VPLXmlWriter_OpenTag(w.w, name.c_str(), 0);
        expectedOpen += "<" + name + ">";
        expectedClose = "</" + name + ">" + expectedClose;
    }
    VPLXmlWriter_CloseTag(w.w);
    EXPECT_EQ(w.Get(), expectedOpen + expectedClose);
}

}  // namespace

namespace {

TEST(XmlWriterDeathTest, DamagedCloseTagAreaStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Writer w(100);
    VPLXmlWriter_OpenTag(w.w, "a", 0);
    // Overwrite the pending "</a>" so that no ">" is left in the back area.
    char* content = reinterpret_cast<char*>(w.w) + VPLXMLWRITER_CONTENT_OFFSET;
    std::memset(content + w.w->capacity - w.w->backLength, 'x', w.w->backLength);
    // The assertion reports on standard output; the death test reads standard error.
    EXPECT_DEATH(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            VPLXmlWriter_CloseTag(w.w);
        },
        "Data corruption detected: 4, 88");
}

}  // namespace
