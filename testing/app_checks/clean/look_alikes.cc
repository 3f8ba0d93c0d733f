// Not offences: this comment names exit(0) and _exit(1); /* and quick_exit(2) */.
#include "ccd_core.hpp"
#include "ccdi.hpp"
#include "ccdi_rpc.pb.h"

struct Door {
    void (*exit)(int);
};

const char* kText = "never call exit(3) here";

void Walk(Door& d, Door* p) {
    d.exit(1);
    p->exit(2);
    auto applicationWillExit = [](int) {};
    applicationWillExit(4);
}

// Not offences: a header with its folder and a lowercase private header.
#include "ui/QXAlertView.h"
#include "agreement_language.h"
