// The name probe of volume files.
#include "archive/archive_name.h"

#include <memory>
#include <vector>

#include "archive/archive_name_generator.h"
#include "archive/volume_header.h"
#include "archive/volume_trailer.h"
#include "file/dir.h"
#include "file/file_error.h"

namespace backupmedia {

namespace {

// Whether volume 1 of the set `setId` has its volume 2 under the name made
// with 12 from the stripped name: then the unstripped name is the base name.
bool HasSecondVolumeAfter(i_dir& directory, ArchiveNameGenerator& names, uint64_t setId) {
  std::unique_ptr<ri_file> second(
      dynamic_cast<ri_file*>(directory.OpenI(names.MakeName(12), false)));
  directory.TakeError();
  if (second == nullptr) return false;
  TapeBackupVolumeHeader header;
  if (ReadVolumeHeader(*second, header, true)) return false;
  return header.setId == setId && header.volumeNumber == 2;
}

}  // namespace

Common::Error GetMultiFileArchiveName(i_dir* directory, char16_t* path, uint32_t& volumeNumber) {
  if (directory == nullptr || path == nullptr)
    return MakeFileError(kFileNotFound, OV_PLACE("GetMultiFileArchiveName"));
  const char16_t* last = path;
  std::unique_ptr<i_dir> dir(directory->OpenDirOfFile(last));
  if (dir == nullptr) {
    Common::Error e = directory->TakeError();
    return e ? e : MakeFileError(kFileNotFound, OV_PLACE("GetMultiFileArchiveName"));
  }
  ArchiveNameGenerator names(last);
  const char16_t* unchanged = names.MakeName(0);
  if (unchanged == nullptr)
    return MakeFileError(kFileNoMemory, OV_PLACE("GetMultiFileArchiveName"));
  i_file* opened = dir->OpenI(unchanged, false);
  std::unique_ptr<ri_file> file(dynamic_cast<ri_file*>(opened));
  if (file == nullptr) {
    delete opened;
    Common::Error e = dir->TakeError();
    return e ? e : MakeFileError(kFileNotSupported, OV_PLACE("GetMultiFileArchiveName"));
  }
  TapeBackupVolumeHeader header;
  if (Common::Error e = ReadVolumeHeader(*file, header, true)) return e;

  uint32_t keep = 0;  // the number the base name keeps
  if (names.StripNumber(header.volumeNumber, dir.get())) {
    if (header.magic == kLegacyLastBaseMagic) {
      // Such a set's last volume carries the bare base name itself.
      std::vector<VolumeTrailerEntry> entries;
      if (!CheckLastVolume(*file, header.setId, header.volumeId, header.volumeNumber, entries))
        keep = header.volumeNumber;
    } else if (header.volumeNumber == 1 && HasSecondVolumeAfter(*dir, names, header.setId)) {
      keep = 1;
    }
  }
  const char16_t* base = names.MakeName(keep);
  volumeNumber = header.volumeNumber;
  char16_t* out = path + (last - path);
  for (size_t i = 0;; ++i) {
    out[i] = base[i];
    if (base[i] == 0) break;
  }
  return Common::NoError();
}

}  // namespace backupmedia
