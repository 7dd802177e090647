#pragma once

#include <string>

namespace pellora {

// Opens `folder` in the system's file manager, with `select_file` selected where the system
// can do that (Explorer's /select). Started with an argument vector and not waited for.
// Returns false (and logs) when the folder does not exist or the program cannot be started.
bool open_folder(const std::string& folder, const std::string& select_file = "");

// Opens a saved document with the program the system associates with it (the user asked for
// exactly this file). Returns false (and logs) when it is not there or nothing could start.
bool open_document(const std::string& file);

}  // namespace pellora
