// The PC's media: a folder of sample media made at set-up (photos with EXIF dates,
// short videos, music files with tags; all generated here, nothing from outside), the
// catalog read back from the folder's files, and the catalog's collection files.
//
// Thread safety: free functions without shared state; a Catalog is a plain value.
#ifndef ZQE_TESTING_PC_PC_MEDIA_H
#define ZQE_TESTING_PC_PC_MEDIA_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "media_metadata_types.pb.h"

namespace zqe_pc {

// The sample photos' size: small (160x120, quick to make and read: tests) or of a
// camera's (4000x3000 and 3000x4000, a few MB, Exif orientations 1, 6 and 3: the main job).
enum class SamplePhotos { small, camera };

// Writes the sample media into `folder` (made when missing): Photos/<album>/*.jpg with
// EXIF DateTimeOriginal and Orientation, Videos/*.avi (motion JPEG, through gst-launch-1.0
// when it is installed, else a small RIFF file of our own), Music/<album>/*.mp3 with ID3v2
// title, artist, album and track tags. True when every file was written.
bool MakeSampleMedia(const std::string& folder, SamplePhotos photos = SamplePhotos::small);

// A baseline JPEG of `width` x `height` with a pattern chosen by `seed` (red grows to
// the right, green downwards: a turned picture shows it); with a non-empty `exifDate`
// ("YYYY:MM:DD HH:MM:SS") it carries an EXIF block with that DateTimeOriginal and
// `orientation` (Exif's 1 to 8). Empty on failure.
std::string MakeJpeg(int width, int height, int seed, const std::string& exifDate, int orientation = 1);
// The same as a camera's photo: broad shapes instead of the fine pattern (a picture
// scaled down by any filter looks alike), stored at a camera's high quality; about
// 2.5 MB at 4000x3000; its Exif also names the picture's size (PixelXDimension and
// PixelYDimension), as a camera's does.
std::string MakeCameraJpeg(int width, int height, int seed, const std::string& exifDate, int orientation);
// The same picture scaled down (about 1/4 each way), for thumbnails. Empty on failure.
std::string ScaleJpeg(const std::string& jpeg);
// The same, keeping the original's APP1 segments (its Exif: capture dates, orientation),
// as a photo stream's low-resolution copy does. Empty on failure.
std::string ScaleJpegKeepingExif(const std::string& jpeg);
// The picture fitted within `width` x `height`, its proportions kept and never
// enlarged, its pixels as stored (without its Exif): a media server's answer to a
// request for a size. A picture that fits already is answered as it is. Empty on failure.
std::string FitJpeg(const std::string& jpeg, int width, int height);
// The size of a JPEG's picture as stored (from its header); false when it is none.
bool JpegSize(const std::string& jpeg, int* width, int* height);

struct MediaObject {
    std::string objectId;
    std::string collectionId;     // no "_"
    int catalogType = 0;          // 1 music, 2 photo, 3 video
    std::string relPath;          // below the folder, "/" separated; empty for albums
    std::string extension;        // lower case, without "."
    std::string thumbnail;        // thumbnail bytes (photos), empty when none
    media_metadata::ContentDirectoryObject cdo;
};

struct Catalog {
    std::vector<MediaObject> objects;
    const MediaObject* Find(const std::string& objectId) const;
    // The photos with a file (what the daemon lists as the PC's photos).
    size_t PhotoFileCount() const;
    // (catalog type, collection id) -> indexes into objects.
    std::map<std::pair<int, std::string>, std::vector<size_t>> Collections() const;
};

// Reads the catalog from the folder's files: JPEG and multi-picture (.mpo, of format
// "MPO", its thumbnail made from its first picture) photos (date from EXIF, else the
// file time), AVI/MP4 videos, MP3 tracks (tags from ID3v2) and one album object per
// music album. Object and collection ids are stable functions of the paths and tags.
Catalog ReadCatalog(const std::string& folder);

// One collection file: version 1, the count, then each object's size and message.
std::string CollectionFile(const Catalog& catalog, const std::vector<size_t>& members);

// "mu", "ph" or "vi".
const char* TypeDir(int catalogType);
// URL-safe base64 with "=" padding.
std::string Base64Url(const std::string& bytes);
std::string UnBase64Url(const std::string& text);

}  // namespace zqe_pc

#endif
