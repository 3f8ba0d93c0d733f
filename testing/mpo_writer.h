// Writes multi-picture files from the format itself (not from a reader): JPEG images
// one after the other, the first carrying an Exif APP1 segment (orientation, and a
// GLIDEVIEW maker note reached through the Exif sub-IFD) and an APP2 "MPF" index whose
// image entries give each image's size and its offset from the index's start. The
// pictures are whole JPEG files of the caller's; nothing here decodes or encodes one.
//
// Thread safety: plain functions over values.
#ifndef ZQE_TESTING_MPO_WRITER_H
#define ZQE_TESTING_MPO_WRITER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mpo_maker {

class Writer {
public:
    explicit Writer(bool little) : little_(little) {}
    void u8(uint32_t v) { bytes_.push_back(static_cast<char>(v & 0xFF)); }
    void u16(uint32_t v) {
        if (little_) {
            u8(v), u8(v >> 8);
        } else {
            u8(v >> 8), u8(v);
        }
    }
    void u32(uint32_t v) {
        if (little_) {
            u16(v & 0xFFFF), u16(v >> 16);
        } else {
            u16(v >> 16), u16(v & 0xFFFF);
        }
    }
    // One 12-byte IFD entry; a SHORT value sits in the value field's first two bytes.
    void entry(uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
        u16(tag), u16(type), u32(count);
        if (type == 3 && count == 1) {
            u16(value), u16(0);
        } else {
            u32(value);
        }
    }
    void text(const std::string& s) { bytes_ += s; }
    void tiffHeader() {
        text(little_ ? std::string("II\x2A\0", 4) : std::string("MM\0\x2A", 4));
        u32(8);
    }
    size_t size() const { return bytes_.size(); }
    const std::string& bytes() const { return bytes_; }

private:
    bool little_;
    std::string bytes_;
};

inline std::string segment(uint32_t marker, const std::string& payload) {
    Writer w(false);
    w.u16(marker);
    w.u16(static_cast<uint32_t>(payload.size() + 2));
    return w.bytes() + payload;
}

struct Glideview {
    uint32_t imagesSize = 0, across = 0, down = 0, blockWidth = 0, blockHeight = 0;
    std::string table;  // (across x down) / 2 bytes, two indexes per byte
};

struct Spec {
    std::vector<std::string> images;   // each a whole JPEG (starts with FF D8)
    int exifOrientation = 0;           // 0: no orientation tag
    bool exifLittle = false;
    bool indexLittle = false;
    bool gpsAfterExifPointer = false;  // IFD0 holds the GPS pointer after the Exif one
    bool extraIndexTag = false;        // an index tag the reader does not know
    bool foreignApp2 = false;          // an APP2 segment of another writer before the index
    bool withIndex = true;
    std::optional<Glideview> glideview;
    std::optional<uint32_t> countOverride;  // the index's image count, when not images.size()
};

// The Exif APP1 payload: "Exif\0\0" and the TIFF structure.
inline std::string exifPayload(const Spec& spec) {
    Writer w(spec.exifLittle);
    w.tiffHeader();
    const uint32_t ifd0Entries = (spec.exifOrientation ? 1 : 0) + 1 + (spec.gpsAfterExifPointer ? 1 : 0);
    const uint32_t ifd0Size = 2 + 12 * ifd0Entries + 4;
    const uint32_t gpsAt = 8 + ifd0Size;
    const uint32_t gpsSize = spec.gpsAfterExifPointer ? 6 : 0;
    const uint32_t exifAt = gpsAt + gpsSize;
    const uint32_t makerAt = exifAt + 2 + 12 + 4;
    std::string maker;
    if (spec.glideview) {
        const Glideview& g = *spec.glideview;
        maker = "GLIDEVIEW";
        for (uint32_t v : {g.imagesSize, g.across, g.down, g.blockWidth, g.blockHeight}) maker.push_back(static_cast<char>(v));
        maker += g.table;
    } else {
        maker = "OTHERMAKERNOTE";
    }
    w.u16(ifd0Entries);
    if (spec.exifOrientation) w.entry(0x0112, 3, 1, static_cast<uint32_t>(spec.exifOrientation));
    w.entry(0x8769, 4, 1, exifAt);
    if (spec.gpsAfterExifPointer) w.entry(0x8825, 4, 1, gpsAt);
    w.u32(0);
    if (spec.gpsAfterExifPointer) {
        w.u16(0);
        w.u32(0);
    }
    w.u16(1);
    w.entry(0x927C, 7, static_cast<uint32_t>(maker.size()), makerAt);
    w.u32(0);
    w.text(maker);
    return std::string("Exif\0\0", 6) + w.bytes();
}

// The whole file.
inline std::string make(const Spec& spec) {
    const std::string first = spec.images.at(0);
    const std::string rest0 = first.substr(2);  // the first image after its start marker
    const std::string app1 = segment(0xFFE1, exifPayload(spec));
    const std::string foreign = spec.foreignApp2 ? segment(0xFFE2, std::string("ICC_PROFILE\0\0\1abcdefgh", 22)) : "";
    const uint32_t count = spec.countOverride.value_or(static_cast<uint32_t>(spec.images.size()));
    const uint32_t entries = 3 + (spec.extraIndexTag ? 1 : 0);
    const uint32_t entryListAt = 8 + 2 + 12 * entries + 4;  // from S
    const uint32_t indexSize = entryListAt + 16 * static_cast<uint32_t>(spec.images.size());
    const uint32_t app2Size = spec.withIndex ? 4 + 4 + indexSize : 0;  // marker, length, "MPF\0", index
    const uint32_t s = 2 + static_cast<uint32_t>(app1.size() + foreign.size()) + 8;
    const uint32_t firstSize = 2 + static_cast<uint32_t>(app1.size() + foreign.size()) + app2Size +
                               static_cast<uint32_t>(rest0.size());
    std::string out = std::string("\xFF\xD8", 2) + app1 + foreign;
    if (spec.withIndex) {
        Writer w(spec.indexLittle);
        w.tiffHeader();
        w.u16(entries);
        w.entry(0xB000, 7, 4, 0x30313030);  // "0100"
        w.entry(0xB001, 4, 1, count);
        w.entry(0xB002, 7, 16 * static_cast<uint32_t>(spec.images.size()), entryListAt);
        if (spec.extraIndexTag) w.entry(0xB101, 4, 1, 7);
        w.u32(0);
        uint32_t fileOffset = firstSize;
        for (size_t i = 0; i < spec.images.size(); ++i) {
            const uint32_t size = i == 0 ? firstSize : static_cast<uint32_t>(spec.images[i].size());
            w.u32(i == 0 ? 0x20030000 : 0x00020002);
            w.u32(size);
            w.u32(i == 0 ? 0 : fileOffset - s);
            w.u16(0), w.u16(0);
            if (i > 0) fileOffset += size;
        }
        out += segment(0xFFE2, std::string("MPF\0", 4) + w.bytes());
    }
    out += rest0;
    for (size_t i = 1; i < spec.images.size(); ++i) out += spec.images[i];
    return out;
}

// A best-shot table of `blocks` / 2 bytes whose nibbles count 0, 1, 2, ... (mod 16).
inline std::string countingTable(uint32_t blocks) {
    std::string t;
    for (uint32_t i = 0; i + 1 < blocks; i += 2) t.push_back(static_cast<char>(((i % 16) << 4) | ((i + 1) % 16)));
    return t;
}

}  // namespace mpo_maker

#endif
