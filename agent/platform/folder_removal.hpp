#pragma once
// Removing a folder of the workspace that holds only files.
#include <string>

namespace platform {

// Deletes the files directly in path, then path itself. Best effort: a file
// still in use (on Windows, a program running from it) or a folder inside
// leaves the folder in place, and nobody needs to hear of it.
void removeFolder(const std::string& path);

}  // namespace platform
