// The software-update module's start and stop, as the start and stop sequences call them.
#ifndef ZQE_SW_UPDATE_HPP
#define ZQE_SW_UPDATE_HPP

// 0 or a negative code.
int SWUpdate_Init();
// Stops a running download and releases the module; 0.
int SWUpdate_Quit();

#endif
