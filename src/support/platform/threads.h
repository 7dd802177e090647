#pragma once

namespace pellora {

// Names the calling thread for debuggers and process listings (Linux keeps 15 characters;
// Windows 10 1607 and later, looked up so that older systems and Wine still start).
void name_this_thread(const char* name);

}  // namespace pellora
