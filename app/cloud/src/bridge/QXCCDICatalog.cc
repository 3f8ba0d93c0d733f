// The catalog query and the media-object parser: one daemon query for one kind of
// catalog entry on one media server, each returned object turned into an app record.
//
// The objects come from another device's catalog, so every text is checked: bytes that
// are not UTF-8, an address that does not parse or a date that is no date leave the
// property unset.
#include "base/QXPAppLog.h"
#include "cloud/QXCCDICommander.h"
#include "foundation/NSLocale.h"
#include "foundation/UTF8.h"

namespace {

using media_metadata::MCAMetadataQueryObject;

// Text of a present field: the empty text for an absent one, unset for invalid UTF-8.
std::optional<std::string> text(bool present, const std::string& value) {
    // Absent and invalid stay distinguishable: an absent field gives the empty text, and bytes
    // that are not UTF-8 give nullopt.
    if (!present) return std::string();
    if (!UTF8_IsValid(value)) return std::nullopt;
    return value;
}

// Differs from text() only for an absent field, which is unset here instead of empty.
std::optional<std::string> plainText(bool present, const std::string& value) {
    if (!present) return std::nullopt;
    if (!UTF8_IsValid(value)) return std::nullopt;
    return value;
}

// The UTF-8 check comes before parsing, so NSURL never receives invalid bytes.
std::optional<NSURL> url(bool present, const std::string& value) {
    if (!present || !UTF8_IsValid(value)) return std::nullopt;
    return NSURL::URLWithString(value);
}

// A video date: the decimal digits of yyyyMMddHHmmss in the device's time zone.
std::optional<NSDate> videoDate(uint64_t value) {
    NSDateFormatter f;
    f.setDateFormat("yyyyMMddHHmmss");
    f.setTimeZone(NSTimeZone::systemTimeZone());
    const std::string digits = std::to_string(value);
    // The format has exactly 14 digits, and shorter or longer numbers stop here: 0 becomes "0" and
    // is no date, while 20240229123000 goes on to the parser.
    if (digits.size() != 14) return std::nullopt;
    // If the formatter reads 20230230120000 as 2 March, it writes back 20230302120000, and the
    // mismatch below rejects the date.
    auto date = f.dateFromString(digits);
    // The formatter is lenient about some out-of-range fields; a date must read back as
    // the same digits to count.
    if (!date || f.stringFromDate(*date) != digits) return std::nullopt;
    return date;
}

// Fills the ids shared by tracks, albums, photos and videos. An object without a cdo gets an empty
// id, just like a cdo without an object id; only invalid UTF-8 leaves the id unset.
void common(const MCAMetadataQueryObject& o, QXMediaRecord& r) {
    r.collection_id = text(o.has_collection_id(), o.collection_id());
    r.id = o.has_cdo() ? text(o.cdo().has_object_id(), o.cdo().object_id()) : std::string();
}

QXMediaRecordPtr musicTrack(const MCAMetadataQueryObject& o, int i) {
    auto r = std::make_shared<QXMusic>();
    // The index is the object's position in the daemon's reply.
    r->index = i;
    r->albumID = std::string();
    common(o, *r);
    r->url = url(o.has_url(), o.url());
    r->thumbnailUrl = url(o.has_thumbnail_url(), o.thumbnail_url());
    // The track details count only if the cdo really holds a music track; otherwise the branch
    // below sets empty defaults and the record is still returned.
    if (o.has_cdo() && o.cdo().has_music_track()) {
        const auto& t = o.cdo().music_track();
        r->title = text(t.has_title(), t.title());
        r->albumName = text(t.has_album_name(), t.album_name());
        r->albumArtist = text(t.has_album_artist(), t.album_artist());
        r->albumRef = text(t.has_album_ref(), t.album_ref());
        r->artist = text(t.has_artist(), t.artist());
        r->checksum = text(t.has_checksum(), t.checksum());
        // Absent dates and an absent duration leave the new record's own values in place, whereas
        // size, length and track number are set to 0 when absent.
        if (t.has_date_time()) r->dateTime = t.date_time();
        if (t.has_date_time_updated()) r->dateTimeUpdate = t.date_time_updated();
        if (t.has_duration_sec()) r->durationSec = t.duration_sec();
        r->path = text(t.has_absolute_path(), t.absolute_path());
        r->fileFormat = text(t.has_file_format(), t.file_format());
        r->fileSize = t.has_file_size() ? t.file_size() : 0;
        r->genre = text(t.has_genre(), t.genre());
        r->length = t.has_length() ? t.length() : 0;
        r->trackNumber = t.has_track_number() ? static_cast<uint32_t>(t.track_number()) : 0;
        r->year = text(t.has_year(), t.year());
        r->composer = text(t.has_composer(), t.composer());
        r->discNumber = text(t.has_disk_number(), t.disk_number());
    } else {
        // Year, composer, disc number and the two dates are not touched here and keep what a new
        // QXMusic holds.
        r->title = r->albumName = r->albumArtist = r->albumRef = r->artist = r->checksum = std::string();
        r->path = r->fileFormat = r->genre = std::string();
        r->durationSec = 0;
        r->fileSize = 0;
        r->length = 0;
        r->trackNumber = 0;
    }
    return r;
}

QXMediaRecordPtr musicAlbum(const MCAMetadataQueryObject& o) {
    auto r = std::make_shared<QXMusicAlbum>();
    common(o, *r);
    r->url = url(o.has_url(), o.url());
    r->thumbnailUrl = url(o.has_thumbnail_url(), o.thumbnail_url());
    if (o.has_cdo() && o.cdo().has_music_album()) {
        const auto& a = o.cdo().music_album();
        // An album entry without a track count yields no record, and parseMediaObjects_ForType
        // skips the null. An object with no album entry at all is kept, with a count of 0.
        if (!a.has_album_trackcount()) return nullptr;  // dropped
        r->name = text(a.has_album_name(), a.album_name());
        r->artist = text(a.has_album_artist(), a.album_artist());
        r->thumbnail = text(a.has_album_thumbnail(), a.album_thumbnail());
        r->trackCount = a.album_trackcount();
        r->trackSize = a.has_album_tracksize() ? a.album_tracksize() : 0;
    } else {
        r->name = r->artist = r->thumbnail = std::string();
        r->trackCount = 0;
        r->trackSize = 0;
    }
    return r;
}

// Artists and genres differ only in the record type and in the member that takes the name, so that
// member is passed as a pointer to member. has says whether f is really present in the object;
// without it the name is empty and the counts are 0.
template <typename Record, typename Fields>
QXMediaRecordPtr artistOrGenre(const MCAMetadataQueryObject& o, bool has, const Fields& f,
                               std::optional<std::string> Record::*name, bool hasName, const std::string& nameValue) {
    auto r = std::make_shared<Record>();
    // Sets the id as common() does, but leaves collection_id alone.
    r->id = o.has_cdo() ? text(o.cdo().has_object_id(), o.cdo().object_id()) : std::string();
    if (has) {
        (*r).*name = text(hasName, nameValue);
        r->albumCount = f.has_album_count() ? f.album_count() : 0;
        r->itemTotalSize = f.has_item_total_size() ? f.item_total_size() : 0;
        r->trackCount = f.has_track_count() ? f.track_count() : 0;
    } else {
        (*r).*name = std::string();
        r->albumCount = 0;
        r->itemTotalSize = 0;
        r->trackCount = 0;
    }
    return r;
}

QXMediaRecordPtr photoItem(const MCAMetadataQueryObject& o, int i) {
    auto r = std::make_shared<QXPhoto>();
    r->index = i;
    r->albumID = std::string();
    common(o, *r);
    // Photo addresses are kept as text and are not parsed, unlike those of tracks and videos. An
    // absent address is unset, not empty.
    r->url = plainText(o.has_url(), o.url());
    r->thumbnailUrl = plainText(o.has_thumbnail_url(), o.thumbnail_url());
    if (o.has_cdo() && o.cdo().has_photo_item()) {
        const auto& p = o.cdo().photo_item();
        r->title = text(p.has_title(), p.title());
        r->orientation = p.has_orientation() ? p.orientation() : 0;
        r->albumName = text(p.has_album_name(), p.album_name());
        r->dateTime = p.has_date_time() ? p.date_time() : 0;
        r->dateTimeUpdate = p.has_date_time_updated() ? p.date_time_updated() : 0;
        r->dimension = text(p.has_dimensions(), p.dimensions());
        r->fileFormat = text(p.has_file_format(), p.file_format());
        r->fileSize = p.has_file_size() ? p.file_size() : 0;
    } else {
        // Orientation and the two dates are not set here and keep the new record's values.
        r->title = r->albumName = r->dimension = r->fileFormat = std::string();
        r->fileSize = 0;
        r->albumTotalCount = 0;
        r->albumTotalSize = 0;
    }
    return r;
}

template <typename Record, typename Fields>
QXMediaRecordPtr album(const MCAMetadataQueryObject& o, bool has, const Fields& a, bool urlKind) {
    auto r = std::make_shared<Record>();
    common(o, *r);
    // The address properties differ in type: a video album holds parsed URLs, a photo album plain
    // text. if constexpr compiles only the branch that fits Record; an ordinary if would have to
    // compile both assignments for both types.
    if constexpr (std::is_same_v<Record, QXVideoAlbum>) {
        r->url = url(o.has_url(), o.url());
        r->thumbnailUrl = url(o.has_thumbnail_url(), o.thumbnail_url());
    } else {
        r->url = plainText(o.has_url(), o.url());
        r->thumbnailUrl = plainText(o.has_thumbnail_url(), o.thumbnail_url());
    }
    (void)urlKind;
    // Each field is set only when present, so a missing count or size keeps the record's initial
    // value and is not forced to 0. A name that is not UTF-8 becomes unset.
    if (has) {
        if (a.has_album_name()) r->name = plainText(true, a.album_name());
        if (a.has_item_count()) r->totalCount = a.item_count();
        if (a.has_item_total_size()) r->totalSize = a.item_total_size();
    }
    return r;
}

QXMediaRecordPtr videoItem(const MCAMetadataQueryObject& o, int i) {
    auto r = std::make_shared<QXVideo>();
    r->index = i;
    r->albumID = std::string();
    common(o, *r);
    r->url = url(o.has_url(), o.url());
    r->thumbnailUrl = url(o.has_thumbnail_url(), o.thumbnail_url());
    if (o.has_cdo() && o.cdo().has_video_item()) {
        const auto& v = o.cdo().video_item();
        r->title = text(v.has_title(), v.title());
        r->albumName = text(v.has_album_name(), v.album_name());
        // The number is packed decimal digits, not a count of seconds, and a value that is no real
        // date leaves the property unset. Tracks and photos store their date numbers unconverted.
        if (v.has_date_time()) r->dateTime = videoDate(v.date_time());
        if (v.has_date_time_updated()) r->dateTimeUpdate = videoDate(v.date_time_updated());
        if (v.has_duration_sec()) r->durationSec = v.duration_sec();
        r->path = text(v.has_absolute_path(), v.absolute_path());
        r->fileFormat = text(v.has_file_format(), v.file_format());
        r->fileSize = v.has_file_size() ? v.file_size() : 0;
    } else {
        r->title = r->albumName = r->path = r->fileFormat = std::string();
        r->durationSec = 0;
        r->fileSize = 0;
    }
    return r;
}

}  // namespace

// Turns the reply's objects into records in reply order. The result can be shorter than the reply,
// because music albums without a track count are left out.
std::vector<QXMediaRecordPtr> QXCCDICommander::parseMediaObjects_ForType(const ccd::MCAQueryMetadataObjectsOutput& output,
                                                                         unsigned type) {
    std::vector<QXMediaRecordPtr> out;
    static const char* const names[] = {"QXMediaTypeMusicTrack:", "QXMediaTypeMusicAlbum:", "QXMediaTypeMusicArtist:",
                                        "QXMediaTypeMusicGenre:", "QXMediaTypePhotoItem:",  "QXMediaTypePhotoAlbum: count: %i",
                                        "QXMediaTypeVideoItem:",  "QXMediaTypeVideoAlbum:"};
    // Must come before names[type - 1]: type 0 would wrap around and 9 would read past the eight
    // entries. A negative type cast to unsigned by the caller is a huge number and also ends here
    // with an empty result.
    if (type < 1 || type > 8) return out;
    QXPAppLog(names[type - 1], output.content_objects_size());
    for (int i = 0; i < output.content_objects_size(); ++i) {
        const auto& o = output.content_objects(i);
        QXMediaRecordPtr r;
        switch (type) {
            case 1: r = musicTrack(o, i); break;
            case 2: r = musicAlbum(o); break;
            // Artists, genres and both kinds of album are read from fields of the object itself,
            // while tracks, music albums, photos and videos are read from its cdo. Of these, music
            // albums are the exception among the albums: case 2 looks inside the cdo.
            case 3:
                r = artistOrGenre<QXMusicArtist>(o, o.has_music_artist(), o.music_artist(), &QXMusicArtist::artist,
                                                 o.music_artist().has_artist(), o.music_artist().artist());
                break;
            case 4:
                r = artistOrGenre<QXMusicGenre>(o, o.has_music_genre(), o.music_genre(), &QXMusicGenre::genre,
                                                o.music_genre().has_genre(), o.music_genre().genre());
                break;
            case 5: r = photoItem(o, i); break;
            case 6: r = album<QXPhotoAlbum>(o, o.has_photo_album(), o.photo_album(), false); break;
            case 7: r = videoItem(o, i); break;
            case 8: r = album<QXVideoAlbum>(o, o.has_video_album(), o.video_album(), true); break;
        }
        // Only musicAlbum can return null. Tracks, photos and videos are never dropped, so their
        // index equals their place in out.
        if (r) out.push_back(std::move(r));
    }
    return out;
}

// Runs one query and replaces the content of list with the parsed records. The daemon's result
// code is returned unchanged; a null list is refused before anything is sent.
int QXCCDICommander::getMetadataObjects_forType_fromMediaServer_search_sortBy(std::vector<QXMediaRecordPtr>* list,
                                                                              int type, uint64_t mediaServerId,
                                                                              const std::string* search,
                                                                              const std::string* sort) {
    QXPAppLog("Begin testMCAQueryMetadataObjects for type: %i", type);
    if (!list) return QX_ERROR_REQUIRED_MISSING;
    ccd::MCAQueryMetadataObjectsInput in;
    ccd::MCAQueryMetadataObjectsOutput out;
    in.set_cloud_device_id(mediaServerId);
    // A type the daemon's enum does not know is sent as a photo query. The parser still gets the
    // original number, so a type outside 1 to 8 leaves list empty whatever comes back.
    in.set_filter_field(media_metadata::DBFilterType_t_IsValid(type) ? static_cast<media_metadata::DBFilterType_t>(type)
                                                                     : media_metadata::MCA_MDQUERY_PHOTOITEM);
    // A null search is sent as an empty text, while a null sort leaves the field unset in the
    // request.
    in.set_search_field(search ? *search : std::string());
    if (sort) in.set_sort_field(*sort);
    const int rc = port_->MCAQueryMetadataObjects(in, out);
    // Cleared whatever rc is, so after a failed query the caller does not keep the records of an
    // earlier one.
    list->clear();
    auto records = parseMediaObjects_ForType(out, static_cast<unsigned>(type));
    list->insert(list->end(), records.begin(), records.end());
    return rc;
}
