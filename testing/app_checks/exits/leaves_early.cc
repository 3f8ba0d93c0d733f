// Planted: leaves the process behind the app's back.
#include <cstdlib>

void LeaveNow(bool failed) {
    if (failed) std::exit(1);
}
