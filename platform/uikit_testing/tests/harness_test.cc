// Placeholder replaced by the scene test below.
#include <gtest/gtest.h>
