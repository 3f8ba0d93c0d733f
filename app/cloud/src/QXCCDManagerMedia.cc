// The cloud manager's media reads, photo addresses and Photrail folders. Placeholder
// bodies until this part of the manager is built.
#include "cloud/QXCCDManager.h"

// Gives no address for any photo, format or size, so callers must handle nullopt.
std::optional<NSURL> QXCCDManager::readPhotoURL_withFormat_width_height(const NSURL&, const std::string&, int32_t,
                                                                        int32_t) {
    return std::nullopt;
}
// The list is neither filled nor cleared, here and in the other read methods below. Entries from
// an earlier read stay in it, and 0 says nothing about its content.
int QXCCDManager::readPhotoAlbumsFromCCD(std::vector<QXMediaRecordPtr>*) { return 0; }
int QXCCDManager::readPhotosFromCCD(std::vector<QXMediaRecordPtr>*) { return 0; }
int QXCCDManager::readVideos(std::vector<QXMediaRecordPtr>*) { return 0; }
// The condition and the sort field are pointers and are not read, so null is accepted for both.
int QXCCDManager::readVideos_WithSQLCondition_sortByField(std::vector<QXMediaRecordPtr>*, const std::string*,
                                                          const std::string*) {
    return 0;
}
int QXCCDManager::readVideoAlbums(std::vector<QXMediaRecordPtr>*) { return 0; }
int QXCCDManager::readVideoAlbums_WithSQLCondition_sortByField(std::vector<QXMediaRecordPtr>*, const std::string*,
                                                               const std::string*) {
    return 0;
}
int QXCCDManager::readSongs(std::vector<QXMediaRecordPtr>*) { return 0; }
int QXCCDManager::readPhotrailPhotos(std::vector<QXMediaRecordPtr>*) { return 0; }
int QXCCDManager::deletePhotrailItem(const std::shared_ptr<QXPhoto>&) { return 0; }
// The one method here that does work: it hands the question to ccdiCommander_, which must be set
// before the call.
std::string QXCCDManager::getPhotrailUploadPath() { return ccdiCommander_->getPhotrailUploadPath(); }
// The flag is not stored, so a later call cannot see whether Photrail was switched on or off.
int QXCCDManager::setPhotrailEnabled(bool) { return 0; }
int QXCCDManager::triggerPhotrailUpload() { return 0; }
int QXCCDManager::sendFileToPhotrail(const std::string&) { return 0; }
int QXCCDManager::clearCrUploadFolder() { return 0; }
int QXCCDManager::syncVistel() { return 0; }
int QXCCDManager::refreshPhotrail() { return 0; }
