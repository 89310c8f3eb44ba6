#include "Sync/SeenMounts.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Sync/MountPaths.hpp"

namespace tarnwell {

using mount_detail::isStrictlyBelow;

SeenMounts SeenMounts::fromJSON(const std::string& text) {
    SeenMounts seen;
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return seen;
    for (const char* part : {"folders", "files", "held"}) {
        const auto found = json.find(part);
        if (found == json.end() || !found->is_object()) continue;
        auto& target = part[1] == 'o' ? seen.folders_ : part[1] == 'i' ? seen.files_ : seen.held_;
        for (const auto& [path, identity] : found->items()) {
            if (identity.is_string()) target.emplace(path, identity.get<std::string>());
        }
    }
    return seen;
}

std::string SeenMounts::toJSON() const {
    nlohmann::json json = nlohmann::json::object();
    json["folders"] = folders_;
    if (!files_.empty()) json["files"] = files_;
    if (!held_.empty()) json["held"] = held_;
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view SeenMounts::ofFolder(std::string_view folder) const {
    if (folders_.empty()) return {};
    std::string_view path = folder;
    while (true) {
        if (auto found = folders_.find(path); found != folders_.end()) return found->second;
        const std::string_view parent = parentFolder(path);
        if (parent == path) return {};
        path = parent;
    }
}

std::string_view SeenMounts::ofFile(std::string_view file, std::string_view folder) const {
    if (auto found = files_.find(file); found != files_.end()) return found->second;
    return ofFolder(folder);
}

std::string_view SeenMounts::heldFolder(std::string_view folder) const {
    const auto found = held_.find(folder);
    return found == held_.end() ? std::string_view() : std::string_view(found->second);
}

void SeenMounts::holdFolder(std::string folder, std::string identity) {
    held_.insert_or_assign(std::move(folder), std::move(identity));
}

void SeenMounts::rememberFile(std::string file, std::string identity) {
    files_.insert_or_assign(std::move(file), std::move(identity));
}

SeenMounts SeenMounts::single(const std::string& root, const std::string& identity) {
    SeenMounts seen;
    seen.folders_.emplace(root, identity);
    return seen;
}

SeenMounts SeenMounts::boundaries(const std::string& root, const std::string* rootIdentity,
                                  const std::vector<std::pair<std::string, std::string>>& points) {
    SeenMounts seen;
    if (rootIdentity) seen.folders_.emplace(root, *rootIdentity);
    for (const auto& [point, identity] : points) {
        if (seen.ofFolder(point) != identity) seen.folders_.emplace(point, identity);
    }
    return seen;
}

namespace {

// How many times each identity came up, in the order first seen; the first
// one is kept in place, as a folder's files are nearly always on one mount.
struct Tally {
    std::string_view first;
    std::size_t firstCount = 0;
    std::vector<std::pair<std::string_view, std::size_t>> more;

    bool empty() const { return firstCount == 0; }
    void count(std::string_view identity) {
        if (firstCount == 0 || identity == first) {
            first = identity;
            ++firstCount;
            return;
        }
        for (auto& [seen, times] : more) {
            if (seen == identity) {
                ++times;
                return;
            }
        }
        more.emplace_back(identity, 1);
    }
    // The identity most often counted; `before()`, the one remembered
    // before, where it is among them, so that a folder split between two
    // mounts keeps its choice.
    template <typename Before>
    std::string_view most(const Before& before) const {
        if (more.empty()) return first;
        const std::string_view previous = before();
        std::string_view best = first;
        std::size_t bestCount = firstCount;
        if (!previous.empty() && previous == first) return first;
        for (const auto& [identity, times] : more) {
            if (!previous.empty() && identity == previous) return identity;
            if (times > bestCount) {
                best = identity;
                bestCount = times;
            }
        }
        return best;
    }
};

} // namespace

SeenMounts SeenMounts::build(const std::vector<Item>& items, const SeenMounts& previous, std::string_view root) {
    // The folders of the items and every folder between them and the root.
    struct Folder {
        std::string_view path;
        Folder* parent = nullptr;
        std::size_t depth = 0;
        Tally files;    // the identities of its own files
        Tally children; // the identities of the folders right below it
        std::string_view identity;
    };
    std::unordered_map<std::string_view, Folder> folders;
    folders.reserve(items.size() + 16);
    std::vector<Folder*> order;
    std::vector<Folder*> folderOfItem;
    folderOfItem.reserve(items.size());
    for (const auto& item : items) {
        auto [it, added] = folders.try_emplace(item.folder);
        if (added) {
            it->second.path = it->first;
            order.push_back(&it->second);
        }
        it->second.files.count(item.identity);
        folderOfItem.push_back(&it->second);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        Folder* folder = order[i];
        folder->depth = static_cast<std::size_t>(std::count(folder->path.begin(), folder->path.end(), '/'));
        if (folder->path == root || !isStrictlyBelow(folder->path, root)) continue;
        auto [it, added] = folders.try_emplace(parentFolder(folder->path));
        if (added) {
            it->second.path = it->first;
            order.push_back(&it->second);
        }
        folder->parent = &it->second;
    }
    std::sort(order.begin(), order.end(), [](const Folder* a, const Folder* b) { return a->depth > b->depth; });
    // From the deepest folder up: a folder with files takes the mount most of
    // them were on, one without takes the one most of the folders below it
    // were on, so that the folders between two mount boundaries inherit
    // their identity from the topmost of them.
    for (Folder* folder : order) {
        const Tally& from = folder->files.empty() ? folder->children : folder->files;
        folder->identity = from.most([&] { return previous.ofFolder(folder->path); });
        if (folder->parent) folder->parent->children.count(folder->identity);
    }
    SeenMounts seen;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const Folder* folder = *it;
        const std::string_view above = folder->parent ? folder->parent->identity : std::string_view();
        if (folder->identity != above) seen.folders_.emplace(std::string(folder->path), std::string(folder->identity));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].identity != folderOfItem[i]->identity) {
            seen.files_.emplace(std::string(items[i].file), std::string(items[i].identity));
        }
    }
    return seen;
}

} // namespace tarnwell
