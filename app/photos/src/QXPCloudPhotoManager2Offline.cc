// The cloud photo library's offline copies, deletion and rotation.
#include "photos/QXPCloudPhotoManager2.h"
