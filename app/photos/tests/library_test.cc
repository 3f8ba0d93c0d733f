// The device photo library and the camera-roll uploader without the daemon.
#include <gtest/gtest.h>
