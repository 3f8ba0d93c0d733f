// The uniform-type table: extension -> identifier -> MIME type (the chain the mail and
// open-in code walk), the reverse MIME -> identifier -> extension, kind restrictions and
// the dynamic identifiers of unknown tags.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "share/UTType.h"

namespace {

// Checks the type table by walking it in both directions, with an identifier as the middle step
// between two tags. This helper chains the two calls, feeding the identifier made from an
// extension directly into the MIME lookup. Unknown tags still yield an identifier, a dynamic one,
// so a missing answer shows up only at the second step, as nullopt.
std::optional<std::string> mimeOfExtension(const std::string& ext) {
    return UTTypeCopyPreferredTagWithClass(UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, ext),
                                           kUTTagClassMIMEType);
}

TEST(UTTypeTest, ExtensionsMapToTheirIdentifierAndMimeTypeInAnyCase) {
    struct Case {
        const char* extension;
        const char* identifier;
        std::optional<std::string> mime;
    };
    // An unknown extension is spelled into its identifier as hexadecimal character codes:
    // "desktop" gives 64 65 73 6b 74 6f 70 after "dyn.e.".
    const Case cases[] = {
        {"JPG", "public.jpeg", "image/jpeg"},
        {"jpeg", "public.jpeg", "image/jpeg"},
        {"Png", "public.png", "image/png"},
        {"MPO", "public.mpo-image", "image/x-mpo"},
        {"mov", "com.apple.quicktime-movie", "video/quicktime"},
        {"MP4", "public.mpeg-4", "video/mp4"},
        {"3GP", "public.3gpp", "video/3gpp"},
        {"pdf", "com.adobe.pdf", "application/pdf"},
        {"desktop", "dyn.e.6465736b746f70", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        const std::string id = UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, c.extension);
        EXPECT_EQ(id, c.identifier);
        EXPECT_EQ(UTTypeCopyPreferredTagWithClass(id, kUTTagClassMIMEType), c.mime);
        EXPECT_EQ(mimeOfExtension(c.extension), c.mime);
    }
}

TEST(UTTypeTest, MimeTypesLeadBackToThePreferredExtension) {
    struct Case {
        const char* mime;
        std::optional<std::string> extension;
    };
    // Several MIME types may lead to one identifier, but only one extension comes back:
    // "image/jpg" gives "jpeg", not "jpg".
    const Case cases[] = {
        {"image/JPEG", "jpeg"}, {"image/jpg", "jpeg"}, {"video/x-msvideo", "avi"},
        {"text/plain", "txt"},  {"application/x-zqe-none", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mime);
        const std::string id = UTTypeCreatePreferredIdentifierForTag(kUTTagClassMIMEType, c.mime);
        EXPECT_EQ(UTTypeCopyPreferredTagWithClass(id, kUTTagClassFilenameExtension), c.extension);
    }
}

TEST(UTTypeTest, ConformanceRestrictsTheAnswer) {
    EXPECT_EQ(UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, "jpg", "public.image"), "public.jpeg");
    // Conformance is followed through parents, so the broader public.content admits a JPEG as
    // public.image does.
    EXPECT_EQ(UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, "jpg", "public.content"),
              "public.jpeg");
    // A picture is no movie: the answer is a dynamic type without a MIME type.
    const std::string asMovie = UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, "jpg", "public.movie");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(asMovie.rfind("dyn.", 0), 0u);
    EXPECT_EQ(UTTypeCopyPreferredTagWithClass(asMovie, kUTTagClassMIMEType), std::nullopt);
    EXPECT_TRUE(UTTypeConformsTo("public.mpeg-4", "public.movie"));
    EXPECT_TRUE(UTTypeConformsTo("public.movie", "public.content"));
    EXPECT_FALSE(UTTypeConformsTo("public.png", "public.movie"));
}

TEST(UTTypeTest, UnknownTagsRoundTripOnlyInTheirOwnClass) {
    const std::string id = UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, "ZQE");
    // The tag comes back in lower case, so the round trip does not keep the spelling "ZQE".
    EXPECT_EQ(UTTypeCopyPreferredTagWithClass(id, kUTTagClassFilenameExtension), "zqe");
    EXPECT_EQ(UTTypeCopyPreferredTagWithClass(id, kUTTagClassMIMEType), std::nullopt);
    // Nothing for an empty tag, an unknown class, or identifiers that are not ours.
    EXPECT_EQ(UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, ""), "");
    EXPECT_EQ(UTTypeCreatePreferredIdentifierForTag("public.other-class", "jpg"), "");
    // In turn: no digits, half a byte, letters that are not hexadecimal, a prefix other than
    // dyn.e, a name the table lacks, and nothing at all. Each must give nullopt rather than a
    // partial tag.
    for (const char* odd : {"dyn.e.", "dyn.e.6", "dyn.e.zz", "dyn.m.6a", "public.nothing", ""})
        EXPECT_EQ(UTTypeCopyPreferredTagWithClass(odd, kUTTagClassFilenameExtension), std::nullopt) << odd;
}

}  // namespace
