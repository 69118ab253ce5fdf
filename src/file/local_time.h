// Whether writers of on-disk timestamps (optical images, HFS+ volumes)
// express them in local time rather than UTC.
#pragma once

namespace Common {

// True on this platform: timestamps are written in local time, shifted by
// Common::LocalTimeZoneBiasMs.
bool UseLocalTime();

}  // namespace Common
