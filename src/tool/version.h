// The product's name and version as the tool prints them.
#pragma once

namespace Tool {

inline constexpr const char* kProductName = "Orvane";
inline constexpr const char* kVersion = "3.1.79";

// "Orvane tool version 3.1.79"
const char* VersionLine();

}  // namespace Tool
