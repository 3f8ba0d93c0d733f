// The Photrail download folder as the app reads it: the daemon brings the stream's photos
// from the user's other devices into folders of the first level of CR_DOWN; every entry of
// such a folder is one stream photo. Hidden entries (a name beginning with ".") and plain
// files of the first level contribute nothing.
//
// A photo's date is a date number (the fourteen digits "yyyyMMddHHmmss"): the Exif
// digitized date when the image carries one, else its TIFF date, else the digits of its
// file name (without extension and "_", so "20130102_030405.png" gives 20130102030405).
//
// Thread safety: plain functions over the file system; callable from any thread.
#ifndef ZQE_APP_CLOUD_QXPHOTRAIL_H
#define ZQE_APP_CLOUD_QXPHOTRAIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/QXMediaRecords.h"
#include "foundation/NSValueBox.h"

#define QXPhotrailAlbumName "Photrail"

// The leading number of `text` with automatic base ("0x" hexadecimal, "0" octal, else
// decimal), read up to the first character that is no digit of that base; 0 without a
// leading digit; UINT64_MAX when it does not fit.
uint64_t QXPhotrailReadDateDigits(const std::string& text);

// The date number of an image with the properties `properties` (those of its first image;
// empty for no image) whose file is named `fileName`.
uint64_t QXPhotrailDateNumber(const NSDictionary& properties, const std::string& fileName);

// The date number of the file at `path`, its image properties read through ImageIO (a
// file over kQXPhotrailImageReadLimit bytes is not read and is dated by its name).
constexpr uint64_t kQXPhotrailImageReadLimit = 256ull << 20;
uint64_t QXPhotrailDateOfFile(const std::string& path);

// Appends to `list` one record per stream photo under `downloadFolder`, sorted by title
// (canonically equivalent titles count as equal; equal titles in no set order). True
// when the folder and each of its device folders were listed, so that the records are
// all the stream holds on the device; false when one could not be (the folder missing
// included), the records then being those that could be read.
bool QXPhotrailReadFolder(const std::string& downloadFolder, std::vector<QXPhotoPtr>& list);

// Removes the file of a stream record. 0 when the record's files are removed or already
// gone; -14001, removing nothing, for no record, a record of another album, or a record
// whose address names anything but a file inside `downloadFolder` (its canonical path,
// links followed, must lie below the folder's).
int QXPhotrailDeleteItem(const QXPhotoPtr& photo, const std::string& downloadFolder);

#endif
