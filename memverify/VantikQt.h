// The wrapper's hook into Qt's event loop, for the Qt dialog.
#pragma once

#include "Vantik.h"

class QObject;

// Hooks the library's message queue into Qt's event loop (once per process)
// and returns a library window for owner, destroyed with it. Posted messages
// to it are dropped: the link reports through VantikCallBack.
MSGWnd VantikAttach(QObject *owner);
