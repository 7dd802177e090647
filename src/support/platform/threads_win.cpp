/*
 * Looks SetThreadDescription up at run time, because a direct import would keep the program from
 * loading where kernel32.dll lacks it; there the thread simply stays unnamed.
 */
#include "support/platform/threads.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace pellora {

void name_this_thread(const char* name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        if (FARPROC proc = GetProcAddress(kernel, "SetThreadDescription")) {
            const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(proc));
            const std::string narrow(name);
            const std::wstring wide(narrow.begin(), narrow.end());  // ASCII names
            set(GetCurrentThread(), wide.c_str());
        }
    }
}

}  // namespace pellora
