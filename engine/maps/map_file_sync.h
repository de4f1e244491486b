// Durability steps of the map storages' state files, by path: the file
// objects do not expose their descriptors, and fdatasync on any descriptor
// of a file flushes that file's data. Results are Win32 codes.
#pragma once


#include "compat/win32/win32_errors.h"

// fdatasync of the file at `path`.
DWORD TnMapFileSyncData(const char* path) noexcept;
// fsync of the directory that holds `path`, so that a create or a rename in
// it survives a crash.
DWORD TnMapFileSyncDirectory(const char* path) noexcept;
// rename(2): replaces `to` atomically.
DWORD TnMapFileRename(const char* from, const char* to) noexcept;
