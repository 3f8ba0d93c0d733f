// The base of the platform layer: one-time initialisation, the report channel through
// which the layer hands warnings and information lines to the trace, the identity of the
// device and of the operating-system user, random numbers and power management.
//
// All functions have C linkage. Functions that can fail return 0 (or a count) on success
// and a negative code of vpl_error.h otherwise.
#ifndef ZQE_VPL_PLAT_H
#define ZQE_VPL_PLAT_H

#include <stddef.h>
#include <stdint.h>

#include "vpl_error.h"
#include "vpl_th.h"
#include "vpl_time.h"

// Levels of a report.
#define VPL_REPORT_LEVEL_ERROR 1
#define VPL_REPORT_LEVEL_WARNING 3
#define VPL_REPORT_LEVEL_INFO 6

// What a report callback receives. Every pointer is owned by the reporter and valid only
// during the call.
typedef struct {
    const char* msg;      // the formatted text, NUL-terminated
    VPLThread__t thread;  // the reporting thread
    const char* file;     // the reporting source file as compiled in
    int line;
    int level;            // VPL_REPORT_LEVEL_*
} VPL_ReportMsg_t;

typedef void (*VPL_ReportCallback_t)(const VPL_ReportMsg_t* report);

// Fallback identity: "RAND" and 28 characters drawn at VPL_Init ('2'..'q'), 32 visible.
#define VPL_FALLBACK_HWUUID_LEN 32

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------
// Initialisation

// Initialises the platform layer once per process: seeds the C library generator with
// the low 32 bits of the wall-clock microseconds and draws the fallback identity.
// Returns 0, or VPL_ERR_ALREADY_INIT (nothing changed) when already initialised; callers
// treat both as success. Call during start-up, before other threads use the layer.
int VPL_Init(void);

// ---------------------------------------------------------------------------------------
// Reports

// Registers the report callback, replacing any earlier one (null: none). Call during
// start-up. The callback must itself be safe for concurrent calls.
void VPL_SetReportCallback(VPL_ReportCallback_t callback);

// The registered report callback (null: none), so that a test that registers its own can
// put the earlier one back. Thread-safe.
VPL_ReportCallback_t VPL_GetReportCallback(void);

// Formats the message and hands it to the registered callback with the calling thread,
// file, line and level; does nothing when no callback is registered. When the message
// buffer cannot be allocated the message is "Alloc failed while reporting!".
// Thread-safe.
void VPL_Report(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define VPL_REPORT_ERROR(...) VPL_Report(VPL_REPORT_LEVEL_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define VPL_REPORT_WARN(...) VPL_Report(VPL_REPORT_LEVEL_WARNING, __FILE__, __LINE__, __VA_ARGS__)
#define VPL_REPORT_INFO(...) VPL_Report(VPL_REPORT_LEVEL_INFO, __FILE__, __LINE__, __VA_ARGS__)

// ---------------------------------------------------------------------------------------
// Identity. Each result is a heap text that the caller releases with the matching
// release function (which accepts null). All are thread-safe once VPL_Init has run.

// The hardware identity: "<12 upper-case hex digits of the MAC>.<host name>.<domain
// name>" (an empty domain leaves a trailing dot). When the hardware address cannot be
// read or is the placeholder 02:00:00:00:00:00, or the host or domain name cannot be
// read, the fallback identity drawn at VPL_Init (the same all run long) is returned.
// Sets *hwUuid null first. VPL_ERR_INVALID for a null pointer, VPL_ERR_NOT_INIT before
// VPL_Init, VPL_ERR_NOMEM when the text cannot be allocated; otherwise 0.
int VPL_GetHwUuid(char** hwUuid);
void VPL_ReleaseHwUuid(char* hwUuid);

// The numeric user id of the process as unsigned decimal text. Sets *osUserId null
// first. VPL_ERR_INVALID for null, VPL_ERR_NOT_INIT before VPL_Init, VPL_ERR_NOMEM.
int VPL_GetOSUserId(char** osUserId);
void VPL_ReleaseOSUserId(char* osUserId);

// The device's manufacturer and model as UTF-8 texts of at most 255 bytes, each in a
// 256-byte heap buffer (from the firmware's DMI tables, else the kernel's machine name).
// VPL_ERR_INVALID when either pointer is null; both are set null, then
// VPL_ERR_NOT_INIT before VPL_Init, VPL_ERR_NOMEM, or VPL_ERR_FAIL when a text cannot be
// made. On failure both end null and nothing stays allocated.
int VPL_GetDeviceInfo(char** manufacturer, char** model);
void VPL_ReleaseDeviceInfo(char* manufacturer, char* model);

// The operating-system version text "Linux <kernel release>" in a 256-byte heap buffer.
// VPL_ERR_INVALID for null; *osVersion is set null, then VPL_ERR_NOT_INIT before
// VPL_Init, VPL_ERR_NOMEM, or VPL_ERR_FAIL (result null) when the text cannot be made.
int VPL_GetOSVersion(char** osVersion);
void VPL_ReleaseOSVersion(char* osVersion);

// The application's home (data) directory: the path set by VPL_SetAppHomeDirectory,
// else $HOME, else the user's home from the password database. The text belongs to the
// platform layer and stays valid until the next VPL_SetAppHomeDirectory; callers copy
// it. VPL_ERR_FAULT for a null pointer, VPL_ERR_NOENT when there is none; otherwise 0.
int VPL_GetAppHomeDirectory(const char** homeDir);

// Sets the application's home directory (copied); null restores the default. For
// start-up and tests: not safe against a concurrent VPL_GetAppHomeDirectory caller still
// reading the previous text. Returns 0, or VPL_ERR_NOMEM.
int VPL_SetAppHomeDirectory(const char* homeDir);

// Seams of the hardware identity. Each hook returns 0 on success and fills its buffer;
// a negative result is a failure of that step. A null hook (or a null source) keeps the
// system's own.
typedef struct {
    // Fills mac[6] with the hardware address of the device's network interface.
    int (*getMacAddress)(unsigned char mac[6]);
    // Fill `buf` (of `len` bytes) with the host / domain name.
    int (*getHostName)(char* buf, size_t len);
    int (*getDomainName)(char* buf, size_t len);
    // Fills `manufacturer` and `model` (each of `len` bytes) with the texts that
    // VPL_GetDeviceInfo checks and hands out, instead of the firmware's tables.
    int (*getDeviceInfo)(char* manufacturer, char* model, size_t len);
} VPL_IdentitySource_t;

// Replaces the identity sources (the struct is copied); null restores the system's.
// For tests; set it while no other thread reads the identity.
void VPL_SetIdentitySource(const VPL_IdentitySource_t* source);

// The network interface whose hardware address forms the identity (copied). Null
// restores the default: "en0" when present, else the first interface that is not a
// loopback and has a hardware address. Returns 0, or VPL_ERR_NOMEM.
int VPL_SetHwInterfaceName(const char* ifName);

// ---------------------------------------------------------------------------------------
// Random numbers (the C library generator, shared by the process; not for key material)

// Seeds the C library generator with the low 32 bits of the wall-clock microseconds.
// Returns 0.
int VPL_SeedRandom(void);

// (rand() << 16) | (rand() & 0xFFFF).
uint32_t VPL_Random32(void);

// ---------------------------------------------------------------------------------------
// Power management: no effect on this platform.

int VPLPowerMan_Start(void);  // 0
int VPLPowerMan_Stop(void);   // 0
// Has no effect; callers ignore the result (0).
int VPLPowerMan_SetKeepAwakeTime(VPLTime_t time);

#ifdef __cplusplus
}
#endif

#endif
