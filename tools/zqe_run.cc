// The main job of tools/run. The daemon core and the app are not built yet, so for now
// it says so plainly instead of pretending to run them.
#include <cstdio>

int main() {
    std::puts("zqe: the platform layer, the message schemas, the notification and relay clients and the "
              "media catalog are built; the daemon core and the app are not there yet, so there is "
              "nothing to run. tools/test runs every test.");
    return 0;
}
