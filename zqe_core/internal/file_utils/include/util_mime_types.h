// Media type tables: the MIME type of a media file by its file-name extension, one table
// for video, one for audio and one for images.
#ifndef ZQE_UTIL_MIME_TYPES_H
#define ZQE_UTIL_MIME_TYPES_H

#include <map>
#include <string>

// Key order of the media type maps: byte-wise comparison of the two texts with every
// character turned to lower case as the C library's tolower does in the default locale
// (ASCII only); a text that is a prefix of the other comes first. Lookups in a map with
// this order are case-insensitive ("JPG" finds "jpg").
struct case_insensitive_less {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Extension without the dot (for example "jpg") -> MIME type (for example "image/jpeg").
typedef std::map<std::string, std::string, case_insensitive_less> MimeTypeMap;

// Each replaces the whole content of `map` with one table: 23 video extensions, 21 audio
// extensions or 34 image extensions. "mp2" and "mp3" are in both the video table
// ("video/mpeg") and the audio table ("audio/mpeg"); a user that merges tables inserts
// without overwriting, so the table added first wins.
// The tables are constant: these may be called from any thread, each on its own map.
void Util_FillVideoMimeTypes(MimeTypeMap& map);
void Util_FillAudioMimeTypes(MimeTypeMap& map);
void Util_FillImageMimeTypes(MimeTypeMap& map);

#endif
