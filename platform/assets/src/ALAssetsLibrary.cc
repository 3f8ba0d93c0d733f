/*
 * Serves a folder of pictures and videos as a photo library: listing, lookup by URL, reading
 * bytes, thumbnails and saving. Library calls queue their work on one serial queue, where scan()
 * checks access and syncs the index into a list of records, and the answer is then posted to the
 * main queue. Groups, assets and representations carry copies of those records and go back to the
 * file on disk when asked for bytes or pixels, so a file may have changed or vanished since the
 * scan. Saves go through saveFile, which reserves a name, has the caller's function write it, and
 * scans again to learn the new asset's URL.
 */
#include "assets/ALAssetsLibrary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSString.h"
#include "imageio/CGImageQt.h"
#include "media/MPMoviePlayerController.h"
#include "internal.h"
#include "log.h"

namespace {

// Guards g_settings, which any thread may read or replace. It is held just long enough to copy the
// struct, so no file work happens under it.
std::mutex g_settingsMutex;
ALAssetsLibrarySettings g_settings;

NSError assetsError(long code, const std::string& text) { return NSError::errorWithDomain_code(ALAssetsLibraryErrorDomain, code, text); }

// XDG_PICTURES_DIR of user-dirs.dirs, as xdg-user-dir reads it; ~/Pictures otherwise.
std::string xdgPictures() {
    // Without HOME the base is an empty string, so the fallbacks become "/.config/user-dirs.dirs"
    // and "/Pictures".
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string file = (config && *config ? std::string(config) : h + "/.config") + "/user-dirs.dirs";
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_PICTURES_DIR=\"";
        // The prefix test comes first: an empty line fails it and is skipped before back() could
        // be called on an empty string.
        if (line.rfind(key, 0) != 0 || line.back() != '"') continue;
        // Cuts the key and the closing quote: XDG_PICTURES_DIR="$HOME/Photos" leaves $HOME/Photos,
        // which the next step turns into the home folder plus "/Photos" (5 is the length of
        // "$HOME").
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.rfind("$HOME", 0) == 0) value = h + value.substr(5);
        // Takes the first entry that is an absolute path without a "/.." in it. Relative, empty or
        // climbing values are passed over and the search goes on, ending in the ~/Pictures
        // default.
        if (!value.empty() && value[0] == '/' && value.find("/..") == std::string::npos) return value;
    }
    return h + "/Pictures";
}

// The poster cache also takes its folder from this path, so pointing the index elsewhere moves the
// posters with it.
std::string indexPath(const ALAssetsLibrarySettings& s) {
    if (!s.indexPath.empty()) return s.indexPath;
    return NSSearchPathForDirectoriesInDomains(NSCachesDirectory, NSUserDomainMask, true)[0] + "/assets-index.sqlite";
}

// Exif orientation 1-8 to the image orientation 0-7.
int imageOrientationOf(int exif) {
    // Indexed by the Exif value itself, so slot 0 is only padding: Exif 6 gives 3 (right), Exif 8
    // gives 2 (left). Values outside 1-8 count as 0 (up). The table in
    // UIImageWriteToSavedPhotosAlbum is the inverse of this one; change both together.
    static const int map[9] = {0, 0, 4, 1, 5, 6, 3, 7, 2};
    return exif >= 1 && exif <= 8 ? map[exif] : 0;
}

// idOfURL parses this exact shape, and saved URLs must stay valid across runs, so the prefix and
// the order of id before ext have to stay in step with it.
std::string assetURLOf(const ALAssetRecord& r) {
    return "assets-library://asset/asset." + r.ext + "?id=" + r.uuid + "&ext=" + r.ext;
}

// The id of an asset URL, empty when it is not one.
std::string idOfURL(const std::string& url) {
    const std::string prefix = "assets-library://asset/asset.";
    if (url.rfind(prefix, 0) != 0) return {};
    size_t id = url.find("?id=");
    if (id == std::string::npos) return {};
    size_t end = url.find('&', id);
    // Skips the four characters of "?id=" and stops before the next '&':
    // "...asset.JPG?id=AB12&ext=JPG" gives "AB12". Without an '&' the rest of the string is the
    // id. The ext part is not checked.
    return url.substr(id + 4, end == std::string::npos ? std::string::npos : end - id - 4);
}

void onMain(std::function<void()> block) { dispatch_async(dispatch_get_main_queue(), std::move(block)); }

}  // namespace

void ALAssetsLibrary_SetSettings(const ALAssetsLibrarySettings& settings) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settings = settings;
}

// Returns a copy, so a caller works with one consistent set of values even if another thread
// replaces the settings meanwhile.
ALAssetsLibrarySettings ALAssetsLibrary_Settings() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_settings;
}

// Read from the settings on each call, and from user-dirs.dirs when no folder is set. Trailing
// slashes are cut ("/data/pics//" becomes "/data/pics") because callers append "/Camera Roll" and
// saveFile compares full paths as text; a lone "/" is kept.
std::string ALAssetsLibrary_LibraryRoot() {
    std::string root = ALAssetsLibrary_Settings().libraryRoot;
    if (root.empty()) root = xdgPictures();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// ---------------------------------------------------------------------------------------
// Representations, assets, groups

std::string ALAssetRepresentation::url() const { return assetURLOf(r_); }
// With no slash in the path, rfind gives npos, npos + 1 wraps to 0, and the whole path is the
// name.
std::string ALAssetRepresentation::filename() const { return r_.path.substr(r_.path.rfind('/') + 1); }
// Chosen from the upper-case extension alone, without opening the file. MPO counts as JPEG because
// such a file starts with an ordinary JPEG image; what matches no test, such as MP4 and M4V, falls
// through to MPEG-4.
std::string ALAssetRepresentation::UTI() const {
    if (r_.ext == "JPG" || r_.ext == "JPEG" || r_.ext == "MPO") return kUTTypeJPEG;
    if (r_.ext == "PNG") return kUTTypePNG;
    if (r_.ext == "GIF") return kUTTypeGIF;
    if (r_.ext == "TIF" || r_.ext == "TIFF") return kUTTypeTIFF;
    if (r_.ext == "WEBP") return kUTTypeWebP;
    if (r_.ext == "MOV") return "com.apple.quicktime-movie";
    return "public.mpeg-4";
}
int ALAssetRepresentation::orientation() const { return imageOrientationOf(r_.exifOrientation); }

// Reads the file anew on each call and describes its first image; a video gives an empty
// dictionary.
NSDictionary ALAssetRepresentation::metadata() const {
    if (r_.video) return {};
    return CGImageSourceCopyPropertiesAtIndex(CGImageSourceCreateWithURL(r_.path), 0);
}

CGImageRef ALAssetRepresentation::fullResolutionImage() const {
    if (r_.video) return nullptr;
    return CGImageSourceCreateImageAtIndex(CGImageSourceCreateWithURL(r_.path), 0);
}

// Opens and closes the file on each call, so no descriptor outlives it and a representation can be
// shared between threads. *error is left untouched on success: callers that use it to tell the end
// of the file from a failure must pass in a fresh one.
size_t ALAssetRepresentation::getBytes_fromOffset_length_error(uint8_t* buffer, int64_t offset, size_t length,
                                                               NSError* error) const {
    int fd = open(r_.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = assetsError(ALAssetsLibraryDataUnavailableError, "the asset's file is gone");
        return 0;
    }
    struct stat st{};
    fstat(fd, &st);
    // Checked against the file's present size, not the size in the record. An offset equal to the
    // size is allowed and reads 0 bytes without an error, which is how copyToPath finds the end.
    if (offset < 0 || offset > st.st_size) {
        close(fd);
        if (error) *error = assetsError(ALAssetsLibraryDataUnavailableError, "offset beyond the asset");
        return 0;
    }
    size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on until the buffer is full or the
    // file ends. An interrupted read is simply tried again.
    while (done < length) {
        ssize_t n = pread(fd, buffer + done, length - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            if (error) *error = NSError::posix(errno);
            return 0;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done;
}

// Uses the size on disk now rather than the recorded one. A file of exactly the cap is still read;
// one byte more is refused before any memory is taken for it.
std::optional<std::string> ALAssetRepresentation::dataWithCap(NSError* error) const {
    struct stat st{};
    if (stat(r_.path.c_str(), &st) != 0) {
        if (error) *error = assetsError(ALAssetsLibraryDataUnavailableError, "the asset's file is gone");
        return std::nullopt;
    }
    if (static_cast<uint64_t>(st.st_size) > ALAssetsLibrary_Settings().wholeReadCap) {
        if (error) *error = assetsError(ALAssetsLibraryDataTooLargeError, "asset too large to read whole");
        return std::nullopt;
    }
    std::string out(static_cast<size_t>(st.st_size), '\0');
    size_t n = getBytes_fromOffset_length_error(reinterpret_cast<uint8_t*>(out.data()), 0, out.size(), error);
    if (n != out.size()) {
        // A short read without an error means the file shrank between stat and the read. An error
        // already set by the read is more precise, so it is kept.
        if (error && !*error) *error = assetsError(ALAssetsLibraryDataUnavailableError, "the asset changed while read");
        return std::nullopt;
    }
    return out;
}

// Reads piece by piece until a read gives 0 bytes without an error. A 40,000-byte file takes
// pieces of 16,384, 16,384 and 7,232 bytes, then an empty read at offset 40,000 ends the loop. The
// early returns leave before commit, so the target name is not replaced by a partial copy.
bool ALAssetRepresentation::copyToPath(const std::string& path, NSError* error) const {
    auto out = NSAtomicFileWriter::writerForPath(path, 0644, error);
    if (!out) return false;
    uint8_t buf[16384];
    int64_t offset = 0;
    while (true) {
        // A new error object for each piece, because 0 bytes alone could mean either the end or a
        // failure.
        NSError e;
        size_t n = getBytes_fromOffset_length_error(buf, offset, sizeof buf, &e);
        if (e) {
            if (error) *error = e;
            return false;
        }
        if (n == 0) break;
        if (!out->write(reinterpret_cast<const char*>(buf), n, error)) return false;
        offset += static_cast<int64_t>(n);
    }
    return out->commit(error);
}

NSValueBox ALAsset::valueForProperty(const std::string& property) const {
    if (property == ALAssetPropertyType) return r_.video ? ALAssetTypeVideo : ALAssetTypePhoto;
    if (property == ALAssetPropertyDate) return NSDate::dateWithTimeIntervalSince1970(r_.date);
    // An empty value for photos, so callers can tell "has no duration" from a video of 0 seconds.
    if (property == ALAssetPropertyDuration) return r_.video ? NSValueBox(r_.duration) : NSValueBox();
    if (property == ALAssetPropertyOrientation) return imageOrientationOf(r_.exifOrientation);
    if (property == ALAssetPropertyAssetURL) return assetURLOf(r_);
    // An asset has a single representation, so the list holds one type and the URL dictionary one
    // entry, both keyed by the same UTI.
    ALAssetRepresentation rep(r_);
    if (property == ALAssetPropertyRepresentations) return NSArray{NSValueBox(rep.UTI())};
    if (property == ALAssetPropertyURLs) return NSDictionary{{rep.UTI(), assetURLOf(r_)}};
    return {};
}

std::shared_ptr<ALAssetRepresentation> ALAsset::defaultRepresentation() const {
    return std::make_shared<ALAssetRepresentation>(r_);
}

namespace {

// A video's poster frame at most 512 pixels on its long side, decoded once and kept as a
// JPEG in a folder beside the index, named by the asset and its file's size and date so a
// changed file gets a new one.
CGImageRef videoPoster(const ALAssetRecord& r) {
    std::string folder = NSString::stringByDeletingLastPathComponent(indexPath(ALAssetsLibrary_Settings())) + "/posters";
    char name[128];
    // Size and whole seconds of the date are part of the name: a 1,048,576-byte video dated
    // 1700000000.5 ends in "-1048576-1700000000.jpg". A changed file therefore misses the old
    // entry instead of showing a stale frame.
    std::snprintf(name, sizeof name, "/%s-%llu-%lld.jpg", r.uuid.c_str(), static_cast<unsigned long long>(r.size),
                  static_cast<long long>(r.date));
    std::string cached = folder + name;
    // A cached poster that is absent or cannot be decoded gives null here, and the frame is then
    // taken from the video again.
    if (CGImageRef image = CGImageSourceCreateImageAtIndex(CGImageSourceCreateWithURL(cached), 0)) return image;
    CGImageRef poster = MPMoviePlayer_PosterFrame(r.path, 512);
    if (!poster) return nullptr;
    // Keeping the poster is optional: if encoding, making the folder or writing fails, the decoded
    // frame is still returned and the next call decodes it again.
    if (auto jpeg = ImageIO_EncodeJPEG(poster, 0.8)) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        NSData_writeToFile_atomically(*jpeg, cached, true);
    }
    return poster;
}

// Only shrinks: an image whose longer side already fits is returned as it is. With side 256, a 512
// x 288 poster becomes 256 x 144.
CGImageRef scaledToFit(const CGImageRef& image, int side) {
    if (!image) return nullptr;
    const QImage& q = CGImage_QImage(*image);
    if (std::max(q.width(), q.height()) <= side) return image;
    return CGImage_FromQImage(q.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace

CGImageRef ALAsset::aspectRatioThumbnail() const {
    if (r_.video) return scaledToFit(videoPoster(r_), 256);
    return CGImageSourceCreateThumbnailAtIndex(CGImageSourceCreateWithURL(r_.path), 0, 256, true);
}

// Starts from an image of up to 512 pixels rather than 150, because the crop keeps only the
// shorter side and needs pixels to spare. For 512 x 384 the square is 384 wide, cut at x = 64, y =
// 0, and then scaled to 150 x 150.
CGImageRef ALAsset::thumbnail() const {
    CGImageRef image = r_.video ? videoPoster(r_)
                                : CGImageSourceCreateThumbnailAtIndex(CGImageSourceCreateWithURL(r_.path), 0, 512, true);
    if (!image) return nullptr;
    const QImage& q = CGImage_QImage(*image);
    int side = std::min(q.width(), q.height());
    QImage square = q.copy((q.width() - side) / 2, (q.height() - side) / 2, side, side);
    return CGImage_FromQImage(square.scaled(150, 150, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

NSValueBox ALAssetsGroup::valueForProperty(const std::string& property) const {
    if (property == ALAssetsGroupPropertyName) return name_;
    // Widened to unsigned long before boxing, so readers of the value should expect that integer
    // type.
    if (property == ALAssetsGroupPropertyType) return static_cast<unsigned long>(ALAssetsGroupSavedPhotos);
    if (property == ALAssetsGroupPropertyPersistentID) return id_;
    if (property == ALAssetsGroupPropertyURL) return "assets-library://group/?id=" + id_;
    return {};
}

CGImageRef ALAssetsGroup::posterImage() const {
    if (assets_.empty()) return nullptr;
    // Records are ordered oldest first, so the last one is the newest. This decodes a picture, or
    // possibly a video frame, on the calling thread.
    return ALAsset(assets_.back()).thumbnail();
}

// An asset object is made for each step, so two enumerations give different objects for the same
// file; compare them by URL, not by pointer. The same stop flag is handed to the end call, where
// its value no longer matters.
void ALAssetsGroup::enumerateAssetsUsingBlock(const std::function<void(std::shared_ptr<ALAsset>, long, bool*)>& block) const {
    bool stop = false;
    for (size_t i = 0; i < assets_.size() && !stop; ++i) block(std::make_shared<ALAsset>(assets_[i]), static_cast<long>(i), &stop);
    block(nullptr, static_cast<long>(NSNotFound), &stop);
}

// ---------------------------------------------------------------------------------------
// The library

ALAssetsLibrary::ALAssetsLibrary() : queue_(dispatch_queue_create("assets.library", DISPATCH_QUEUE_SERIAL)) {}

// The index path, the watched folder and the quiet period are taken from the settings once, here.
// The object has to be held by a shared_ptr, because the asynchronous calls use shared_from_this;
// the private constructor ensures that.
std::shared_ptr<ALAssetsLibrary> ALAssetsLibrary::create() {
    std::shared_ptr<ALAssetsLibrary> library(new ALAssetsLibrary());
    ALAssetsLibrarySettings s = ALAssetsLibrary_Settings();
    library->index_ = std::make_unique<AssetIndex>(indexPath(s));
    std::weak_ptr<ALAssetsLibrary> weak = library;
    // The library owns the watcher, so the callback holds only a weak pointer; a strong one would
    // form a cycle and the library would never be destroyed. A change that arrives after the last
    // owner has gone is dropped.
    library->watcher_ = std::make_unique<LibraryWatcher>(ALAssetsLibrary_LibraryRoot(), s.changeQuietPeriod, [weak] {
        if (auto lib = weak.lock()) NSNotificationCenter::defaultCenter().postNotificationName_object(ALAssetsLibraryChangedNotification, lib);
    });
    return library;
}

ALAssetsLibrary::~ALAssetsLibrary() {
    watcher_.reset();
    // Work still queued holds the library alive, so nothing runs after this point; the
    // index closes with it.
}

// Worked out afresh on each call from the setting and the folder's permissions, and answers only
// Denied or Authorized.
ALAuthorizationStatus ALAssetsLibrary::authorizationStatus() {
    if (ALAssetsLibrary_Settings().denied) return ALAuthorizationStatusDenied;
    std::string root = ALAssetsLibrary_LibraryRoot();
    // A library folder that is not there has nothing to refuse: the library is empty (a
    // first saved picture makes the folder), as a desktop's is before the user keeps a
    // picture. One that is there but cannot be read is refused.
    struct stat st {};
    // Only ENOENT counts as "not there". Other failures, such as a parent folder that may not be
    // entered, go on to access(), which decides.
    if (stat(root.c_str(), &st) != 0 && errno == ENOENT) return ALAuthorizationStatusAuthorized;
    // A folder needs read permission to list its names and execute permission to reach the files
    // in it, so both are required.
    return access(root.c_str(), R_OK | X_OK) == 0 ? ALAuthorizationStatusAuthorized : ALAuthorizationStatusDenied;
}

// Call on queue_ only, since it uses index_. `error` must not be null, and it is written only on
// failure, so pass one that is still clear and test it before using the list.
std::vector<ALAssetRecord> ALAssetsLibrary::scan(NSError* error) {
    std::vector<ALAssetRecord> out;
    if (authorizationStatus() != ALAuthorizationStatusAuthorized) {
        *error = assetsError(ALAssetsLibraryAccessUserDeniedError, "access to the photo library is refused");
        return out;
    }
    if (!index_->sync(ALAssetsLibrary_LibraryRoot(), out))
        *error = assetsError(ALAssetsLibraryDataUnavailableError, "the library index cannot be opened");
    return out;
}

void ALAssetsLibrary::enumerateGroupsWithTypes_usingBlock_failureBlock(uint32_t types, GroupBlock block, FailureBlock failure) {
    // The queued block keeps this reference, so the library and its index outlive the work even if
    // the caller lets go of the library at once.
    auto self = std::static_pointer_cast<ALAssetsLibrary>(shared_from_this());
    dispatch_async(queue_, [self, types, block, failure] {
        NSError error;
        std::vector<ALAssetRecord> assets = self->scan(&error);
        if (error) {
            onMain([failure, error] {
                if (failure) failure(error);
            });
            return;
        }
        auto group = std::make_shared<ALAssetsGroup>("Saved Photos", "saved-photos", std::move(assets));
        onMain([block, group, types] {
            bool stop = false;
            // `types` is a bit mask: ALAssetsGroupAll contains bit 16 and gets the group, while a
            // mask without that bit gets just the end call. `block` is called without a test, so
            // it must not be empty; `failure` may be.
            if (types & ALAssetsGroupSavedPhotos) block(group, &stop);
            block(nullptr, &stop);
        });
    });
}

// Scans the whole folder before looking up the id, so a deleted file is reported as not found even
// if its URL was valid earlier. Exactly one of `found` and `error` is set when the block goes to
// the main queue, which is what makes the two outcomes exclusive.
void ALAssetsLibrary::assetForURL_resultBlock_failureBlock(const std::string& url, AssetBlock result, FailureBlock failure) {
    auto self = std::static_pointer_cast<ALAssetsLibrary>(shared_from_this());
    dispatch_async(queue_, [self, url, result, failure] {
        NSError error;
        std::vector<ALAssetRecord> assets = self->scan(&error);
        std::shared_ptr<ALAsset> found;
        if (!error) {
            std::string id = idOfURL(url);
            for (const auto& r : assets)
                if (!id.empty() && r.uuid == id) found = std::make_shared<ALAsset>(r);
            if (!found) error = assetsError(ALAssetsLibraryAssetNotFoundError, "no asset for that URL");
        }
        onMain([result, failure, found, error] {
            if (found) {
                if (result) result(found);
            } else if (failure) {
                failure(error);
            }
        });
    });
}

// Captures its arguments by value, because the caller's strings and errors are gone by the time
// the main queue runs the block. An empty completion is allowed.
void ALAssetsLibrary::deliverWrite(WriteBlock completion, const std::string& url, const NSError& error) {
    onMain([completion, url, error] {
        if (completion) completion(url, error);
    });
}

// Runs on queue_ and calls `write` before returning, which is why callers may pass lambdas that
// capture by reference. `write` gets a path where an empty file already stands and must replace
// it; a false result makes the save fail. Each way out delivers the completion once.
void ALAssetsLibrary::saveFile(const std::function<bool(const std::string&, NSError*)>& write, const std::string& ext,
                               WriteBlock completion) {
    if (authorizationStatus() != ALAuthorizationStatusAuthorized) {
        deliverWrite(completion, "", assetsError(ALAssetsLibraryAccessUserDeniedError, "access to the photo library is refused"));
        return;
    }
    std::string folder = ALAssetsLibrary_LibraryRoot() + "/Camera Roll";
    NSError error;
    if (!NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(folder, true, &error)) {
        deliverWrite(completion, "", assetsError(ALAssetsLibraryWriteFailedError, "cannot make the Camera Roll folder"));
        return;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "IMG_%Y%m%d_%H%M%S", &tm);
    std::string path;
    // Tries the plain name first, then "-1" up to "-999": a second save in the same second gives
    // "IMG_20240305_140709-1.JPG". O_EXCL makes creating the file the test for a free name, so two
    // processes cannot take the same one.
    for (int n = 0; n < 1000 && path.empty(); ++n) {
        std::string candidate = folder + "/" + stamp + (n ? "-" + std::to_string(n) : "") + "." + ext;
        int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            path = candidate;
        } else if (errno != EEXIST) {
            // Errors other than "exists", such as a full disk or missing permission, would hit the
            // next name too, so the search ends at once.
            break;
        }
    }
    if (path.empty() || !write(path, &error)) {
        // Removes the empty placeholder, or it would remain as a broken picture in the folder. The
        // path is empty when no name could be reserved, and then `write` was not called either.
        if (!path.empty()) unlink(path.c_str());
        deliverWrite(completion, "", assetsError(ALAssetsLibraryWriteFailedError, "cannot write into the Camera Roll"));
        return;
    }
    // The index gives the new file its id, so the URL is known only after this scan. If the file
    // is not among the records, the save is reported as failed although the file stays on disk.
    std::vector<ALAssetRecord> assets = scan(&error);
    std::string url;
    for (const auto& r : assets)
        if (r.path == path) url = assetURLOf(r);
    deliverWrite(completion, url, url.empty() ? assetsError(ALAssetsLibraryWriteFailedError, "the saved file is not in the library") : NSError{});
}

void ALAssetsLibrary::writeImageToSavedPhotosAlbum_metadata_completionBlock(const CGImageRef& image, const NSDictionary& metadata,
                                                                            WriteBlock completion) {
    // Returns without calling the completion; callers that need an answer for a null image must
    // test for it first.
    if (!image) return;
    auto self = std::static_pointer_cast<ALAssetsLibrary>(shared_from_this());
    dispatch_async(queue_, [self, image, metadata, completion] {
        self->saveFile(
            [&](const std::string& path, NSError* error) {
                std::optional<std::string> jpeg = ImageIO_EncodeJPEG(image, 1.0, metadata, error);
                return jpeg && NSData_writeToFile_atomically(*jpeg, path, true, error);
            },
            "JPG", completion);
    });
}

void ALAssetsLibrary::writeImageDataToSavedPhotosAlbum_metadata_completionBlock(const std::string& data,
                                                                                const NSDictionary& metadata,
                                                                                WriteBlock completion) {
    auto self = std::static_pointer_cast<ALAssetsLibrary>(shared_from_this());
    dispatch_async(queue_, [self, data, metadata, completion] {
        CGImageSourceRef source = CGImageSourceCreateWithData(data);
        // The type comes from the bytes, as there is no file name to go by. It is checked before
        // saveFile so that data which is no image never creates a placeholder.
        std::string type = CGImageSourceGetType(source);
        if (type.empty()) {
            self->deliverWrite(completion, "", assetsError(ALAssetsLibraryWriteFailedError, "not an image"));
            return;
        }
        std::string ext = type == kUTTypePNG ? "PNG" : type == kUTTypeGIF ? "GIF" : type == kUTTypeTIFF ? "TIF" : type == kUTTypeWebP ? "WEBP" : "JPG";
        self->saveFile(
            [&](const std::string& path, NSError* error) {
                std::string bytes = data;
                // Metadata is merged for JPEG only; other formats are written byte for byte and
                // the dictionary is ignored. A failed merge fails the save rather than storing the
                // picture without its metadata.
                if (ext == "JPG" && metadata.count() > 0) {
                    std::optional<std::string> merged = ImageIO_WriteMetadata(data, metadata, error);
                    if (!merged) return false;
                    bytes = std::move(*merged);
                }
                return NSData_writeToFile_atomically(bytes, path, true, error);
            },
            ext, completion);
    });
}

void ALAssetsLibrary::writeVideoAtPathToSavedPhotosAlbum_completionBlock(const std::string& source, WriteBlock completion) {
    auto self = std::static_pointer_cast<ALAssetsLibrary>(shared_from_this());
    dispatch_async(queue_, [self, source, completion] {
        // The extension alone decides whether the file is taken as a video: "clip.mov" gives
        // "MOV", which also becomes the extension of the saved copy.
        std::string ext = source.substr(source.rfind('.') + 1);
        std::transform(ext.begin(), ext.end(), ext.begin(), ::toupper);
        std::optional<bool> video = AssetTypeIsVideo(ext);
        if (!video || !*video) {
            self->deliverWrite(completion, "", assetsError(ALAssetsLibraryWriteFailedError, "not a video the library takes"));
            return;
        }
        struct stat st{};
        // Checked before a name is reserved, so a missing source gets its own error instead of the
        // general write failure.
        if (stat(source.c_str(), &st) != 0) {
            self->deliverWrite(completion, "", assetsError(ALAssetsLibraryDataUnavailableError, "no such video"));
            return;
        }
        // Only the path is filled in, because copyToPath and the reads beneath it use no other
        // field of the record.
        ALAssetRecord r;
        r.path = source;
        self->saveFile([&](const std::string& path, NSError* error) { return ALAssetRepresentation(r).copyToPath(path, error); },
                       ext, completion);
    });
}

namespace {
// Made on first use with the settings in force at that moment, then kept until the process ends.
// The lock keeps two threads from creating two libraries over the same index.
std::shared_ptr<ALAssetsLibrary> sharedLibrary() {
    static std::mutex m;
    static std::shared_ptr<ALAssetsLibrary> library;
    std::lock_guard<std::mutex> lock(m);
    if (!library) library = ALAssetsLibrary::create();
    return library;
}
}  // namespace

void UIImageWriteToSavedPhotosAlbum(const CGImageRef& image, std::function<void(const NSError&)> completion) {
    sharedLibrary()->writeImageToSavedPhotosAlbum_metadata_completionBlock(image, {}, [completion](const std::string&, const NSError& e) {
        if (completion) completion(e);
    });
}

void UIImageWriteToSavedPhotosAlbum(const UIImagePtr& image, std::function<void(const NSError&)> completion) {
    // The overload for CGImageRef ends silently on a null image, so null is answered here to let
    // the completion report it.
    if (!image || !image->CGImage()) {
        if (completion)
            completion(NSError::errorWithDomain_code(ALAssetsLibraryErrorDomain, ALAssetsLibraryWriteFailedError,
                                                     "No image"));
        return;
    }
    // The picture as it is seen: the image's orientation drawn into the pixels.
    static constexpr int kExifOfOrientation[] = {1, 3, 8, 6, 2, 4, 5, 7};
    // The table turns an image orientation back into its Exif value: 3 (right) becomes 6, 2 (left)
    // becomes 8. Orientation 0 is already upright and skips the redraw, as does a value outside
    // the table.
    int o = image->imageOrientation();
    CGImageRef upright = o > 0 && o < 8 ? ImageIO_RedrawUpright(image->CGImage(), kExifOfOrientation[o]) : image->CGImage();
    UIImageWriteToSavedPhotosAlbum(upright, std::move(completion));
}

// Drops the asset URL that the library hands back and passes on only the error, which is clear on
// success.
void UISaveVideoAtPathToSavedPhotosAlbum(const std::string& path, std::function<void(const NSError&)> completion) {
    sharedLibrary()->writeVideoAtPathToSavedPhotosAlbum_completionBlock(path, [completion](const std::string&, const NSError& e) {
        if (completion) completion(e);
    });
}
