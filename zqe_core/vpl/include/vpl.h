// The platform layer's operating-system functions in one include.
#ifndef ZQE_VPL_H
#define ZQE_VPL_H

#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_plat.h"
#include "vpl_string.h"
#include "vpl_th.h"
#include "vpl_time.h"

#endif
