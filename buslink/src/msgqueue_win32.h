// Internal to the Windows library: what the DLL's unload needs of the queue.
#pragma once

// Unregisters the class of MSGCreateWindow's windows, so that the DLL can be
// loaded again at another address. Fails quietly while a window of it lives.
void MSGReleaseWindowClass();
