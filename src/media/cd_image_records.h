// The directory records of the ISO 9660 and Joliet trees of one directory,
// in the order they are written: shared by the layout, which sizes each
// directory, and the writer, which encodes the same records.
#pragma once

#include <string>

#include "media/cd_image_file.h"
#include "media/cd_image_names.h"
#include "media/iso_structures.h"

// Calls f(nameBytes, extent, length, flags) for every record after "." and
// "..": one per ISO child, in isoChildren order.
template <typename F>
void ForEachIsoRecord(const CDImageDir& dir, F&& f) {
  for (const CDImageFile* child : dir.isoChildren) {
    if (child->IsDir()) {
      const auto& d = static_cast<const CDImageDir&>(*child);
      f(child->isoName, d.isoExtent, static_cast<uint32_t>(d.isoSize), kIsoFlagDirectory);
    } else {
      f(child->isoName, child->extent, static_cast<uint32_t>(child->size), uint8_t{0});
    }
  }
}

// As ForEachIsoRecord for the Joliet tree: every child but a UDF-only special
// file; a file gives one record per extent of at most 0x7FFFF800 bytes.
template <typename F>
void ForEachJolietRecord(const CDImageDir& dir, F&& f) {
  for (const auto& child : dir.children) {
    const CDImageKind kind = child->GetKind();
    if (kind == kCDImageSpecialUdf) continue;
    const std::string name = JolietNameBytes(child->name);
    if (kind == kCDImageDirectory) {
      f(name, child->extent, static_cast<uint32_t>(child->size), kIsoFlagDirectory);
      continue;
    }
    const int64_t size = child->size;
    const int64_t k = size > 0 ? (size - 1) / kIsoMaxFileSize + 1 : 1;
    for (int64_t i = 0; i < k; ++i) {
      const bool last = i == k - 1;
      const int64_t length = last ? size - (k - 1) * kIsoMaxFileSize : kIsoMaxFileSize;
      f(name, static_cast<uint32_t>(child->extent + i * kIsoExtentStep),
        static_cast<uint32_t>(length), last ? uint8_t{0} : kIsoFlagMultiExtent);
    }
  }
}
