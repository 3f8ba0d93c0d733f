/*
 * Builds the extension tables and supplies the ordering that makes their lookups ignore case. Each
 * public function passes a literal list of groups, one MIME type with its extensions, to a shared
 * helper that empties the caller's map and inserts one entry per extension. The ordering folds
 * only A to Z, so the result does not depend on the process locale.
 */
#include "util_mime_types.h"

#include <algorithm>
#include <initializer_list>

namespace {

// Holds only pointers and a view of a temporary array, which lives until the fill call that
// receives it ends; a group must not be stored beyond that.
struct MimeGroup {
    const char* mimeType;
    std::initializer_list<const char*> extensions;
};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void fill(MimeTypeMap& map, std::initializer_list<MimeGroup> groups) {
    map.clear();
    for (const MimeGroup& group : groups) {
        for (const char* extension : group.extensions) {
            // Both texts are copied into the map's strings. An extension listed twice in one table
            // would silently take the type of its later group.
            map[extension] = group.mimeType;
        }
    }
}

}  // namespace

bool case_insensitive_less::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is
        // signed. "JPG" and "jpg" are each not less than the other, which makes them the same key.
        return static_cast<unsigned char>(lowerAscii(x)) < static_cast<unsigned char>(lowerAscii(y));
    });
}

void Util_FillVideoMimeTypes(MimeTypeMap& map) {
    fill(map, {
        {"video/mpeg", {"mp2", "mpa", "mpeg", "mp3", "mpg", "mpe", "mpv2"}},
        {"video/mp4", {"mp4"}},
        {"video/quicktime", {"mov", "qt"}},
        {"video/x-la-asf", {"lsf", "lsx"}},
        {"video/x-ms-asf", {"asf", "asr", "asx"}},
        {"video/x-ms-wmv", {"wmv"}},
        {"video/x-msvideo", {"avi"}},
        {"video/x-sgi-movie", {"movie"}},
        {"video/x-m4v", {"m4v"}},
        {"video/vnd.mpegurl", {"m4u", "mxu"}},
        {"video/x-dv", {"dv", "dif"}},
    });
}

// Near-identical extensions can differ in type: "mid" gives "audio/mid" but "midi" gives
// "audio/midi".
void Util_FillAudioMimeTypes(MimeTypeMap& map) {
    fill(map, {
        {"audio/x-aac", {"aac"}},
        {"audio/basic", {"au", "snd"}},
        {"audio/x-ms-wma", {"wma"}},
        {"audio/mid", {"mid", "rmi"}},
        {"audio/midi", {"kar", "midi"}},
        {"audio/mpeg", {"mp3", "mp2", "mpga"}},
        {"audio/x-aiff", {"aif", "aifc", "aiff"}},
        {"audio/x-mpegurl", {"m3u"}},
        {"audio/x-pn-realaudio", {"ra", "ram"}},
        {"audio/x-wav", {"wav"}},
        {"audio/mp4a-latm", {"m4a", "m4b", "m4p"}},
    });
}

// "jfif" maps to "image/pipeg", not to the "image/jpeg" of "jpg".
void Util_FillImageMimeTypes(MimeTypeMap& map) {
    fill(map, {
        {"image/bmp", {"bmp"}},
        {"image/cgm", {"cgm"}},
        {"image/gif", {"gif"}},
        {"image/pict", {"pic", "pct", "pict"}},
        {"image/jpeg", {"jpg", "jpe", "jpeg"}},
        {"image/ief", {"ief"}},
        {"image/jp2", {"jp2"}},
        {"image/pipeg", {"jfif"}},
        {"image/png", {"png"}},
        {"image/tiff", {"tif", "tiff"}},
        {"image/svg+xml", {"svg"}},
        {"image/x-icon", {"ico"}},
        {"image/x-portable-pixmap", {"ppm"}},
        {"image/x-portable-anymap", {"pnm"}},
        {"image/x-portable-bitmap", {"pbm"}},
        {"image/x-portable-graymap", {"pgm"}},
        {"image/vnd.djvu", {"djv", "djvu"}},
        {"image/x-macpaint", {"mac", "pnt", "pntg"}},
        {"image/x-quicktime", {"qti", "qtif"}},
        {"image/x-cmu-raster", {"ras"}},
        {"image/x-rgb", {"rgb"}},
        {"image/vnd.wap.wbmp", {"wbmp"}},
        {"image/x-xbitmap", {"xbm"}},
        {"image/x-xpixmap", {"xpm"}},
        {"image/x-xwindowdump", {"xwd"}},
    });
}
