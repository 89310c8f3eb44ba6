// Path helpers shared by the mount classes.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell {

// The folder that holds a path ("/" for a file in "/").
std::string_view parentFolder(std::string_view path);

namespace mount_detail {

// True when path lies strictly below folder (both without trailing "/").
bool isStrictlyBelow(std::string_view path, std::string_view folder);
bool isAtOrBelow(std::string_view path, std::string_view folder);
std::string realPath(const std::string& path);

} // namespace mount_detail

} // namespace tarnwell
