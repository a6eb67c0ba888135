#include "engine/upkeep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dravik/local/file_io.hpp"
#include "dravik/local/local_files.hpp"
#include "dravik/local/names.hpp"
#include "dravik/local/scanner.hpp"
#include "dravik/service/json_answer.hpp"
#include "dravik/service/service.hpp"
#include "engine/placing.hpp"

namespace dravik {
namespace {

// A part file is named by the content it is becoming. Once no file in the
// service has that content any more (it changed or went away while it was
// being fetched), no later pass will finish or remove it: clear it here.
// The temporary area is opened without following a link, so nothing outside
// the folder can be removed.
Result<void> clear_stale_parts(const std::filesystem::path& root, StateDb& db) {
    auto area = open_temp_area(root, false);
    if (!area) return {};
    const std::vector<std::string> parts = part_names_in(area->get());
    if (parts.empty()) return {};  // mostly there are none: then the mirror's hashes are not read
    std::unordered_set<std::string> wanted;
    auto read = remote_each(db, [&](RemoteRow& row) {
        if (row.sha) wanted.insert(std::move(*row.sha));
    });
    if (!read) return read;
    for (const auto& name : parts)
        if (!wanted.contains(name.substr(0, 64))) ::unlinkat(area->get(), name.c_str(), 0);
    return {};
}

bool contains(const std::vector<std::string>& sorted, const std::string& value) {
    return std::binary_search(sorted.begin(), sorted.end(), value);
}

// The entries of a sorted list that lie strictly under the folder.
std::pair<std::vector<std::string>::const_iterator, std::vector<std::string>::const_iterator> under(
    const std::vector<std::string>& sorted, const std::string& folder) {
    const std::string prefix = folder + "/";
    auto first = std::lower_bound(sorted.begin(), sorted.end(), prefix);
    auto last = first;
    while (last != sorted.end() && last->compare(0, prefix.size(), prefix) == 0) ++last;
    return {first, last};
}

bool any_under(const std::vector<std::string>& sorted, const std::string& folder) {
    const std::string prefix = folder + "/";
    auto first = std::lower_bound(sorted.begin(), sorted.end(), prefix);
    return first != sorted.end() && first->starts_with(prefix);
}

bool is_backup(const Config& config) { return config.pair && config.pair->backup; }

// A listed service folder that is some other place's: a folder kept in the
// service only, or a folder pair's place, or one holding either.
bool holds_other_place(const Config& config, const std::string& folder) {
    for (const auto& skip : config.skip)
        if (path_within(skip, folder)) return true;
    for (const auto& pair : config.folders)
        if (path_within(pair.there, folder)) return true;
    return false;
}

// A folder that cannot be made here because of what is in the way (a link, a
// file, a name this system refuses) is the service's oddity, not a failure of
// this computer: it is reported and the pass goes on.
bool in_the_way(const SyncError& error) {
    return error.is(ErrorKind::Io) &&
           (error.io == std::errc::too_many_symbolic_link_levels || error.io == std::errc::not_a_directory ||
            error.io == std::errc::invalid_argument || error.io == std::errc::file_exists);
}

struct Upkeep {
    Upkeep(PassContext& p, SyncReport& r) : pass(p), report(r) {}

    PassContext& pass;
    SyncReport& report;
    TreeShape tree;
    FolderViews views;
    bool backup = false;
    bool have_listed = false;
    bool removal_refused = false;  // a folder removal the service refused in this upkeep

    const Config& config() const { return pass.config; }
    bool unreadable(const std::string& folder) const { return path_in_folders(views.unreadable, folder); }
    bool skipped(const std::string& folder) const { return path_skipped(config(), folder); }
    bool excluded(const std::string& folder) const { return rules_exclude(config().rules, folder, false); }

    Result<void> gather(TreeShape* known_tree) {
        if (known_tree) {
            tree = std::move(*known_tree);
        } else {
            auto scanned = scan_tree(config().root, config().rules);
            if (!scanned) return fail(scanned.error());
            tree = shape_of(*scanned);
        }
        views.scan_dirs = tree.dirs;
        // Links and the like are left alone as unreadable entries are: nothing
        // at or under them is made or removed on either side.
        views.unreadable = tree.unreadable;
        views.unreadable.insert(views.unreadable.end(), tree.others.begin(), tree.others.end());
        backup = is_backup(config());

        auto known = dirs_all(pass.db);
        if (!known) return fail(known.error());
        views.known = std::move(*known);
        if (auto cleared = clear_stale_parts(config().root, pass.db); !cleared) return cleared;
        if (tree.service_paths) {
            // Planning read the mirror whole, every name in NFC, and what the
            // steps changed in it since is in too.
            views.mirror_paths = std::move(*tree.service_paths);
            tree.service_paths.reset();
            if (pass.refresh_folders) return read_listed();
            return {};
        }
        // Service paths are compared in their NFC form; a folder the service
        // spells otherwise keeps that spelling for the requests about it.
        bool spelled_otherwise = false;
        auto mirror = remote_each(pass.db, [&](RemoteRow& row) {
            if (nfc_as_is(row.path)) {
                views.mirror_paths.push_back(std::move(row.path));
                return;
            }
            std::string key = nfc(row.path);
            if (key != row.path) {
                spelled_otherwise = true;
                views.spellings.add_folders_of(row.path);
            }
            views.mirror_paths.push_back(std::move(key));
        });
        if (!mirror) return mirror;
        std::sort(views.mirror_paths.begin(), views.mirror_paths.end());

        if (pass.refresh_folders) {
            if (auto listed = read_listed(); !listed) return listed;
        }
        if (spelled_otherwise) {
            // Every folder of the mirror in the service's spelling, now that
            // the listed ones are in: the mirror is read again for it.
            auto spelled = remote_each(pass.db, [&](RemoteRow& row) { views.spellings.add_folders_of(row.path); });
            if (!spelled) return spelled;
        }
        return {};
    }

    // A folder on the way to a file of the mirror.
    bool holds_service_files(const std::string& folder) const { return any_under(views.mirror_paths, folder); }

    bool service_file_in_the_way(const std::string& folder) const {
        if (contains(views.mirror_paths, folder)) return true;
        const auto folders = ancestor_folders(folder);
        return std::any_of(folders.begin(), folders.end(),
                           [&](const std::string& on_the_way) { return contains(views.mirror_paths, on_the_way); });
    }

    // The service's folder list, in NFC with the service's spellings noted.
    Result<void> read_listed() {
        auto listed = list_folders(pass.api);
        if (!listed) return fail(listed.error());
        bool spelled_otherwise = false;
        for (auto& folder : *listed) {
            std::string key = nfc(folder);
            if (key != folder) {
                spelled_otherwise = true;
                views.spellings.add_folder(folder);
            }
            views.listed.push_back(std::move(key));
        }
        std::sort(views.listed.begin(), views.listed.end());
        views.listed.erase(std::unique(views.listed.begin(), views.listed.end()), views.listed.end());
        have_listed = true;
        // Where the service holds a folder in both spellings, the NFC one is used.
        if (spelled_otherwise)
            for (const auto& folder : *listed) views.spellings.add_folder(folder);
        return {};
    }

    // The folder as the service spells it. A folder with non-ASCII letters
    // that no file of the mirror shows may be spelled otherwise there: the
    // service's folder list tells, and is read for it when not yet read.
    Result<std::string> service_spelling(const std::string& folder) {
        if (auto spelled = views.spellings.folder(folder)) return std::move(*spelled);
        const bool plain = all_ascii(folder);
        if (!plain && !have_listed) {
            if (auto listed = read_listed(); !listed) return fail(listed.error());
            if (auto spelled = views.spellings.folder(folder)) return std::move(*spelled);
        }
        return views.spellings.respell(folder);
    }

    Result<void> new_here() {
        for (const auto& folder : tree.dirs) {
            if (views.known.count(folder) || unreadable(folder) || skipped(folder) || excluded(folder)) continue;
            if (holds_service_files(folder) || (have_listed && contains(views.listed, folder))) {
                if (auto done = dirs_add(pass.db, folder); !done) return done;
                continue;
            }
            if (tree.dirs_with_files.contains(folder)) continue;  // it reaches the service with its files
            // A file of the service where the folder or one on its way would
            // be: planning shows what stands in the way; nothing is asked.
            if (service_file_in_the_way(folder)) continue;
            auto answer = remote_mkdir(pass.api, views.spellings.respell(folder));
            if (!answer) return fail(answer.error());
            if (answer->status == 200) {
                pass.folders_changed = true;
                if (auto done = dirs_add(pass.db, folder); !done) return done;
            } else {
                report.problems.emplace_back(folder, error_text_of(answer->body));
            }
        }
        return {};
    }

    // Removals go from the deepest folder up, so that a folder emptied of its
    // folders in this upkeep goes in the same one.
    Result<void> gone_here() {
        for (auto it = views.known.rbegin(); it != views.known.rend(); ++it) {
            const std::string& folder = *it;
            if (tree.dirs.count(folder) || unreadable(folder)) continue;
            if (excluded(folder)) continue;
            if (skipped(folder) || backup) {
                if (auto done = dirs_delete(pass.db, folder); !done) return done;
                continue;
            }
            // A file where the folder was (or where a folder on the way was)
            // means the folder is gone here too.
            const Standing here = what_stands_at(config().root, folder);
            if (here.type != EntryType::None && here.type != EntryType::File) continue;
            if (any_under(views.mirror_paths, folder)) continue;
            const auto spelled = service_spelling(folder);
            if (!spelled) return fail(spelled.error());
            auto answer = remote_delete_dir(pass.api, *spelled);
            if (!answer) return fail(answer.error());
            if (answer->status == 200 || answer->status == 404) {
                pass.folders_changed = true;
                if (auto done = dirs_delete(pass.db, folder); !done) return done;
            } else {
                pass.refresh_folders = true;
                removal_refused = true;
            }
        }
        return {};
    }

    Result<void> new_there() {
        CaseMap folder_case;
        if (pass.case_insensitive)
            for (const auto& folder : tree.dirs) folder_case.emplace(lowercase(folder), folder);
        const CaseMap no_files;
        std::vector<std::string> made_here;
        for (const auto& folder : views.listed) {
            if (!new_folder_filter(config(), views, folder)) continue;
            if (local_name_problem(pass.case_insensitive, folder + "/x", no_files, folder_case)) continue;
            if (folder_case.count(lowercase(folder))) continue;
            if (!valid_rel_path(folder)) continue;
            // A file or link here in its place (or on the way) is shown by
            // planning where the service has files; the folder is passed over.
            if (const Standing here = what_stands_at(config().root, folder);
                here.type != EntryType::None && here.type != EntryType::Folder)
                continue;
            if (auto made = make_folders_inside(config().root, folder); !made) {
                if (!in_the_way(made.error())) return made;
                report.problems.emplace_back(folder, error_text(made.error()));
                continue;
            }
            pass.folders_changed = true;
            made_here.push_back(folder);
        }
        // A row says the folder is here: only once a power cut could no longer undo it.
        FolderFlushes flushes;
        for (const auto& folder : made_here)
            if (auto parent = open_parent_inside(config().root, folder, false)) flushes.add(parent->dir.get());
        flushes.flush_all();
        for (const auto& folder : made_here)
            if (auto done = dirs_add(pass.db, folder); !done) return done;
        return {};
    }

    Result<void> gone_there() {
        std::vector<std::string> gone;
        FolderFlushes flushes;
        for (auto it = views.known.rbegin(); it != views.known.rend(); ++it) {
            const std::string& folder = *it;
            if (!tree.dirs.count(folder) || contains(views.listed, folder) || holds_service_files(folder) ||
                skipped(folder))
                continue;
            if (!backup) {
                if (!remove_dir_if_only_junk(config().root, folder, &flushes)) continue;
                pass.folders_changed = true;
            }
            gone.push_back(folder);
        }
        // The rows go once the removals are on the disk.
        flushes.flush_all();
        for (const auto& folder : gone)
            if (auto done = dirs_delete(pass.db, folder); !done) return done;
        // A removal refused in this very upkeep still wants the next one to read the list.
        pass.refresh_folders = removal_refused;
        return {};
    }

    Result<void> online_only_places() {
        std::vector<std::string> gone;
        FolderFlushes flushes;
        for (const auto& folder : tree.dirs) {
            if (!skipped(folder) || unreadable(folder)) continue;
            if (!remove_dir_if_only_junk(config().root, folder, &flushes)) continue;
            pass.folders_changed = true;
            gone.push_back(folder);
        }
        flushes.flush_all();
        for (const auto& folder : gone)
            if (auto done = dirs_delete(pass.db, folder); !done) return done;
        return {};
    }
};

}  // namespace

bool is_folder_clutter(std::string_view name) {
    return name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini" || name == "Icon\r" ||
           name.starts_with("._");
}

bool remove_dir_if_only_junk(const std::filesystem::path& root, const std::string& folder, FolderFlushes* later) {
    auto parent = open_parent_inside(root, folder, false);
    if (!parent) return false;
    auto opened = open_folder_beneath(parent->dir.get(), parent->name, false);
    if (!opened) return false;
    auto clutter = names_in_folder(opened->get());
    if (!clutter) return false;
    for (const auto& name : *clutter)
        if (!is_folder_clutter(utf8_lossy(name))) return false;
    for (const auto& name : *clutter) ::unlinkat(opened->get(), name.c_str(), 0);
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) return false;
    if (later) {
        later->add(parent->dir.get());
    } else {
        flush_folder(parent->dir.get());
    }
    return true;
}

bool new_folder_filter(const Config& config, const FolderViews& views, const std::string& folder) {
    if (is_backup(config)) return false;
    if (views.scan_dirs.count(folder) || views.known.count(folder) || path_in_folders(views.unreadable, folder) ||
        path_skipped(config, folder) || rules_exclude(config.rules, folder, false))
        return false;
    if (config.pair) return true;

    auto [mirror_first, mirror_last] = under(views.mirror_paths, folder);
    auto [listed_first, listed_last] = under(views.listed, folder);
    if (mirror_first == mirror_last && listed_first == listed_last) return true;
    for (auto it = mirror_first; it != mirror_last; ++it)
        if (!path_skipped(config, *it)) return true;
    for (auto it = listed_first; it != listed_last; ++it)
        if (!path_skipped(config, *it) && !holds_other_place(config, *it)) return true;
    return false;
}

void follow_steps(const std::filesystem::path& root, const SyncPlan& plan, TreeShape& tree) {
    std::set<std::string> holding;  // folders that hold a file now
    // The steps' files lie in few folders: each is opened once (a bounded
    // number held at a time), and its files are looked at from it.
    constexpr std::size_t kMostOpen = 256;
    struct Opened {
        std::optional<UniqueFd> fd;  // none: the folder is not there (in either spelling)
        std::size_t looked_at = 0;   // names looked at in it so far
        // Its entries, listed once a second name in it is looked at: one
        // listing then answers for the names after it, instead of a look at
        // each. An entry whose type the listing does not tell is looked at.
        std::optional<std::unordered_map<std::string, unsigned char>> listed;
        // Its names with non-ASCII bytes by their NFC form, listed once when
        // a name is first not found as given.
        std::optional<std::unordered_map<std::string, std::string>> spellings;
    };
    std::map<std::string, Opened, std::less<>> open;
    const auto regular_at = [](int folder, const std::string& name) {
        struct stat st{};
        return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    };
    const auto is_file = [&](std::string_view path) {
        const std::string_view folder = folder_part(path);
        auto it = open.find(folder);
        if (it == open.end()) {
            if (open.size() >= kMostOpen) open.clear();
            auto opened = open_folder_inside(root, folder.empty() ? "" : folder.substr(0, folder.size() - 1), false);
            Opened entry;
            if (opened) entry.fd = std::move(*opened);
            it = open.emplace(std::string(folder), std::move(entry)).first;
        }
        // A folder the walk could not open cannot be found in another
        // spelling either: the walk looks for that already.
        Opened& at = it->second;
        if (!at.fd) return false;
        const std::string name(last_component(path));
        if (++at.looked_at == 2) {
            if (auto entries = entries_in_folder(at.fd->get())) {
                at.listed.emplace();
                at.spellings.emplace();
                for (FolderEntry& entry : *entries) {
                    if (!all_ascii(entry.name)) at.spellings->emplace(nfc(entry.name), entry.name);
                    at.listed->emplace(std::move(entry.name), entry.type);
                }
            }
        }
        if (at.listed) {
            if (const auto entry = at.listed->find(name); entry != at.listed->end())
                return entry->second == DT_UNKNOWN ? regular_at(at.fd->get(), name) : entry->second == DT_REG;
        } else {
            struct stat st{};
            if (::fstatat(at.fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISREG(st.st_mode);
            if (errno != ENOENT) return false;
        }
        if (all_ascii(name)) return false;
        // The name in another Unicode spelling in that folder.
        if (!at.spellings) {
            at.spellings.emplace();
            if (auto names = names_in_folder(at.fd->get())) {
                for (std::string& listed : *names)
                    if (!all_ascii(listed)) at.spellings->emplace(nfc(listed), std::move(listed));
            }
        }
        const auto spelled = at.spellings->find(nfc(name));
        return spelled != at.spellings->end() && regular_at(at.fd->get(), spelled->second);
    };
    // Folders whose whole way up was counted already for an earlier file.
    std::unordered_set<std::string> counted;
    // A file at the path now: it and the folders on its way count.
    const auto look_at = [&](std::string_view path) {
        if (!is_file(path)) return;
        std::string_view folder = folder_part(path);
        if (!folder.empty()) folder.remove_suffix(1);
        if (folder.empty() || counted.contains(std::string(folder))) return;
        for (std::string& on_the_way : ancestor_folders(path)) {
            if (!tree.dirs.contains(on_the_way)) {
                const Standing made = what_stands_at(root, on_the_way);
                if (made.type != EntryType::Folder || made.on_the_way) return;
                tree.dirs.insert(on_the_way);
            }
            tree.dirs_with_files.insert(on_the_way);
            holding.insert(std::move(on_the_way));
        }
        counted.emplace(folder);
    };
    for (const SyncAction& action : plan.actions) {
        switch (action.kind) {
            case ActionKind::MoveHere:
                look_at(action.payload);
                look_at(action.path);
                break;
            case ActionKind::Fetch:
            case ActionKind::RemoveHere:
            case ActionKind::KeepOnlineOnly:
                look_at(action.path);
                break;
            default:
                // The others change no file here, or keep a file in its folder
                // (the second copy of a conflict lies beside the first).
                break;
        }
    }
    for (const std::string& folder : tree.held_by_leaving)
        if (!holding.contains(folder)) tree.dirs_with_files.erase(folder);
    tree.held_by_leaving.clear();
}

void follow_mirror_steps(StateDb& db, const SyncPlan& plan, std::optional<std::vector<std::string>> changes,
                         TreeShape& tree) {
    auto planned = std::exchange(tree.planned_service_paths, std::nullopt);
    if (!planned || !changes) return;
    std::vector<std::string> touched = std::move(*changes);
    for (const SyncAction& action : plan.actions) {
        // Steps that only write the last agreed state neither ask the
        // service for anything nor write the mirror: a first pass over a
        // large folder the service already holds is all such steps.
        if (action.kind == ActionKind::AdoptRemote || action.kind == ActionKind::AdoptLocal ||
            action.kind == ActionKind::Forget)
            continue;
        touched.push_back(action.path);
        if (action.kind == ActionKind::MoveHere || action.kind == ActionKind::MoveThere)
            touched.push_back(action.payload);
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    // Looking up more paths than the table held is slower than the one read
    // of the whole table the upkeep then makes.
    if (touched.size() > planned->size()) return;
    auto held = remote_paths_held(db, touched);  // the touched paths the table holds now
    if (!held) return;
    for (const std::string& path : *held)
        if (!nfc_as_is(path) && nfc(path) != path) return;
    // Both sorted: the planned paths that no step touched stay as they were.
    std::vector<std::string> paths;
    paths.reserve(planned->size() + held->size());
    auto next_touched = touched.begin();
    for (std::string& path : *planned) {
        while (next_touched != touched.end() && *next_touched < path) ++next_touched;
        if (next_touched == touched.end() || *next_touched != path) paths.push_back(std::move(path));
    }
    const auto kept = static_cast<std::ptrdiff_t>(paths.size());
    std::move(held->begin(), held->end(), std::back_inserter(paths));
    std::inplace_merge(paths.begin(), paths.begin() + kept, paths.end());
    tree.service_paths = std::move(paths);
}

Result<void> folder_upkeep(PassContext& pass, SyncReport& report, TreeShape* tree) {
    Upkeep upkeep{pass, report};
    if (auto done = upkeep.gather(tree); !done) return done;
    if (auto done = upkeep.new_here(); !done) return done;
    if (auto done = upkeep.gone_here(); !done) return done;
    if (!upkeep.have_listed) return upkeep.online_only_places();
    if (auto done = upkeep.new_there(); !done) return done;
    if (auto done = upkeep.gone_there(); !done) return done;
    return upkeep.online_only_places();
}

}  // namespace dravik
