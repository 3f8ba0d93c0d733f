/*
 * Builds photos, clips and tracks below a folder, reads such a folder back into a catalog and
 * packs catalog objects into length-prefixed files. MakeSampleMedia and ReadCatalog share nothing
 * but the files on disk, so the Exif and ID3 bytes written by the first half must stay readable by
 * the small parsers of the second. Pictures pass through libjpeg both ways: Generate and Encode
 * compress, ReadHeader and Decode decompress, and Shrink brings a decoded picture to an exact
 * size. Clips and tracks come from gst-launch-1.0 when it succeeds, otherwise from bytes put
 * together here. Ids are hashes of relative paths and album names.
 */
#include "pc_media.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <jpeglib.h>

namespace zqe_pc {

namespace fs = std::filesystem;

namespace {

// Replaces the whole file, so a fallback can write over what a failed encoder left behind. The
// result of create_directories is not looked at: without the directory the open fails, and the
// stream's state then gives false.
bool WriteBytes(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Reads at most `max` bytes, which lets callers look at the start of a large file only. A file
// that cannot be opened gives an empty string, the same as an empty file.
std::string ReadBytes(const fs::path& path, size_t max = SIZE_MAX) {
    std::ifstream in(path, std::ios::binary);
    std::string s;
    char buf[65536];
    while (in && s.size() < max) {
        in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, max - s.size())));
        // The last read usually comes up short and sets the stream's fail state, but gcount still
        // tells how many bytes arrived, so the tail is kept before the loop ends.
        s.append(buf, static_cast<size_t>(in.gcount()));
    }
    return s;
}

// Written byte by byte, low byte first, so the output does not depend on the byte order of the
// machine. The "II" of the Exif block and the RIFF sizes both need this order.
void Le16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
void Le32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The TIFF block of an EXIF APP1 segment: IFD0 with Orientation and the Exif IFD
// pointer, the Exif IFD with DateTimeOriginal and, when `width` and `height` are given,
// PixelXDimension and PixelYDimension (the size a camera took the picture at, which a
// scaled copy that keeps the Exif still names).
std::string ExifBlock(const std::string& date, int orientation, int width = 0, int height = 0) {
    // Both sides are needed: with one of them 0 or less, neither dimension entry is written.
    const bool sized = width > 0 && height > 0;
    const uint16_t entries = sized ? 3 : 1;
    // Offset of the date text, which follows the Exif IFD: 38 where that IFD starts, 2 for its
    // entry count, 12 for each entry and 4 for the next-IFD link. One entry gives 56, three give
    // 80. A new entry must be counted in `entries`, or this offset points into the table.
    const uint32_t dateAt = 38 + 2 + 12u * entries + 4;
    std::string t = "Exif";
    t.append(2, '\0');
    // Kept apart from the "Exif" prefix because the offsets in the block count from this "II", not
    // from the start of the segment.
    std::string tiff = "II";
    Le16(tiff, 42);
    Le32(tiff, 8);
    Le16(tiff, 2);  // IFD0 at 8
    Le16(tiff, 0x0112);
    Le16(tiff, 3);
    Le32(tiff, 1);
    Le32(tiff, static_cast<uint32_t>(orientation));  // Orientation, left-justified short
    Le16(tiff, 0x8769);
    Le16(tiff, 4);
    Le32(tiff, 1);
    // The Exif IFD's offset: 8 bytes of header, then IFD0 with its 2-byte count, two 12-byte
    // entries and 4-byte link, 8 + 2 + 24 + 4 = 38. Another IFD0 entry would move it by 12, and
    // `dateAt` with it.
    Le32(tiff, 38);
    Le32(tiff, 0);
    Le16(tiff, entries);  // Exif IFD at 38, its entries in tag order
    Le16(tiff, 0x9003);
    Le16(tiff, 2);
    // The count of the date's characters with the closing NUL: 19 + 1.
    Le32(tiff, 20);
    Le32(tiff, dateAt);
    if (sized) {
        for (const auto& [tag, value] : {std::pair<uint16_t, int>{0xA002, width}, {0xA003, height}}) {
            Le16(tiff, tag);
            Le16(tiff, 4);  // LONG
            Le32(tiff, 1);
            Le32(tiff, static_cast<uint32_t>(value));
        }
    }
    Le32(tiff, 0);
    tiff += date.substr(0, 19);
    // Pads a short date with NULs and adds the closing one, so that the 20 bytes announced above
    // are there whatever the length of `date`. The block then ends at 76 bytes without the size
    // entries and at 100 with them.
    tiff.resize(dateAt + 20, '\0');
    return t + tiff;
}

// Does no bounds check: the caller makes sure that `at` and the byte after it lie within `b`. The
// step through unsigned char keeps bytes from 0x80 up from being sign-extended into the other
// half.
uint16_t Get16(const std::string& b, size_t at, bool little) {
    const auto u = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(b[at + i])); };
    return little ? static_cast<uint16_t>(u(0) | u(1) << 8) : static_cast<uint16_t>(u(0) << 8 | u(1));
}
uint32_t Get32(const std::string& b, size_t at, bool little) {
    // Only the place of the two halves changes with the byte order. The bytes 08 00 00 00 read as
    // little-endian give lo 8 and hi 0, so 8; as big-endian, 00 00 00 08 gives the same.
    const uint32_t lo = Get16(b, at + (little ? 0 : 2), little), hi = Get16(b, at + (little ? 2 : 0), little);
    return hi << 16 | lo;
}

// The Orientation of IFD0 of the first Exif APP1 segment within `head` (the start of a
// JPEG file); 1 when there is none.
int ExifOrientation(const std::string& head) {
    // Skips the two-byte start-of-image marker; from here on each segment is FF, a marker byte,
    // and a big-endian length.
    size_t pos = 2;
    while (pos + 4 <= head.size() && static_cast<unsigned char>(head[pos]) == 0xFF) {
        const unsigned char marker = static_cast<unsigned char>(head[pos + 1]);
        const size_t length = Get16(head, pos + 2, false);
        if (marker == 0xDA || length < 2) break;  // the picture's data: no more segments
        // `end` is held to the bytes at hand, since the caller may pass only the first part of a
        // file and a segment may run past it. The checks below use `end`, so a cut-off table is
        // read only as far as it goes.
        const size_t body = pos + 4, end = std::min(head.size(), pos + 2 + length);
        // The 14 bytes are the 6 of the "Exif" prefix and the 8 of the TIFF header, so the byte
        // order mark and the IFD0 offset can be read without another check.
        if (marker == 0xE1 && end >= body + 14 && head.compare(body, 6, std::string("Exif\0\0", 6)) == 0) {
            const size_t tiff = body + 6;
            const bool little = head[tiff] == 'I';
            const size_t ifd = tiff + Get32(head, tiff + 4, little);
            if (ifd + 2 > end) return 1;
            const size_t entries = Get16(head, ifd, little);
            for (size_t i = 0; i < entries && ifd + 2 + 12 * (i + 1) <= end; ++i) {
                const size_t entry = ifd + 2 + 12 * i;
                if (Get16(head, entry, little) == 0x0112) {
                    // A short sits in the first two bytes of the four-byte value field in either
                    // byte order, so 16 bits are read at entry + 8. Values outside 1 to 8 count as
                    // upright.
                    const int value = Get16(head, entry + 8, little);
                    return value >= 1 && value <= 8 ? value : 1;
                }
            }
            return 1;
        }
        // The length counts its own two bytes but not the marker's. An 82-byte Exif block is
        // stored with length 84, so from position 2 the next marker is at 2 + 2 + 84 = 88.
        pos += 2 + length;
    }
    return 1;
}

// Folds each byte in by xor and multiply, modulo 2^64, and prints the result as 16 hex digits with
// leading zeros. It has no per-run seed, so equal text gives equal ids in each run; changing a
// constant changes the object and collection ids of every catalog.
std::string Hash16(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// A small RIFF AVI-like file for when no encoder is installed: a valid RIFF container
// whose one chunk holds the frames as JPEGs.
std::string SmallAvi(int seed) {
    std::string frames;
    for (int i = 0; i < 3; ++i) {
        // Frame seeds stay apart between clips as well: clip seed 4 uses 40, 41 and 42, clip seed
        // 5 uses 50, 51 and 52.
        const std::string f = MakeJpeg(32, 24, seed * 10 + i, "");
        frames += "00dc";
        std::string len;
        Le32(len, static_cast<uint32_t>(f.size()));
        frames += len + f;
        // RIFF chunks start at even offsets. The pad byte is not counted in the chunk's own
        // length, but it is part of the surrounding list's size.
        if (f.size() % 2) frames.push_back('\0');
    }
    std::string movi = "movi" + frames;
    std::string list = "LIST";
    Le32(list, static_cast<uint32_t>(movi.size()));
    list += movi;
    std::string riff = "RIFF";
    // The 4 is for the "AVI " form type, which stands after the size field and is counted by it.
    Le32(riff, static_cast<uint32_t>(4 + list.size()));
    return riff + "AVI " + list;
}

// ID3v2.3 text frames and a few silent MPEG-1 layer III frames.
std::string SmallMp3(const std::string& title, const std::string& artist, const std::string& album, int track) {
    std::string frames;
    auto text = [&](const char* id, const std::string& value) {
        frames += id;
        // The size counts the encoding byte before the text, so "Dawn" gives 5. Frame sizes in
        // ID3v2.3 are plain big-endian numbers of 8 bits a byte, unlike the size of the whole tag
        // below.
        const uint32_t n = static_cast<uint32_t>(value.size() + 1);
        for (int i = 3; i >= 0; --i) frames.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        frames.append(2, '\0');
        frames.push_back('\0');  // ISO-8859-1
        frames += value;
    };
    text("TIT2", title);
    text("TPE1", artist);
    text("TALB", album);
    text("TRCK", std::to_string(track));
    std::string tag = "ID3";
    tag.push_back(3);
    tag.push_back(0);
    tag.push_back(0);
    const uint32_t n = static_cast<uint32_t>(frames.size());
    // The tag size holds 7 bits a byte with the top bit clear, so no size byte can look like the
    // start of an MPEG frame. A size of 200 becomes 00 00 01 48, as 1 * 128 + 72. It leaves out
    // the 10-byte header.
    for (int i = 3; i >= 0; --i) tag.push_back(static_cast<char>((n >> (7 * i)) & 0x7f));
    tag += frames;
    for (int i = 0; i < 8; ++i) {
        std::string f = "\xFF\xFB\x90\x64";
        f.resize(417, '\0');
        tag += f;
    }
    return tag;
}

// True only when the tool is installed and the pipeline ends by itself with status 0. The command
// passes through the shell, so a path or value with spaces must come in through Quote. A run that
// `timeout` stops after 20 seconds has a non-zero status and counts as failed, which sends the
// caller to its fallback.
bool RunGst(const std::string& pipeline) {
    if (access("/usr/bin/gst-launch-1.0", X_OK) != 0) return false;
    const std::string cmd = "timeout 20 /usr/bin/gst-launch-1.0 -q " + pipeline + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Quotes a path for the shell (single quotes; the paths here are our own).
std::string Quote(const std::string& s) {
    std::string q = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string opened again: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Keeps the digits only, so "2024:07:14 10:30:00" becomes 20240714103000. Any count other than 14
// gives 0, which ReadCatalog takes as no date.
uint64_t DateNumber(const std::string& exif) {
    // "YYYY:MM:DD HH:MM:SS" -> YYYYMMDDHHMMSS
    std::string digits;
    for (char c : exif) if (c >= '0' && c <= '9') digits += c;
    return digits.size() == 14 ? std::stoull(digits) : 0;
}

// The modification time in the same YYYYMMDDHHMMSS form as DateNumber, so the two can stand in for
// each other. It is in UTC and so does not change with the machine's time zone. A file that cannot
// be examined gives 0.
uint64_t FileDate(const fs::path& p) {
    struct stat st{};
    if (stat(p.c_str(), &st) != 0) return 0;
    std::tm tm{};
    gmtime_r(&st.st_mtime, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return std::stoull(buf);
}

struct Id3 {
    std::string title, artist, album;
    int track = 0;
};

// Walks the frames of a tag at the very start of `b`. Without one the fields stay empty and the
// track 0, which ReadCatalog reads as a cue to use file and folder names. When a frame comes
// twice, the later one wins.
Id3 ReadId3(const std::string& b) {
    Id3 tags;
    if (b.size() < 10 || b.compare(0, 3, "ID3") != 0) return tags;
    const uint32_t size = (uint32_t(b[6] & 0x7f) << 21) | (uint32_t(b[7] & 0x7f) << 14) |
                          (uint32_t(b[8] & 0x7f) << 7) | uint32_t(b[9] & 0x7f);
    size_t pos = 10;
    // The tag may be longer than the bytes the caller read, so the walk ends at whichever comes
    // first. Frames past that point are left out.
    const size_t end = std::min<size_t>(b.size(), 10 + size);
    // A zero where a frame id should begin is the tag's padding, so no frames follow.
    while (pos + 10 <= end && b[pos] != '\0') {
        const std::string id = b.substr(pos, 4);
        const uint32_t n = (uint32_t(uint8_t(b[pos + 4])) << 24) | (uint32_t(uint8_t(b[pos + 5])) << 16) |
                           (uint32_t(uint8_t(b[pos + 6])) << 8) | uint32_t(uint8_t(b[pos + 7]));
        pos += 10;
        if (pos + n > end) break;
        // The first byte of a text frame names its encoding and is dropped; the rest is kept byte
        // for byte. A frame of one byte or none has no text.
        std::string v = n > 1 ? b.substr(pos + 1, n - 1) : "";
        while (!v.empty() && v.back() == '\0') v.pop_back();
        if (id == "TIT2") tags.title = v;
        if (id == "TPE1") tags.artist = v;
        if (id == "TALB") tags.album = v;
        // atoi stops at the first non-digit, so a "3/12" track gives 3 and text without a leading
        // number gives 0.
        if (id == "TRCK") tags.track = std::atoi(v.c_str());
        pos += n;
    }
    return tags;
}

std::string Lower(std::string s) {
    // tolower is defined only for unsigned char values and EOF, so a negative char from a
    // non-ASCII name has to be converted first.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

namespace {

// The pictures MakeJpeg and MakeCameraJpeg make: red grows to the right and green
// downwards; blue is a fine pattern the seed shifts (small pictures) or broad waves
// (camera pictures: shapes that scaling down by any filter leaves alike), stored at the
// quality and, for a camera's, without the chroma subsampling of a camera.
std::string Generate(int width, int height, int seed, const std::string& exifDate, int orientation, bool camera) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs in_color_space to be set already, and itself sets the quality and sampling factors, so
    // the changes to those must come after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, camera ? 100 : 85, TRUE);
    if (camera)
        for (int c = 0; c < cinfo.num_components; ++c) {
            cinfo.comp_info[c].h_samp_factor = 1;
            cinfo.comp_info[c].v_samp_factor = 1;
        }
    // Must be settled before jpeg_start_compress, which begins the file. With the JFIF header off,
    // the Exif segment written next directly follows the start-of-image marker. Such a marker may
    // only be written between jpeg_start_compress and the first scanline.
    cinfo.write_JFIF_header = exifDate.empty() ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    if (!exifDate.empty()) {
        // A camera names the size it took the picture at.
        const std::string exif = camera ? ExifBlock(exifDate, orientation, width, height) : ExifBlock(exifDate, orientation);
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                          static_cast<unsigned>(exif.size()));
    }
    // The waves: four across the longer side, whatever the size (gentle enough that two
    // ways of scaling a picture down differ by a step or two of a channel at most).
    const double step = 2 * 3.14159265358979 * 4 / std::max(1, std::max(width, height));
    // Holds the horizontal part of the waves, worked out once instead of for each row. It stays
    // empty for small pictures, whose blue does not use it.
    std::vector<double> across(static_cast<size_t>(camera ? width : 0));
    for (int x = 0; x < static_cast<int>(across.size()); ++x) across[x] = std::sin(x * step + seed);
    std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        const double down = camera ? std::cos(y * step) : 0;
        for (int x = 0; x < width; ++x) {
            // Runs from 0 in the first column to 255 in the last; the max keeps a picture one
            // pixel wide from dividing by zero. The green line does the same down the rows.
            row[x * 3] = static_cast<unsigned char>((x * 255) / std::max(1, width - 1));
            row[x * 3 + 1] = static_cast<unsigned char>((y * 255) / std::max(1, height - 1));
            // The waves stay between 68 and 188, so the cast cannot wrap. The small pattern is
            // meant to wrap at 256: seed 1 at x 3, y 5 gives 53 + 6 = 59.
            row[x * 3 + 2] = camera ? static_cast<unsigned char>(128 + 60 * across[x] * down)
                                    : static_cast<unsigned char>((seed * 53 + (x ^ y)) & 0xff);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    // Writes out what is still buffered; `out` and `outSize` are final only after this call. The
    // buffer belongs to the caller of jpeg_mem_dest, not to the compressor, so it outlives the
    // destroy and is copied and freed here.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string bytes(reinterpret_cast<char*>(out), outSize);
    free(out);
    return bytes;
}

}  // namespace

std::string MakeJpeg(int width, int height, int seed, const std::string& exifDate, int orientation) {
    return Generate(width, height, seed, exifDate, orientation, false);
}

std::string MakeCameraJpeg(int width, int height, int seed, const std::string& exifDate, int orientation) {
    return Generate(width, height, seed, exifDate, orientation, true);
}

namespace {

// A decoded picture, three bytes a pixel, row after row.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

bool IsJpeg(const std::string& bytes) {
    return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// Starts `d` on `jpeg` and reads its header (with its APP1 segments when `keepApp1`);
// false, with `d` destroyed, when it is none. The sample photos are ours: a file that is
// not a JPEG is not decoded.
bool ReadHeader(const std::string& jpeg, jpeg_decompress_struct* d, jpeg_error_mgr* jerr, bool keepApp1) {
    if (!IsJpeg(jpeg)) return false;
    d->err = jpeg_std_error(jerr);
    jpeg_create_decompress(d);
    jpeg_mem_src(d, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
    // Has to come before jpeg_read_header, which is what reads past the APP1 segments; without
    // this request they are skipped. 0xFFFF keeps a segment at its full length.
    if (keepApp1) jpeg_save_markers(d, JPEG_APP0 + 1, 0xFFFF);
    if (jpeg_read_header(d, TRUE) == JPEG_HEADER_OK) return true;
    jpeg_destroy_decompress(d);
    return false;
}

// Decodes `jpeg` at 1/`denom` of its size each way (libjpeg scales while it decodes: 1,
// 2, 4 or 8), keeping its APP1 segments in `app1` when that is given.
bool Decode(const std::string& jpeg, int denom, Picture* out, std::vector<std::string>* app1) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr jerr{};
    if (!ReadHeader(jpeg, &d, &jerr, app1 != nullptr)) return false;
    // The saved segments live in the decompressor's pool: copy them before it goes.
    if (app1 != nullptr)
        for (jpeg_saved_marker_ptr m = d.marker_list; m != nullptr; m = m->next)
            if (m->marker == JPEG_APP0 + 1) app1->emplace_back(reinterpret_cast<const char*>(m->data), m->data_length);
    // The scale must be set between reading the header and starting, since the start fixes the
    // output size. libjpeg rounds up: 4000 at 1/4 gives 1000, 161 gives 41. That is why the sizes
    // below come from output_width and output_height and are not worked out here.
    d.scale_num = 1;
    d.scale_denom = static_cast<unsigned>(denom);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    out->width = static_cast<int>(d.output_width);
    out->height = static_cast<int>(d.output_height);
    out->rgb.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = out->rgb.data() + static_cast<size_t>(d.output_scanline) * out->width * 3;
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

// The picture as a baseline JPEG, with `app1` right after the start of the image (Exif
// wants it there, without JFIF); `quality` 0 is libjpeg's default.
std::string Encode(const Picture& p, const std::vector<std::string>& app1, int quality) {
    jpeg_compress_struct c{};
    jpeg_error_mgr cerr{};
    c.err = jpeg_std_error(&cerr);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&c, &out, &outSize);
    c.image_width = static_cast<JDIMENSION>(p.width);
    c.image_height = static_cast<JDIMENSION>(p.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    if (quality > 0) jpeg_set_quality(&c, quality, TRUE);
    if (!app1.empty()) c.write_JFIF_header = FALSE;
    jpeg_start_compress(&c, TRUE);
    // Each segment goes back in unchanged and in its old order, so a size named in the Exif
    // remains that of the original picture.
    for (const std::string& m : app1)
        jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(m.data()), static_cast<unsigned>(m.size()));
    while (c.next_scanline < c.image_height) {
        // The cast only satisfies libjpeg's row type, which is not const; compressing reads the
        // row and does not change it.
        JSAMPROW r = const_cast<unsigned char*>(p.rgb.data()) + static_cast<size_t>(c.next_scanline) * p.width * 3;
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string bytes(reinterpret_cast<char*>(out), outSize);
    free(out);
    return bytes;
}

// The picture made smaller, to `width` x `height`: each pixel the average of the pixels
// it covers (a box filter).
Picture Shrink(const Picture& p, int width, int height) {
    Picture out;
    out.width = width;
    out.height = height;
    out.rgb.resize(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        // Neighbouring rows of the result share a boundary, so each source row is used once: 5
        // rows shrunk to 2 are split into 0-1 and 2-4. The max keeps at least one row in each
        // span, so `n` below is never 0.
        const int y0 = y * p.height / height, y1 = std::max(y0 + 1, (y + 1) * p.height / height);
        for (int x = 0; x < width; ++x) {
            const int x0 = x * p.width / width, x1 = std::max(x0 + 1, (x + 1) * p.width / width);
            unsigned sum[3] = {0, 0, 0};
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 3; ++c) sum[c] += p.rgb[(static_cast<size_t>(sy) * p.width + sx) * 3 + c];
            const unsigned n = static_cast<unsigned>((y1 - y0) * (x1 - x0));
            unsigned char* to = &out.rgb[(static_cast<size_t>(y) * width + x) * 3];
            // Adding half of `n` rounds to the nearest value instead of down: 10 and 11 average to
            // (21 + 1) / 2 = 11.
            for (int c = 0; c < 3; ++c) to[c] = static_cast<unsigned char>((sum[c] + n / 2) / n);
        }
    }
    return out;
}

// Decodes at a quarter each way, so 4000x3000 gives 1000x750 and 160x120 gives 40x30. Without a
// list to fill, Decode saves no APP1 segments and Encode writes a plain JFIF file.
std::string Scale(const std::string& jpeg, bool keepExif) {
    Picture p;
    std::vector<std::string> app1;
    if (!Decode(jpeg, 4, &p, keepExif ? &app1 : nullptr)) return "";
    return Encode(p, app1, 0);
}

}  // namespace

std::string ScaleJpeg(const std::string& jpeg) { return Scale(jpeg, false); }

std::string ScaleJpegKeepingExif(const std::string& jpeg) { return Scale(jpeg, true); }

// Reads the header only and decodes no pixels. The sizes are left untouched on failure, and a
// turned picture gives its stored sides, not those it is shown with.
bool JpegSize(const std::string& jpeg, int* width, int* height) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr jerr{};
    if (!ReadHeader(jpeg, &d, &jerr, false)) return false;
    *width = static_cast<int>(d.image_width);
    *height = static_cast<int>(d.image_height);
    jpeg_destroy_decompress(&d);
    return true;
}

std::string FitJpeg(const std::string& jpeg, int width, int height) {
    int w = 0, h = 0;
    if (width <= 0 || height <= 0 || !JpegSize(jpeg, &w, &h)) return "";
    // These are the very bytes that came in, Exif included if there is any; only the re-encoding
    // at the end drops it.
    if (w <= width && h <= height) return jpeg;
    // The greater of the two shrinks, so both sides fit; the other side is rounded.
    int tw = width, th = height;
    // Cross-multiplied to compare w / width with h / height without fractions, in 64 bits because
    // products of two sides can pass the range of int. For 4000x3000 into 800x800, 3200000 >
    // 2400000, so the width decides and th is (2400000 + 2000) / 4000 = 600. The max keeps a very
    // thin picture at one pixel instead of none.
    if (static_cast<int64_t>(w) * height > static_cast<int64_t>(h) * width)
        th = std::max(1, static_cast<int>((static_cast<int64_t>(h) * width + w / 2) / w));
    else
        tw = std::max(1, static_cast<int>((static_cast<int64_t>(w) * height + h / 2) / h));
    // Decoded as small as libjpeg can while still as big as the answer, then shrunk.
    int denom = 8;
    while (denom > 1 && ((w + denom - 1) / denom < tw || (h + denom - 1) / denom < th)) denom /= 2;
    Picture p;
    if (!Decode(jpeg, denom, &p, nullptr)) return "";
    // The search for `denom` rounds up as libjpeg does, so the decoded picture is never smaller
    // than the target, as Shrink requires. For 800x600 from 4000x3000, 1/8 gives only 500 across,
    // so 1/4 is taken and 1000x750 is shrunk the rest of the way.
    if (p.width != tw || p.height != th) p = Shrink(p, tw, th);
    return Encode(p, {}, 85);
}

bool MakeSampleMedia(const std::string& folder, SamplePhotos size) {
    const fs::path root(folder);
    bool ok = true;
    const bool camera = size == SamplePhotos::camera;
    const struct {
        const char* path;
        const char* date;
        int width, height, orientation;  // of camera size
    } photos[] = {{"Photos/Holiday/beach.jpg", "2024:07:14 10:30:00", 4000, 3000, 1},
                  {"Photos/Holiday/dunes.jpg", "2024:07:15 18:05:09", 4000, 3000, 6},
                  {"Photos/Home/garden.jpg", "2023:04:02 08:00:01", 3000, 4000, 3}};
    // Runs on through photos and videos, giving each its own pattern: 1 to 3 for the photos, 4 and
    // 5 for the clips.
    int seed = 1;
    for (const auto& p : photos) {
        // The sizes and orientations of the table apply to camera photos only; small ones are all
        // 160x120 with MakeJpeg's default orientation of 1.
        const std::string jpeg = camera ? MakeCameraJpeg(p.width, p.height, seed, p.date, p.orientation)
                                        : MakeJpeg(160, 120, seed, p.date);
        // The write stands before `&& ok`, so an earlier failure does not stop later files from
        // being written. The same order is kept for videos and music.
        ok = WriteBytes(root / p.path, jpeg) && ok;
        ++seed;
    }

    const char* videos[] = {"Videos/clip1.avi", "Videos/clip2.avi"};
    for (const char* v : videos) {
        const fs::path path = root / v;
        std::error_code ec;
        // filesink does not create directories, so this one must exist before the pipeline runs.
        fs::create_directories(path.parent_path(), ec);
        const std::string pipeline = "videotestsrc num-buffers=5 pattern=" + std::to_string(seed) +
                                     " ! video/x-raw,width=64,height=48,framerate=10/1 ! jpegenc ! avimux ! filesink "
                                     "location=" + Quote(path.string());
        if (!RunGst(pipeline) || !fs::exists(path)) ok = WriteBytes(path, SmallAvi(seed)) && ok;
        ++seed;
    }

    const struct {
        const char* path;
        const char* title;
        const char* artist;
        const char* album;
        int track;
    } tracks[] = {{"Music/First Light/01 Dawn.mp3", "Dawn", "Kim Tester", "First Light", 1},
                  {"Music/First Light/02 Noon.mp3", "Noon", "Kim Tester", "First Light", 2},
                  {"Music/Night Songs/01 Dusk.mp3", "Dusk", "Lee Sample", "Night Songs", 1}};
    for (const auto& t : tracks) {
        const fs::path path = root / t.path;
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        const std::string tags = std::string("title=") + t.title + ",artist=" + t.artist + ",album=" + t.album +
                                 ",track-number=" + std::to_string(t.track);
        // The tag list is quoted as one shell word because names such as "First Light" contain
        // spaces.
        const std::string pipeline = "audiotestsrc num-buffers=8 ! lamemp3enc ! taginject tags=" + Quote(tags) +
                                     " ! id3v2mux ! filesink location=" + Quote(path.string());
        // Exit status 0 alone does not show that the tags arrived, so the title is read back with
        // the reader the catalog uses. If it differs, the track is written again from bytes made
        // here.
        if (!RunGst(pipeline) || ReadId3(ReadBytes(path, 65536)).title != t.title)
            ok = WriteBytes(path, SmallMp3(t.title, t.artist, t.album, t.track)) && ok;
    }
    return ok;
}

// Any type other than 1 and 2, including an unset 0, gives "vi".
const char* TypeDir(int catalogType) {
    return catalogType == 1 ? "mu" : catalogType == 2 ? "ph" : "vi";
}

std::string Base64Url(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes after them. Its return value leaves the NUL out, so the resize cuts
    // it off.
    std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    b64.resize(static_cast<size_t>(n));
    for (auto& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return b64;
}

// Takes text with or without its padding; characters that are not base64 give an empty string.
std::string UnBase64Url(const std::string& text) {
    std::string t = text;
    for (auto& c : t) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (t.size() % 4) t.push_back('=');
    std::string out(t.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
    if (n < 0) return "";
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the bytes that padding stands for as zeros, so one is taken off for
    // each "=". "YQ" is padded to "YQ==", decodes to 3 bytes and is cut to 1, the letter a.
    for (size_t i = t.size(); i > 0 && t[i - 1] == '=' && len > 0; --i) --len;
    out.resize(len);
    return out;
}

// The pointer goes into `objects`, so it is good only while the catalog lives and the vector is
// not changed.
const MediaObject* Catalog::Find(const std::string& objectId) const {
    for (const auto& o : objects)
        if (o.objectId == objectId) return &o;
    return nullptr;
}

size_t Catalog::PhotoFileCount() const {
    size_t n = 0;
    for (const MediaObject& o : objects)
        if (o.catalogType == 2 && !o.relPath.empty()) ++n;
    return n;
}

std::map<std::pair<int, std::string>, std::vector<size_t>> Catalog::Collections() const {
    std::map<std::pair<int, std::string>, std::vector<size_t>> out;
    // The type is part of the key because photos and videos in one folder share a collection id.
    // Indexes within a group rise, as the objects are visited in order.
    for (size_t i = 0; i < objects.size(); ++i) out[{objects[i].catalogType, objects[i].collectionId}].push_back(i);
    return out;
}

// Lists the files first, then turns each known type into an object, with an album object before
// the first track of its album. A folder that cannot be opened gives an empty catalog. The
// unchanged sample folder gives ten objects: two albums, three tracks, three photos and two
// videos.
Catalog ReadCatalog(const std::string& folder) {
    Catalog cat;
    const fs::path root(folder);
    std::error_code ec;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the order of the objects, and so the
    // collection files, the same for the same files.
    std::sort(files.begin(), files.end());
    std::map<std::string, size_t> albums;  // album name -> index of its album object
    const std::regex exifDate("[0-9]{4}:[0-9]{2}:[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    for (const fs::path& p : files) {
        const std::string rel = fs::relative(p, root, ec).generic_string();
        // The test for an empty extension is needed because substr(1) on an empty string throws.
        const std::string ext = Lower(p.extension().string().empty() ? "" : p.extension().string().substr(1));
        const std::string parent = fs::path(rel).parent_path().generic_string();
        const uint64_t size = fs::file_size(p, ec);
        MediaObject o;
        o.relPath = rel;
        o.extension = ext;
        // Groups by folder; music replaces this below with an id from the album name. The
        // "folder:" and "album:" prefixes keep a folder and an album of the same name from hashing
        // the same text.
        o.collectionId = Hash16("folder:" + parent);
        auto& cdo = o.cdo;
        cdo.set_source(media_metadata::MEDIA_SOURCE_LIBRARY);
        const std::string title = p.stem().string();
        if (ext == "jpg" || ext == "jpeg" || ext == "mpo") {
            o.catalogType = 2;
            o.objectId = "ph" + Hash16(rel);
            const std::string head = ReadBytes(p, 4096);
            std::smatch m;
            uint64_t date = 0;
            // Takes the first text of that shape near the start of the file, without walking the
            // Exif tables. An all-zero date matches too but becomes 0, so the file time is used,
            // as it is when nothing matches.
            if (std::regex_search(head, m, exifDate)) date = DateNumber(m.str());
            if (date == 0) date = FileDate(p);
            const std::string bytes = ReadBytes(p);
            o.thumbnail = ScaleJpeg(bytes);
            auto* ph = cdo.mutable_photo_item();
            ph->set_absolute_path(p.string());
            ph->set_title(title);
            ph->set_album_name(fs::path(parent).filename().string());
            ph->set_date_time(date);
            ph->set_file_size(size);
            ph->set_file_format(ext == "mpo" ? "MPO" : "JPEG");
            ph->set_date_time_updated(FileDate(p));
            ph->set_orientation(static_cast<uint32_t>(ExifOrientation(head)));
            // The name is set only when there are thumbnail bytes to go with it. The id is encoded
            // with the URL-safe alphabet, so the name has no slash.
            if (!o.thumbnail.empty()) ph->set_thumbnail(Base64Url(o.objectId) + ".jpg");
        } else if (ext == "avi" || ext == "mp4") {
            o.catalogType = 3;
            o.objectId = "vi" + Hash16(rel);
            auto* vi = cdo.mutable_video_item();
            vi->set_absolute_path(p.string());
            vi->set_title(title);
            vi->set_album_name(fs::path(parent).filename().string());
            vi->set_duration_sec(1);
            vi->set_file_size(size);
            vi->set_date_time(FileDate(p));
            vi->set_file_format(ext == "avi" ? "AVI" : "MP4");
        } else if (ext == "mp3") {
            o.catalogType = 1;
            const Id3 tags = ReadId3(ReadBytes(p, 65536));
            const std::string album = tags.album.empty() ? fs::path(parent).filename().string() : tags.album;
            o.collectionId = Hash16("album:" + album);
            o.objectId = "mu" + Hash16(rel);
            // The album is added when its first track turns up, so its artist is that of the first
            // track in path order. Later tracks with the same album name join it, whatever folder
            // they are in.
            if (!albums.count(album)) {
                MediaObject a;
                a.catalogType = 1;
                a.collectionId = o.collectionId;
                a.objectId = "al" + Hash16("album:" + album);
                a.cdo.set_source(media_metadata::MEDIA_SOURCE_LIBRARY);
                a.cdo.mutable_music_album()->set_album_name(album);
                a.cdo.mutable_music_album()->set_album_artist(tags.artist);
                a.cdo.set_object_id(a.objectId);
                // The index is taken before the push, when the size is the place the album will
                // get. An index stays right when the vector grows; a pointer to the album would
                // not.
                albums[album] = cat.objects.size();
                cat.objects.push_back(std::move(a));
            }
            auto* mu = cdo.mutable_music_track();
            mu->set_absolute_path(p.string());
            mu->set_title(tags.title.empty() ? title : tags.title);
            mu->set_artist(tags.artist);
            mu->set_album_ref(cat.objects[albums[album]].objectId);
            mu->set_album_name(album);
            if (tags.track > 0) mu->set_track_number(tags.track);
            mu->set_duration_sec(1);
            mu->set_file_size(size);
            mu->set_file_format("MP3");
            mu->set_date_time(FileDate(p));
        } else {
            // Files of other types leave no object: this jumps past the push at the end of the
            // loop.
            continue;
        }
        // `cdo` refers into `o`, so the id must be set before `o` is moved into the list.
        cdo.set_object_id(o.objectId);
        cat.objects.push_back(std::move(o));
    }
    return cat;
}

// Each member must be a valid index into the catalog's objects, as Collections gives them; they
// are written in the order given.
std::string CollectionFile(const Catalog& catalog, const std::vector<size_t>& members) {
    std::string out;
    // Seven bits a byte, lowest first, the top bit set while more follow: 300 becomes AC 02. The
    // loop tests at its end so that 0 still writes one byte, which makes a file without members 01
    // 00.
    auto varint = [&](uint64_t v) {
        do {
            uint8_t b = v & 0x7f;
            v >>= 7;
            if (v) b |= 0x80;
            out.push_back(static_cast<char>(b));
        } while (v);
    };
    varint(1);
    varint(members.size());
    for (size_t i : members) {
        const std::string m = catalog.objects[i].cdo.SerializeAsString();
        // A serialized protobuf message does not mark its own end, so a reader needs the size to
        // find the next one.
        varint(m.size());
        out += m;
    }
    return out;
}

}  // namespace zqe_pc
