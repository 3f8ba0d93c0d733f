// The cloud photo library through the daemon in process, the loopback cloud and the PC
// stand-in.
#include <gtest/gtest.h>

#include "photos/QXPCloudPhotoManager2.h"
