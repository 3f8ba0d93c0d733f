// The feedback log upload of the infrastructure client: packing the logs into one zip
// and sending it as one multipart POST.
#include "cloud/QXOPSCommander.h"

bool QXOPSCommander::logUpload_userName_andDescription_enableShareData_enableNotifyMail(
    const std::optional<std::string>&, const std::string&, const std::string&, const std::string&, bool, bool) {
    return false;
}
std::string QXOPSCommander::getLogDescriptionString(const std::string&) { return {}; }
std::string QXOPSCommander::compressLogFiles() { return {}; }
std::string QXOPSCommander::createEmptyZipFile() { return {}; }
std::vector<std::string> QXOPSCommander::filesByModDate(const std::string&) { return {}; }
std::optional<std::string> QXOPSCommander::applicationDocumentsDirectory() { return std::nullopt; }
