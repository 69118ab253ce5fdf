// Small types shared by the directory and iterator interfaces: the kind of an
// entry, the well-known directories, the rights of creating operations and
// the kind of medium a directory lives on.
#pragma once

#include <cstdint>

// The kind of a directory entry. Values from 128 up are kinds of directory.
enum FileType : uint32_t {
  kFileTypeRegular = 0,
  kFileTypeCharDevice = 1,
  kFileTypeBlockDevice = 2,
  kFileTypeFifo = 3,
  kFileTypeSocket = 4,
  kFileTypeSymLink = 5,
  kFileTypeDirectory = 128,
  kFileTypeDirReparsePoint = 150,
  kFileTypeDirSymLink = 151,
};

constexpr bool IsDirectoryType(uint32_t type) {
  return type >= kFileTypeDirectory;
}

// Ids of the well-known directories (i_dir::OpenSpecialDir).
enum SpecialDir : uint32_t {
  kSpecialDirSystemState = 143,  // "/var/lib"
  kSpecialDirHome = 144,
  kSpecialDirHome2 = 145,
  kSpecialDirTemp = 149,        // "/tmp"
  kSpecialDirSystemLogs = 156,  // "/var/log"
};

// The rights of a creating operation. The second field is the POSIX mode;
// no directory of the program reads the first.
struct AccessRights {
  uint32_t attributes = 0;
  uint32_t mode = 0;
};

namespace backupmedia {

// The kind of medium a directory or a removable-media device stands for.
enum MediaKind : uint32_t {
  kMediaBackupServer = 128,
  kMediaLocalDirectory = 131,
  kMediaOnlineStorage = 132,
  kMediaOpticalDrive = 133,
  kMediaOpticalRecorder = 134,
  kMediaTapeDrive = 135,
  kMediaOther = 137,
};

}  // namespace backupmedia
