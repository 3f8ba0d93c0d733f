// The multi-picture (MPO) reader: JPEG files that carry several complete JPEG images one
// after the other, indexed by an APP2 "MPF" segment, with an optional free-focus block
// grid ("GLIDEVIEW") in the first image's Exif maker note.
//
// The file comes from outside, so no length or offset in it is trusted: a segment length
// below 2 (below 6 for an APP2 segment whose identifier is read) ends the walk, as does a
// position that does not advance; an IFD's entry count and the image count are clamped to
// what the rest of the file can hold; an image entry that reaches past the end is skipped;
// a read that comes up short ends the read with what was found so far. The reader walks
// the file with seeks and small reads and holds one image's bytes at a time.
//
// Thread safety: class operations without state; any thread.
#ifndef ZQE_APP_PHOTOS_QXPMPOPARSER_H
#define ZQE_APP_PHOTOS_QXPMPOPARSER_H

#include <cstdint>
#include <string>

#include "foundation/NSFileManager.h"
#include "photos/QXPPhoto.h"
#include "uikit/UIImage.h"

class QXPMPOParser {
public:
    // Every image of the index, decoded, each with the first image's orientation, and the
    // block grid; the Exif record alone (no images) for a file without an index; null for
    // a file that cannot be opened or does not start with a start-of-image marker.
    static QXPMultiPictureObjectPtr getMPOfromFilePath(const std::string& path);
    // The index's first image, decoded, with its own orientation; null without an index
    // or with no image in it.
    static UIImagePtr getFirstJPEGfromFilePath(const std::string& path);

    // The Exif record of an APP1 segment, the handle just after its length field; null
    // when the segment is not Exif.
    static QXPMultiPictureObjectPtr getGlideviewData(NSFileHandle& file);
    // The file's length (clamped to 32 bits); the handle is left at offset 0.
    static int32_t getFileLength(NSFileHandle& file);

    // Reads that advance the handle. A read past the end gives zero for the missing bytes.
    static uint32_t readByteHexValue(NSFileHandle& file);
    // First byte low when `isLittleEndian` is exactly 1, high otherwise.
    static uint32_t readTwoByteHexValue_isLittleEndian(NSFileHandle& file, int isLittleEndian);
    static uint32_t readFourByteHexValue_isLittleEndian(NSFileHandle& file, int isLittleEndian);
    static std::string readGlideviewString(NSFileHandle& file);  // nine bytes as ASCII
    // The same decoding of a buffer's first two or four bytes (missing bytes read as zero).
    static uint32_t readTwoByte_isLittleEndian(const std::string& data, int isLittleEndian);
    static uint32_t readFourByte_isLittleEndian(const std::string& data, int isLittleEndian);
};

#endif
