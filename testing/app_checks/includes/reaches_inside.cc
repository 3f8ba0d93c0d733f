// Planted: reaches a daemon-internal header from app code.
#include "ccdi.hpp"
#include "cache.hpp"
