// The media catalog database of the signed-in user: one SQLite file per user that records,
// for each of the user's media servers (cloud PCs, known by their 64-bit device ids), the
// collections it publishes per catalog type with their timestamps, and every music track,
// music album, video and photo of those collections. Filled from the metadata collection
// files and queried for the app's cloud albums and photos.
//
// File: <directory>/<user id in lowercase hex without leading zeros>.metadb2, schema
// version 10; a file of another version or another user is deleted and made anew.
//
// Every operation that runs SQL takes its statement from the connection's statement cache
// (prepared from the whole text on first use, kept until the connection closes), binds,
// steps and resets it on every path; the first failure ends the operation and is
// logged and returned as -(17100 + SQLite result) (CCD_McaDbSqliteToCode). Unsigned 64-bit
// values are stored as the signed integer of the same bits. A failed write inside a
// transaction leaves the writes that succeeded until the caller rolls it back.
//
// Without an open database every operation that runs SQL gives CCD_ERROR_MCA_DB_NOT_OPEN.
//
// Not thread-safe (REQUIRES: external synchronization): the catalog access serialises
// every call under its catalog mutex. The connection itself is opened in SQLite's
// serialized mode with a 60 s busy time-out and the write-ahead log.
#ifndef ZQE_MCA_DB_HPP
#define ZQE_MCA_DB_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <sqlite3.h>

#include "SqliteStatement.hpp"
#include "media_metadata_types.pb.h"

#define MCA_DB_SCHEMA_VERSION 10
#define MCA_DB_FILE_EXTENSION ".metadb2"
// getMcaDbInitialized: the initialized column holds neither NULL nor an integer.
#define MCA_DB_ERR_BAD_INITIALIZED (-1)

class McaControlDB {
public:
    using QueryResults = google::protobuf::RepeatedPtrField<media_metadata::MCAMetadataQueryObject>;

    // No connection, empty path.
    McaControlDB() = default;
    // Closes the connection (closeDB).
    virtual ~McaControlDB();
    McaControlDB(const McaControlDB&) = delete;
    McaControlDB& operator=(const McaControlDB&) = delete;

    // ----- Database (file, schema, version record) -------------------------------------

    // Opens the user's file in `directory`, or creates it, or deletes and re-creates it
    // when it cannot be opened or read, or holds another schema version or another user.
    // On success returns 0 with `needsPopulating` true when the catalog must be filled
    // from the collection files (new file, or one never marked initialized) and then
    // marked with setMcaDbInitialized(true). On failure returns the failing step's code;
    // the database stays open if it was opened.
    int createOrOpenMetadataDB(const std::string& directory, uint64_t userId, bool& needsPopulating);

    // Opens `path` (writable, created when missing). CCD_ERROR_MCA_DB_ALREADY_OPEN when that
    // path is open already (it stays open); another open path is closed first.
    // CCD_ERROR_MCA_DB_OPEN on failure, with no connection held.
    int openDB(const std::string& path);
    // Finalizes the kept statements and closes the connection if any; a close failure is
    // only logged. Always 0.
    int closeDB();
    // Runs the creation script (tables and indexes that are missing).
    // CCD_ERROR_MCA_DB_NOT_OPEN, CCD_ERROR_MCA_DB_CREATE_TABLES.
    int initTables();
    // Adds the `initialized` column to a version table that lacks it.
    void alterTableAddInitializedColumnVersion10();
    int beginTransaction();
    int commitTransaction();
    // Undoes every write since beginTransaction and ends the transaction; the error of
    // ROLLBACK when no transaction was open (SQLite may have ended it after a failed
    // write already, with the same effect).
    int rollbackTransaction();
    // Writes the whole version row (id 1), so `initialized` becomes NULL.
    int insertMcaDbVersion(uint64_t userId, uint64_t version);
    // `version` = the schema version of the row of that user; 0 and
    // CCD_ERROR_MCA_DB_NO_VERSION when there is none, CCD_ERROR_MCA_DB_BAD_COLUMN_TYPE when
    // it is not an integer.
    int getMcaDbVersion(uint64_t userId, uint64_t& version);
    int setMcaDbInitialized(bool initialized);
    // false for NULL, no row or 0; MCA_DB_ERR_BAD_INITIALIZED for a value of another type.
    int getMcaDbInitialized(bool& initialized);

    // ----- Writes ----------------------------------------------------------------------

    // Stores the object with the writer of its first media part present (music_track,
    // music_album, video_item, photo_item); CCD_ERROR_MM_INVALID_CDO for none.
    int updateContentDirectoryObject(uint64_t cloudPcId, const std::string& collectionId,
                                     const media_metadata::ContentDirectoryObject& cdo);
    // Insert or replace one row (key: object id and cloud PC id); optional fields absent
    // are NULL. CCD_ERROR_MM_INVALID_CDO when the object lacks the writer's media part.
    int updateMusicTrack(uint64_t cloudPcId, const std::string& collectionId,
                         const media_metadata::ContentDirectoryObject& cdo);
    int updateMusicAlbum(uint64_t cloudPcId, const std::string& collectionId,
                         const media_metadata::ContentDirectoryObject& cdo);
    int updateVideo(uint64_t cloudPcId, const std::string& collectionId,
                    const media_metadata::ContentDirectoryObject& cdo);
    // The orientation is stored modulo 360.
    int updatePhoto(uint64_t cloudPcId, const std::string& collectionId,
                    const media_metadata::ContentDirectoryObject& cdo);

    // Delete one collection's rows of one table.
    int deleteMusicTracks(uint64_t cloudPcId, const std::string& collectionId);
    int deleteMusicAlbums(uint64_t cloudPcId, const std::string& collectionId);
    int deleteVideos(uint64_t cloudPcId, const std::string& collectionId);
    int deletePhotos(uint64_t cloudPcId, const std::string& collectionId);
    // Delete one media server's rows of one table.
    int deleteMusicTracksByCloudPcId(uint64_t cloudPcId);
    int deleteMusicAlbumsByCloudPcId(uint64_t cloudPcId);
    int deleteVideosByCloudPcId(uint64_t cloudPcId);
    int deletePhotosByCloudPcId(uint64_t cloudPcId);
    // Every media and collection row of the media server. Each delete runs whatever the
    // others gave; the collection delete's failure, else the last media delete's failure.
    int deleteCatalog(uint64_t cloudPcId);

    // Insert or replace the collection row (key: cloud PC id and collection id, so the
    // same id under another catalog type of the same server is replaced).
    int updateCollection(uint64_t cloudPcId, media_metadata::CatalogType_t catalogType,
                         const std::string& collectionId, uint64_t timestamp);
    // The collection's media rows of its type's tables, then its row; the row is deleted
    // even when a media delete failed (whose failure is then returned).
    int deleteCollection(uint64_t cloudPcId, media_metadata::CatalogType_t catalogType,
                         const std::string& collectionId);
    // `out` (cleared first) = collection id -> timestamp of one catalog.
    // CCD_ERROR_MCA_DB_BAD_COLUMN_TYPE for a damaged row (entries read before stay).
    int getCollections(uint64_t cloudPcId, media_metadata::CatalogType_t catalogType,
                       std::map<std::string, uint64_t>& out);
    // `out` (cleared first) = the media servers that have stored collections.
    int getCloudPcIds(std::vector<uint64_t>& out);
    // 1, 2, 3 for the three types; -1 (logged) for any other value, which matches no row.
    int catalogTypeToInt(media_metadata::CatalogType_t catalogType);

    // ----- Queries ---------------------------------------------------------------------
    // Each empties `out`, then appends one result per row of the media server `cloudPcId`.
    // `searchField` (may be empty) is a condition over the queried table's columns and
    // `sortField` (may be empty) an ordering by them, in the grammar of McaQueryGrammar.hpp;
    // their literals are bound, never pasted. A text outside the grammar gives
    // CCD_ERROR_MCA_QUERY_REFUSED (-17101) with `out` empty. A column that holds a value of
    // the wrong type (or a media source that is not a MediaSource_t value) ends the query
    // with CCD_ERROR_MCA_DB_BAD_COLUMN_TYPE, leaving the results appended so far.

    // Rows of music_tracks.
    int getMusicTracks(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                       QueryResults& out);
    // Rows of music_albums (search and sort over its columns); the first album of each
    // collection gets the track count and size of that collection's tracks.
    int getMusicAlbums(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                       QueryResults& out);
    // One result per artist of music_tracks.
    int getMusicArtist(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                       QueryResults& out);
    // One result per genre of music_tracks; tracks without a genre form the group of the
    // empty genre.
    int getMusicGenre(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                      QueryResults& out);
    // Rows of photos.
    int getPhotos(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                  QueryResults& out);
    // One result per photo collection of the media server, represented by a photo of that
    // server with the collection's smallest title (search and sort over photos' columns
    // choose among the representatives).
    int getPhotoAlbums(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                       QueryResults& out);
    // Rows of videos.
    int getVideos(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                  QueryResults& out);
    // One result per video collection.
    int getVideoAlbums(uint64_t cloudPcId, const std::string& searchField, const std::string& sortField,
                       QueryResults& out);

private:
    int runSimple(const char* function, const std::string& sql);
    int deleteByCollection(const char* function, const char* table, uint64_t cloudPcId,
                           const std::string& collectionId);
    int deleteByCloudPcId(const char* function, const char* table, uint64_t cloudPcId);

    sqlite3* db_ = nullptr;
    std::string dbPath_;
    // The prepared statements of db_; emptied before db_ is closed.
    SqliteStatementCache statements_;
};

#endif
