// The manager's own requests to the daemon's loopback service: tag edits on the media
// server, the mini media server's pins and device information, and the cast addresses.
#include "cloud/QXCCDManager.h"
