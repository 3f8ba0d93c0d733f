// The camera-roll upload against the daemon in process, the loopback cloud and a device
// program of the same user.
#include <gtest/gtest.h>
