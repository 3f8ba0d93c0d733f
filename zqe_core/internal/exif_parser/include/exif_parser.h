// Capture time of a photo file, read from the date texts of its Exif and TIFF data.
//
// Reads JPEG files (the Exif block of their APP1 segment) and TIFF files (including the
// camera raw formats built on TIFF). Nothing else is recognised as an image here.
#ifndef ZQE_EXIF_PARSER_H
#define ZQE_EXIF_PARSER_H

#include <stdint.h>

// Calendar fields of a capture time as the camera wrote them (its wall clock, no zone).
// Fields that the date text did not supply are 0. The last two fields are always 0.
typedef struct {
    uint32_t year;
    uint32_t month;   // 1..12 for a well-formed date
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
    uint32_t unused1;
    uint32_t unused2;
} EXIFDateTime;

// Reads the capture time of the image at `path`. The date text is the first present of
// Exif "DateTimeDigitized", Exif "DateTimeOriginal" and TIFF "DateTime"; it is read as
// "year:month:day hour:minute:second". A text of another form only logs a warning
// ("Got unexpected datetime - %s") and fills what it can; the rest stays 0.
//
// On success returns 0, fills *dateTime and stores in *seconds the seconds since
// 1970-01-01 00:00:00 of that calendar date and clock time taken as UTC (no zone shift,
// whatever the device's time zone). Either output may be null when not wanted.
// Returns VPL_ERR_FAIL (-9099) when the file cannot be read as a JPEG or TIFF image or
// holds none of the three dates (warning "No date time in exif info - %s"); the outputs
// are then left untouched.
//
// Thread-safe: every call stands alone.
#ifdef __cplusplus
extern "C" {
#endif

int EXIFGetImageTimestamp(const char* path, EXIFDateTime* dateTime, int64_t* seconds);

#ifdef __cplusplus
}
#endif

#endif
