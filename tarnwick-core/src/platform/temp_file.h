// Private temporary files for data that must never outlive its user: the external sort's spill
// files, which hold copies of user rows' keys.
//
// A file made here has no name from the moment it exists (or, where the file system cannot make
// unnamed files, from right after it is made): nobody else can open it, and the operating system
// frees its space when the descriptor closes, also when the process dies. Its mode is 0600,
// whatever the umask. Nothing about such a file is ever synced: its contents die with it.
#pragma once

#include <string>

#include "error/error.h"
#include "platform/platform_file.h"

namespace tarnwick {

// The directory temporary files go to: $TMPDIR when set and not empty, else "/tmp".
[[nodiscard]] std::string temp_directory();

// A new, empty, unnamed file open for reading and writing in `directory`: O_TMPFILE where the file
// system supports it, else mkstemp and an immediate unlink. The operating system's error when
// neither works.
[[nodiscard]] Result<PlatformFile> create_private_temp_file(const std::string& directory);

}  // namespace tarnwick
