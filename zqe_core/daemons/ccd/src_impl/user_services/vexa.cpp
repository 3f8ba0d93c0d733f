// The wake-up feature's hooks on a platform without wake-up hardware: fixed answers.
#include "vexa.hpp"

void Vexa_GetOverallStatus(ccd::VexaOverallStatus* status) {
    status->Clear();
    status->set_summary(ccd::VEXA_STATUS_SUMMARY_FAIL_NO_HARDWARE);
}

int NetMan_IsUserEnabledVEXA(uint64_t, bool* enabled) {
    *enabled = false;
    return 0;
}

int NetMan_IsVEXAAlreadyInUse(bool* inUse) {
    *inUse = false;
    return 0;
}

int Vexa_SetEnabled(uint64_t, bool) { return 0; }

void Vexa_OnLoginCompleted() {}

void Vexa_OnLogout() {}
