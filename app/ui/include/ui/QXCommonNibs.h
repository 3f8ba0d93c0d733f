// The layouts of the common controls (the loading view, the toast, the empty-state view
// and the small list widgets), registered with UINib under the names the controls load.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_UI_QXCOMMONNIBS_H
#define ZQE_APP_UI_QXCOMMONNIBS_H

// Registers every layout of the common controls that is not registered yet (a test or a
// later area may register its own under a name first). Idempotent; the controls call it
// before they load a layout.
void QXCommonNibs_Register();

#endif
