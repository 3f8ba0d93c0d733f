// Small functions several daemon modules share: service tickets derived from a session
// secret, SHA-1 digests as hex text, whole-file reads into a string, the start and stop
// of the storage-access core, message ids of web-service requests, masked logging of
// texts that may carry tickets or passwords, the parser of HTTP "Range" values, and
// look-ups over directory-service and cache records.
//
// Thread safety: all functions are reentrant and keep no state; Util_InitVsCore and
// Util_CloseVsCore are called by the start, stop, sign-in and sign-out paths, never at
// the same time.
#ifndef ZQE_CCD_UTIL_HPP
#define ZQE_CCD_UTIL_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/repeated_field.h>

#include "ccd_types.pb.h"
#include "vplex_vs_directory_service_types.pb.h"

// A byte buffer that receives a ticket; whatever it held before is freed.
struct ServiceTicketBuf {
    std::string data;
};

#define CCD_SERVICE_TICKET_LEN 20

// Service ids of the tickets derived from a session.
#define CCD_SERVICE_ID_VS "Virtual Storage"
#define CCD_SERVICE_ID_CS "Community Services"
#define CCD_SERVICE_ID_IAS "IAS"
#define CCD_SERVICE_ID_OPS "OPS"
#define CCD_SERVICE_ID_EC "ECommerce"

// Stores in *ticket the SHA-1 (20 bytes) of the secret's bytes followed by the service
// id's characters. Returns 0; CCD_ERROR_PARAMETER when the buffer, the service id or the
// secret is missing (nothing changed).
int Util_GetServiceTicket(ServiceTicketBuf* ticket, const char* serviceId, const void* secret, size_t secretLen);

// Stores in *hex the SHA-1 of `bytes` as 40 lower-case hex digits and returns 0; when a
// step of the digest fails, returns its code (logged "<step> should never fail:<code>")
// and leaves *hex as it was.
int Util_Sha1Hex(std::string_view bytes, std::string* hex);

// The reader Util_ReadFileToString uses: Util_ReadFile's form (file_utils.h).
using UtilFileReader = int (*)(const char* path, void** bufOut, unsigned int extraBytes);

// Reads the whole file at `path` into *bytes through `read` (null: Util_ReadFile).
// Returns the file's size, or the read's negative code with *bytes emptied.
int Util_ReadFileToString(const std::string& path, std::string* bytes, UtilFileReader read = nullptr);

// Derives the session's tickets from the base64 text of its session_secret: vs_ticket
// and rf_ticket (the same value), cs_ticket, ias_ticket, ops_ticket, ec_ticket, in that
// order. Returns 0 or the first failing code, leaving the later tickets unset.
int Query_DeriveServiceTickets(ccd::UserSession* session);

// The local device's id, from the credential store; a failure is logged. 0 or the store's
// code.
int Util_GetLocalDeviceId(uint64_t* id);

// Starts the storage-access core for the device (vssi_wrap_start); its failure is only
// logged. Returns 0.
int Util_InitVsCore(uint64_t deviceId);

// Stops the storage-access core (vssi_wrap_stop). Returns 0.
int Util_CloseVsCore();

// "ccd-" followed by the wall-clock time in whole milliseconds since 1970.
void Util_MakeMessageId(std::string* out);

// Logs at info level, with the caller's file, line and function, prefix + text + suffix
// after masking the values of tickets and passwords in the text: each value that
// follows "accessTicket: ", "devSpecAccessTicket: ", "password: ", "service_ticket: ",
// "x-qx-serviceTicket: " or "X-qx-serviceTicket: " (up to the next line feed) or
// "serPwd=" (up to the next "&"), or runs to the end of the text, becomes one "*".
// Empty values stay empty.
void Util_LogSensitiveString(const char* prefix, const char* text, const char* suffix, const char* file,
                             int line, const char* function);

// The masking of Util_LogSensitiveString, on its own.
std::string Util_MaskSensitiveText(const std::string& text);

// Parses an HTTP "Range" value for a file of `fileSize` bytes into the first range's
// inclusive [*start, *end]. No value (null) is the whole file. Returns 0, or -1 for a
// value that is not a byte range, starts past the end or is the empty suffix "-0"
// (outputs unspecified then).
int Util_ParseRange(const std::string* range, uint64_t fileSize, uint64_t* start, uint64_t* end);

// Clears *out and copies every field the service answer has into it.
void Util_CopyUserStorageAddress(vplex::vsDirectory::UserStorageAddress* out,
                                 const vplex::vsDirectory::GetUserStorageAddressOutput& in);

// True when both records have the same fields present with the same values.
bool Util_UserStorageAddressEquals(const vplex::vsDirectory::UserStorageAddress& a,
                                   const vplex::vsDirectory::UserStorageAddress& b);

// True when the two storage records agree in the media-server, virtual-drive,
// remote-file-access, file-system-dataset and virtual-sync feature flags.
bool Util_UserStorageFeaturesEqual(const vplex::vsDirectory::UserStorage& a,
                                   const vplex::vsDirectory::UserStorage& b);

// The first entry with that id, or null. The result points into the list.
const ccd::CachedStorageNode* Util_FindCachedStorageNode(
    uint64_t deviceId, const google::protobuf::RepeatedPtrField<ccd::CachedStorageNode>& nodes);
const vplex::vsDirectory::DeviceInfo* Util_FindDeviceInfo(
    uint64_t deviceId, const google::protobuf::RepeatedPtrField<vplex::vsDirectory::DeviceInfo>& devices);
const vplex::vsDirectory::UserStorage* Util_FindUserStorage(
    uint64_t storageClusterId, const google::protobuf::RepeatedPtrField<vplex::vsDirectory::UserStorage>& storage);

#endif
