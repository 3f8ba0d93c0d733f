// The daemon's settings: one global record, `__ccdConfig`, with a field per configuration
// key (named as the key), filled once by CCDConfig_Init at start and read directly by
// every module afterwards.
//
// Sources, later wins: the built-in defaults, "<app-data>/conf/common.conf", then
// "<app-data>/conf/ccd.conf". Names match without regard to case; unknown names are
// ignored. Before reading, the keychain-shared object "ccdconf" of the "qxtool" namespace
// is copied over "conf/ccd.conf" (or that file is deleted when the object is missing),
// unless the environment variable IGNORE_QXTOOL_KEYCHAIN is set.
//
// Value conversion: flags are true for any non-zero integer (so 256 does not switch a
// flag off); integers take the decimal value of the text's leading digits (atoi: text
// without digits gives 0, no range test); texts are cut to their field's size - 1.
//
// The cloud's addresses: every service host is derived from `infraDomain`; the ports are
// `iasPort`, `nusPort`, `vsdsContentPort` (the SOAP services), `opsPort` (operations and
// statistics), `vcsPort` (storage) and `ansPort` (notifications), all 443 by default.
// `caFile` names a PEM file of the CAs that server certificates are checked against
// (empty: the system trust store); `resolveList` holds host names resolved to fixed
// addresses, curl's "HOST:PORT:ADDRESS" entries separated by commas, or, since a value is
// one word of at most 255 characters, "@" and the path of a file holding such entries
// (commas or white space between them). Both are applied at start (CCDConfig_ApplyTls);
// certificate and host-name checks are never switched off.
//
// The loopback HTTP service's bounds: `httpSvcMaxLoopbackConnections` and
// `httpSvcMaxOtherConnections` (open connections from 127.0.0.1 and from elsewhere,
// counted apart so a busy network cannot crowd out the app),
// `httpSvcMaxConnectionsPerPeer` (of the others, those of one address),
// `httpSvcHeaderTimeoutMs` (time for a request's header block), `httpSvcIdleTimeoutMs`
// (an idle keep-alive connection), `httpSvcBodyTimeoutMs` (each read of a request body)
// and `httpSvcSendTimeoutMs` (each send of an answer); a value of 0 or below keeps the
// built-in bound.
//
// Thread safety: CCDConfig_Init runs on the start path before any daemon thread exists;
// afterwards the record is only read, from any thread, without a lock.
#ifndef ZQE_CCD_CONFIG_HPP
#define ZQE_CCD_CONFIG_HPP

#include <cstdint>

// The environment variable that keeps a hand-made "conf/ccd.conf" from being replaced
// by the keychain object.
#define CCD_CONFIG_IGNORE_KEYCHAIN_ENV "IGNORE_QXTOOL_KEYCHAIN"

// X-macro lists of the keys in table order: (name, default).
#define CCD_CONFIG_FLAGS(X)                              \
    X(debugLog, 0)                                       \
    X(debugInfraHttp, 1)                                 \
    X(debugIasHttp, 1)                                   \
    X(debugNusHttp, 1)                                   \
    X(debugVsdsHttp, 1)                                  \
    X(debugVcsHttp, 1)                                   \
    X(debugQxsHttp, 0)                                   \
    X(enableLogFiles, 1)                                 \
    X(mediaMetadataUploadVirtualSync, 0)                 \
    X(mediaMetadataSyncDownloadFromArchiveDevice, 0)     \
    X(mediaMetadataThumbVirtDownload, 1)

#define CCD_CONFIG_INTS(X)                               \
    X(vsdsContentPort, 443)                              \
    X(iasPort, 443)                                      \
    X(nusPort, 443)                                      \
    X(opsPort, 443)                                      \
    X(vcsPort, 443)                                      \
    X(ansPort, 443)                                      \
    X(vistelPort, 16960)                                 \
    X(vistelMode, 0)                                     \
    X(vistelUserServerPort, 0)                           \
    X(secureVistelUserServerPort, 0)                     \
    X(sleepPacketInterval, 0)                            \
    X(useThumbnailCache, 1)                              \
    X(storageNodeClientPort, 0)                          \
    X(syncPendingCommitNumberThreshold, 200)             \
    X(syncPendingCommitBytesThreshold, 1048576)          \
    X(instanceId, 0)                                     \
    X(serveDataKeepAwakeTimeSec, 600)                    \
    X(vexaProtocolOffloadMode, 7)                        \
    X(vexaArpOffloadForceOnIntel, 0)                     \
    X(vexaDontCheckWakeReason, 0)                        \
    X(maxTotalLogSize, 10485760)                         \
    X(prepopulateConnPool, 1)                            \
    X(prxConnIdleTimeout, 300)                           \
    X(p2pConnIdleTimeout, 0)                             \
    X(dexConnIdleTimeout, 0)                             \
    X(dinConnIdleTimeout, 0)                             \
    X(enableVssiNewDatasetPath, 0)                       \
    X(syncUpRetryInterval, 900)                          \
    X(syncDownRetryInterval, 900)                        \
    X(uploadThreadPoolSize, 4)                           \
    X(downloadAndUploadUsesUploadThreadPool, 0)          \
    X(downloadThreadPoolSize, 4)                         \
    X(enableTs, 5)                                       \
    X(statMgrReportInterval, 86400)                      \
    X(statMgrMaxEvent, 100)                              \
    X(httpSvcOpt, 0)                                     \
    X(httpSvcMaxLoopbackConnections, 64)                 \
    X(httpSvcMaxOtherConnections, 16)                    \
    X(httpSvcMaxConnectionsPerPeer, 8)                   \
    X(httpSvcHeaderTimeoutMs, 20000)                     \
    X(httpSvcIdleTimeoutMs, 60000)                       \
    X(httpSvcBodyTimeoutMs, 20000)                       \
    X(httpSvcSendTimeoutMs, 60000)                       \
    X(ts2MaxSegmentSize, 32768)                          \
    X(ts2MaxWindowSize, 131072)                          \
    X(ts2AllowOldPeerModes, 0)                           \
    X(ts2SendBufSize, 0)                                 \
    X(ts2AttemptPrxP2PDelaySec, 4)                       \
    X(ts2UsePrxDelaySec, 0)                              \
    X(ts2RetransmitIntervalMs, 20000)                    \
    X(ts2EventsTimeoutMs, 300000)                        \
    X(ts2DevAidParam, 0)                                 \
    X(ts2TsOpenTimeoutMs, 30000)                         \
    X(ts2TsReadTimeoutMs, 30000)                         \
    X(ts2TsWriteTimeoutMs, 30000)                        \
    X(ts2TsCloseTimeoutMs, 30000)                        \
    X(ts2FinWaitTimeoutMs, 4000)                         \
    X(ts2PacketSendTimeoutMs, 18000)

// The default service domain: every cloud host name is derived from it.
#define CCD_CONFIG_DEFAULT_INFRA_DOMAIN "tobrin.example"

// (name, size, default), in the order CCDConfig_Print lists them.
#define CCD_CONFIG_TEXTS(X)                              \
    X(infraDomain, 256, CCD_CONFIG_DEFAULT_INFRA_DOMAIN) \
    X(vistelUserServerName, 256, "0.0.0.0")              \
    X(tagEditPath, 256, "TagEdit.exe")                   \
    X(userGroup, 256, "")                                \
    X(serverServicePortRange, 32, "17000-17100")         \
    X(caFile, 256, "")                                   \
    X(resolveList, 256, "")

struct CCDConfig {
#define CCD_CONFIG_FLAG_FIELD(name, def) uint8_t name;
#define CCD_CONFIG_INT_FIELD(name, def) int32_t name;
#define CCD_CONFIG_TEXT_FIELD(name, size, def) char name[size];
    CCD_CONFIG_FLAGS(CCD_CONFIG_FLAG_FIELD)
    CCD_CONFIG_INTS(CCD_CONFIG_INT_FIELD)
    CCD_CONFIG_TEXTS(CCD_CONFIG_TEXT_FIELD)
#undef CCD_CONFIG_FLAG_FIELD
#undef CCD_CONFIG_INT_FIELD
#undef CCD_CONFIG_TEXT_FIELD
};

// The record. Read-only for every module after CCDConfig_Init.
extern CCDConfig __ccdConfig;

// Sets the defaults, runs the keychain copy (unless IGNORE_QXTOOL_KEYCHAIN is set) and
// overlays the two files under `appDataPath` (null: "/temp/tobrin"). Returns 0, or the
// code of the configuration reader's start (CONFInit), in which case only the defaults
// are set and no file is read or written. Missing files are skipped with an info line.
int CCDConfig_Init(const char* appDataPath);

// Hands `caFile` and `resolveList` to the HTTP client (VPLHttp2::SetCaFile and
// SetResolveList; the resolve list also reaches the platform's host map). A key left
// empty changes nothing, unless an earlier start of this process applied it and the
// HTTP client still holds that: then the system trust store (or plain name resolution)
// comes back. A process that sets its own CA or names through VPLHttp2 keeps them while
// the keys are absent, also when an earlier start applied keys. 0, or
// VPL_ERR_INVALID when the resolve list (or its file) cannot be read or holds a
// malformed entry: the earlier list is then kept. Called by the start after
// CCDConfig_Init.
int CCDConfig_ApplyTls();

// Logs "CCD CONFIG" and one line per key at info level.
void CCDConfig_Print();

#endif
