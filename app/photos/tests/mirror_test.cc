// The cloud photo library against real SQLite files and scripted cloud-manager answers.
#include <gtest/gtest.h>

#include "photos/QXPCloudPhotoManager2.h"
