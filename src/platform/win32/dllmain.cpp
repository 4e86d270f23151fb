// Entry point of VELKOR.dll: the socket library and the memory-fault guard
// live from load to unload; nothing else happens here.
#include <windows.h>

#include "api.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        vkr::LibraryAttach();
        break;
    case DLL_PROCESS_DETACH:
        vkr::LibraryDetach();
        break;
    default:
        break;
    }
    return TRUE;
}
