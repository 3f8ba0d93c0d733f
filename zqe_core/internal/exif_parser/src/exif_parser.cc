#include "exif_parser.h"

#include "exif_reader.h"
#include "log.h"
#include "vpl_error.h"
#include "vpl_fs.h"

#include <limits>

namespace {

// Reads a file by position: the TIFF structure of a raw photo may place its directories
// anywhere, so the file is not read whole.
class FileSource final : public exif::ByteSource {
public:
    // Photo folders hold whatever users put there: the open must not wait for the writer
    // of a named pipe, and only a regular file is read at all.
    explicit FileSource(const char* path) : handle_(VPLFile_Open(path, O_RDONLY | O_NONBLOCK, 0)) {
        VPLFS_stat_t st;
        if (VPLFile_IsValidHandle(handle_) && VPLFS_FStat(handle_, &st) == VPL_OK && st.type == VPLFS_TYPE_FILE) {
            size_ = st.size;
        }
    }
    ~FileSource() override {
        if (VPLFile_IsValidHandle(handle_)) {
            VPLFile_Close(handle_);
        }
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    uint64_t size() const override { return size_; }

    bool read(uint64_t offset, void* buf, size_t n) const override {
        if (!VPLFile_IsValidHandle(handle_) || offset > size_ || n > size_ - offset ||
            offset > static_cast<uint64_t>(std::numeric_limits<VPLFile_offset_t>::max())) {
            return false;
        }
        if (VPLFile_Seek(handle_, static_cast<VPLFile_offset_t>(offset), SEEK_SET) < 0) {
            return false;
        }
        auto* out = static_cast<char*>(buf);
        size_t done = 0;
        while (done < n) {
            const ssize_t got = VPLFile_Read(handle_, out + done, n - done);
            if (got == VPL_ERR_INTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            done += static_cast<size_t>(got);
        }
        return true;
    }

private:
    VPLFile_handle_t handle_;
    uint64_t size_ = 0;
};

}  // namespace

extern "C" int EXIFGetImageTimestamp(const char* path, EXIFDateTime* dateTime, int64_t* seconds) {
    exif::ImageDates dates;
    const std::string* text = nullptr;
    if (path != nullptr) {
        FileSource file(path);
        if (exif::readImageDates(file, &dates)) {
            text = exif::pickDateText(dates);
        }
    }
    if (text == nullptr) {
        LOG_WARN("No date time in exif info - %s", path != nullptr ? path : "(null)");
        return VPL_ERR_FAIL;
    }
    if (!exif::looksLikeDateTime(*text)) {
        LOG_WARN("Got unexpected datetime - %s", text->c_str());
    }
    EXIFDateTime dt;
    exif::scanDateTime(*text, &dt);
    if (dateTime != nullptr) {
        *dateTime = dt;
    }
    if (seconds != nullptr) {
        *seconds = exif::secondsSinceEpochUtc(dt);
    }
    return VPL_OK;
}
