/*
 * Plain string tests on paths that touch no file system, apart from realPath, which returns the
 * path as given when it can't be resolved.
 */
#include "Sync/MountPaths.hpp"

#include <climits>
#include <cstdlib>

namespace tarnwell {

namespace mount_detail {

bool isStrictlyBelow(std::string_view path, std::string_view folder) {
    // Every absolute path other than "/" itself lies below "/".
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    // The check for a slash right after the prefix keeps "/a/bc" from counting as below "/a/b".
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

bool isAtOrBelow(std::string_view path, std::string_view folder) {
    return path == folder || isStrictlyBelow(path, folder);
}

std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) return buffer;
    return path;
}

} // namespace mount_detail

std::string_view parentFolder(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return path;
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

} // namespace tarnwell
