#include "dravik_test/sync_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "dravik/base/notices.hpp"
#include "dravik/engine/apply.hpp"
#include "dravik/engine/planner.hpp"
#include "dravik/engine/state_db.hpp"
#include "dravik/local/names.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/full_disk.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/stand_in.hpp"

namespace dravik::test {

namespace {

const std::string kCafe = "caf\xC3\xA9";
const std::string kCafeTxt = kCafe + ".txt";
// The name a file gets when a file of the model becomes a folder.
const std::string kInside = "inside.txt";

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string parent_of(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string last_of(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::vector<std::string> parts_of(const std::string& rel) {
    std::vector<std::string> parts;
    std::stringstream s(rel);
    for (std::string part; std::getline(s, part, '/');) parts.push_back(part);
    return parts;
}

bool within(const std::string& path, const std::string& folder) {
    return path == folder || path.starts_with(folder + "/");
}

// The NFD spelling of the model's names (its one accented letter decomposed).
std::string to_nfd(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name.compare(i, 2, "\xC3\xA9") == 0) {
            out += "e\xCC\x81";
            ++i;
        } else {
            out += name[i];
        }
    }
    return out;
}

// The other spelling of a name that has one: NFD for NFC and NFC for NFD.
std::string other_spelling(const std::string& name) {
    const std::string composed = nfc(name);
    return composed == name ? to_nfd(name) : composed;
}

bool has_other_spelling(const std::string& name) { return other_spelling(name) != name; }

fs::file_type kind_of(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type();
}
bool is_file_here(const fs::path& path) { return kind_of(path) == fs::file_type::regular; }
bool is_folder_here(const fs::path& path) { return kind_of(path) == fs::file_type::directory; }
bool is_link_here(const fs::path& path) { return kind_of(path) == fs::file_type::symlink; }

// Every regular file below `top` (links and the folders themselves left out,
// links never followed), relative path -> content; `skip_top` names left out at the top.
std::map<std::string, std::string> files_below(const fs::path& top, const std::set<std::string>& skip_top = {}) {
    std::map<std::string, std::string> out;
    if (!is_folder_here(top)) return out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto rel = fs::relative(it->path(), top).string();
        if (it.depth() == 0 && skip_top.contains(it->path().filename().string())) {
            if (is_folder_here(it->path())) it.disable_recursion_pending();
            continue;
        }
        if (is_file_here(it->path())) out[rel] = slurp(it->path());
    }
    return out;
}

std::string describe(const SyncReport& r) {
    std::ostringstream s;
    s << "sent " << r.sent << " fetched " << r.fetched << " moved " << r.moved << " kept_both " << r.kept_both
      << " removed_here " << r.removed_here << " removed_there " << r.removed_there << " cleared " << r.cleared
      << " held " << r.held << " held_in " << r.held_in << (r.again ? " again" : "");
    for (const auto& [path, why] : r.odd) s << "\n  odd " << path << ": " << why;
    for (const auto& [path, why] : r.problems) s << "\n  problem " << path << ": " << why;
    return s.str();
}

bool busy(const SyncReport& r) {
    return r.again || r.sent + r.fetched + r.moved + r.kept_both + r.removed_here + r.removed_there + r.cleared > 0;
}

// Operations that change what is a file, a folder or a link, on either side.
bool changes_kinds(OpKind kind) {
    switch (kind) {
        case OpKind::LocalFileToFolder:
        case OpKind::RemoteFileToFolder:
        case OpKind::LocalFolderToFile:
        case OpKind::RemoteFolderToFile:
        case OpKind::LocalLink:
        case OpKind::LocalFolderToLink:
            return true;
        default:
            return false;
    }
}

// Why a copy of a content may be gone at the end: what the person (or another
// computer) did to it at its path.
enum class Excuse {
    OverwrittenHere,     // replaced by the person here
    OverwrittenThere,    // replaced by another computer in the service
    RemovedThenWritten,  // removed here, a new file made at its path before a pass
    RemovedNeverSynced,  // removed here while the service held other content (or none) there
    MovedThenRemoved,    // moved here and removed before a pass saw it, the old path written again
    LinkedOver,          // replaced here by a link, then by a new file
};
constexpr std::size_t kExcuseKinds = 6;

// One run: a fresh stand-in, a fresh folder, the operations, the checks.
class ModelRun {
public:
    ModelRun() : folder_(start_service()), trash_(folder_.scratch() / "system-trash") {
        folder_.open();
        write_outside();
        start_expected_tree();
        clock_base_ =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() -
            7200;
    }

    std::optional<std::string> run(const std::vector<ModelOp>& ops) {
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (trace_) std::cerr << "op " << i << ": " << ops_text({ops[i]});
            if (ops[i].kind == OpKind::SplitPass) {
                const ModelOp between = i + 1 < ops.size() ? ops[i + 1] : ModelOp{OpKind::Pass};
                if (trace_) std::cerr << "  between planning and carrying out: " << ops_text({between});
                if (auto broken = split_pass(between, ops[i].b == 1)) return "op " + std::to_string(i) + ": " + *broken;
                ++i;
                continue;
            }
            if (auto broken = apply(ops[i])) return "op " + std::to_string(i) + ": " + *broken;
        }
        // Passes until nothing more happens. Once nothing changes any more,
        // one of the first three passes must ask for no quick re-run.
        int quiet = 0;
        int first_settled = 0;
        for (int i = 0; i < 12 && quiet < 1; ++i) {
            auto report = pass();
            if (!report) return failure_;
            if (!report->again && first_settled == 0) first_settled = i + 1;
            if (report->again) ++waits_at_end_;
            if (!busy(*report) && report->held == 0 && report->held_in == 0) ++quiet;
            last_report_ = *report;
        }
        if (quiet == 0) return "no convergence within 12 passes; last pass: " + last_;
        if (first_settled == 0 || first_settled > 3)
            return "passes still asked for a quick re-run three passes after the last change; last pass: " + last_;
        return check();
    }

    void add_to(ModelTally& tally) const {
        tally.passes += static_cast<std::uint64_t>(passes_);
        tally.network_ends += static_cast<std::uint64_t>(network_ends_);
        tally.stale_parts += stale_parts_;
        tally.transfers += done_.sent + done_.fetched;
        tally.moves += done_.moved;
        tally.removals += done_.removed_here + done_.removed_there;
        tally.shown_in_the_way += shown_in_the_way_;
        tally.waits_at_end += static_cast<std::uint64_t>(waits_at_end_);
        for (std::size_t i = 0; i < kExcuseKinds; ++i) tally.excuses[i] += excuses_used_[i];
        tally.parts_excused += parts_excused_;
        tally.full_disk_passes += full_disk_passes_;
        tally.no_room_lines += no_room_lines_;
        tally.recased_folders += recased_folders_;
        tally.restore_answers += restore_answers_;
        tally.paths_judged += judged_;
        tally.runs_judged += judged_ > 0;
        tally.paths_decided += decided_;
        tally.runs_decided += decided_ > 0;
        const auto here = local_files();
        tally.files_at_end += here.size();
        for (auto& [path, c] : here) tally.conflict_copies += path.find(" (from ") != std::string::npos;
    }

private:
    std::string start_service() {
        service_.start();
        return service_.key_url();
    }

    fs::path root() const { return folder_.root(); }

    // ---- The local side, as the person sees it (names by their NFC form) ----

    // The entry of the open folder whose name is `part` in either spelling.
    static std::optional<fs::path> entry_named(const fs::path& folder, const std::string& part) {
        if (kind_of(folder / part) != fs::file_type::not_found) return folder / part;
        std::error_code ec;
        for (auto& entry : fs::directory_iterator(folder, ec)) {
            if (nfc(entry.path().filename().string()) == part) return entry.path();
        }
        return std::nullopt;
    }

    // The spelling on disk of a path the model names in NFC, when something
    // of that name exists (a file, a folder or a link); every folder on the
    // way is looked up alike, and a link on the way is never gone through.
    std::optional<fs::path> on_disk(const std::string& rel) const {
        fs::path at = root();
        const auto parts = parts_of(rel);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            auto found = entry_named(at, parts[i]);
            if (!found) return std::nullopt;
            if (i + 1 < parts.size() && !is_folder_here(*found)) return std::nullopt;
            at = *found;
        }
        return at;
    }

    // The folder at `rel`, made (new names spelled in NFD when asked) where
    // missing; none when something that is not a folder is on the way.
    std::optional<fs::path> make_folders_here(const std::string& rel, bool nfd) const {
        fs::path at = root();
        for (const auto& part : parts_of(rel)) {
            auto found = entry_named(at, part);
            if (!found) {
                found = at / (nfd ? to_nfd(part) : part);
                std::error_code ec;
                fs::create_directory(*found, ec);
                if (ec) return std::nullopt;
            }
            if (!is_folder_here(*found)) return std::nullopt;
            at = *found;
        }
        return at;
    }

    std::string rel_here(const fs::path& at) const { return nfc(fs::relative(at, root()).string()); }

    // Local files by their NFC path; two spellings of one path are noted.
    std::map<std::string, std::string> local_files(std::string* clash = nullptr) const {
        std::map<std::string, std::string> out;
        for (auto& [rel, content] : files_below(root(), {".dravik", ".dravik-tmp"})) {
            const std::string key = nfc(rel);
            if (out.contains(key) && clash) *clash += " two spellings of " + key + " here;";
            out[key] = content;
        }
        return out;
    }

    // ---- The service side, as another computer sees it ----------------------

    std::map<std::string, std::string> remote_files() const {
        std::map<std::string, std::string> out;
        for (auto& file : service_.files(true)) out[nfc(file.path)] = file.content;
        return out;
    }
    // The service's spelling of the file at the NFC path, when there is one.
    std::optional<std::string> remote_file(const std::string& rel) const {
        for (auto& file : service_.files(false))
            if (nfc(file.path) == rel) return file.path;
        return std::nullopt;
    }
    std::optional<std::string> remote_folder(const std::string& rel) const {
        for (auto& folder : service_.folders())
            if (nfc(folder) == rel) return folder;
        return std::nullopt;
    }
    // Where another computer puts a new file of the NFC path: into the
    // service's folders as they are spelled, new names in NFD when asked.
    std::string remote_target(const std::string& rel, bool nfd) const {
        std::string out;
        std::string so_far;
        const auto parts = parts_of(rel);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            so_far += (i ? "/" : "") + parts[i];
            std::string spelled = nfd ? to_nfd(parts[i]) : parts[i];
            if (i + 1 < parts.size()) {
                if (auto folder = remote_folder(so_far)) spelled = last_of(*folder);
            }
            out += (i ? "/" : "") + spelled;
        }
        return out;
    }

    std::int64_t next_mtime_ns() { return (clock_base_ + ++writes_) * 1'000'000'000 + 250'000'000; }
    double next_remote_mtime() { return static_cast<double>(clock_base_ + ++writes_) + 0.5; }

    void write_local(const std::string& rel, const std::string& content, bool nfd) {
        fs::path target;
        if (auto existing = on_disk(rel)) {
            if (!is_file_here(*existing)) return;
            const std::string old = slurp(*existing);
            if (old != content) excuse(old, rel_here(*existing), Excuse::OverwrittenHere);
            target = *existing;
        } else {
            auto dir = make_folders_here(parent_of(rel), nfd);
            if (!dir) return;
            target = *dir / (nfd ? to_nfd(last_of(rel)) : last_of(rel));
            const std::string at = rel_here(target);
            for (auto& c : removed_since_pass_[at]) excuse(c, at, Excuse::RemovedThenWritten);
            origins_here_.erase(at);
        }
        std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
        set_mtime(target, next_mtime_ns());
    }

    // Another computer's write; where a file or folder is in the way there, it cannot.
    bool put_remote(const std::string& path, const std::string& content) {
        try {
            service_.put_file(path, content, next_remote_mtime());
            return true;
        } catch (const std::invalid_argument&) {
            return false;
        }
    }
    void write_remote(const std::string& rel, const std::string& content, bool nfd) {
        if (auto existing = remote_file(rel)) {
            auto old = service_.file(*existing);
            const bool other = !old || old->content != content;
            if (old && other) {
                excuse(old->content, rel, Excuse::OverwrittenThere);
                overwritten_there_.insert({old->content, rel});
            }
            put_remote(*existing, content);
            return;
        }
        if (put_remote(remote_target(rel, nfd), content)) origins_there_.erase(rel);
    }

    // A file another computer overwrote and then moved: the copy here of
    // what it replaced may follow the move before the new content arrives
    // (a pass whose download fails), and is still theirs to lose there.
    // That holds also where the copy already had another excuse at `from`
    // (the person wrote over it here before a pass brought it back).
    void move_overwritten_there(const std::string& from, const std::string& to) {
        std::vector<std::string> contents;
        for (auto& [key, kind] : excused_)
            if (key.second == from && kind == Excuse::OverwrittenThere) contents.push_back(key.first);
        for (auto& [c, path] : overwritten_there_)
            if (path == from) contents.push_back(c);
        for (auto& c : contents) {
            overwritten_there_.insert({c, to});
            excused_.try_emplace({c, to}, Excuse::OverwrittenThere);
        }
    }

    // The person (or another computer) made a copy of `content` at `path`
    // go: that copy is theirs to lose, and so is the one at every place the
    // file was moved from to get there. No other copy of the content is.
    void excuse(const std::string& content, const std::string& path, Excuse kind) {
        excused_.try_emplace({content, path}, kind);
        const auto& origins = kind == Excuse::OverwrittenThere ? origins_there_ : origins_here_;
        if (auto from = origins.find(path); from != origins.end())
            for (auto& origin : from->second) excused_.try_emplace({content, origin}, kind);
    }
    // A file moved (by the person, or another computer) keeps where it came from.
    static void moved_from(std::map<std::string, std::set<std::string>>& side, const std::string& from,
                           const std::string& to) {
        auto& origins = side[to];
        origins.insert(from);
        if (auto earlier = side.find(from); earlier != side.end() && earlier->first != to)
            origins.insert(earlier->second.begin(), earlier->second.end());
        origins.erase(to);
    }

    // A link that replaced a synced file, taken away: the file it replaced is
    // then removed here by the person, as if removed itself. Its copy in the
    // service stays until a pass sees nothing there; a file made at the path
    // before that (even after a pass planned) is an edit of that path.
    void note_link_removed(const std::string& rel) {
        auto linked = linked_over_.find(rel);
        if (linked == linked_over_.end()) return;
        auto& removed = removed_since_pass_[rel];
        removed.insert(removed.end(), linked->second.begin(), linked->second.end());
    }

    // A file removed here and made anew before a pass is an edit of that path:
    // what the removal took is then replaced by the person.
    void note_removed(const fs::path& at, const std::string& content) {
        const std::string rel = rel_here(at);
        // A content the service does not hold at that path was this side's
        // alone: removing it is the person's to do.
        const auto there = remote_files();
        if (auto remote = there.find(rel); remote == there.end() || remote->second != content)
            excuse(content, rel, Excuse::RemovedNeverSynced);
        removed_since_pass_[rel].push_back(content);
        if (auto moved = moved_since_pass_.find(rel); moved != moved_since_pass_.end()) {
            moved_then_removed_.push_back({content, moved->second});
            moved_since_pass_.erase(moved);
        }
    }

    // A file moved here from `from` to `to` since the last pass: the places
    // a pass saw it at, across further moves.
    void note_moved(const std::string& from, const std::string& to) {
        moved_from(origins_here_, from, to);
        std::vector<std::string> seen_at{from};
        if (auto earlier = moved_since_pass_.find(from); earlier != moved_since_pass_.end()) {
            seen_at = std::move(earlier->second);
            moved_since_pass_.erase(earlier);
        }
        if (seen_at.back() != to) moved_since_pass_[to] = std::move(seen_at);
    }

    void remove_local_file(const fs::path& at) {
        note_removed(at, slurp(at));
        std::error_code ec;
        fs::remove(at, ec);
    }
    void remove_local_folder(const fs::path& at) {
        for (auto& [rel, c] : files_below(at)) note_removed(at / rel, c);
        const auto links = links_over_files_below(rel_here(at));
        std::error_code ec;
        fs::remove_all(at, ec);
        if (!ec)
            for (auto& path : links) note_link_removed(path);
    }

    // The links in a folder here that replaced synced files and still stand
    // where those files were: they leave their paths with the folder, as if
    // taken away there.
    std::vector<std::string> links_over_files_below(const std::string& folder) {
        std::vector<std::string> links;
        for (auto& [path, contents] : linked_over_) {
            if (within(path, folder) && link_at_or_above(path)) links.push_back(path);
        }
        return links;
    }

    // Whether a link stands at the path, or in place of a folder on its way.
    bool link_at_or_above(const std::string& rel) const {
        fs::path at = root();
        for (const auto& part : parts_of(rel)) {
            auto found = entry_named(at, part);
            if (!found) return false;
            if (is_link_here(*found)) return true;
            if (!is_folder_here(*found)) return false;
            at = *found;
        }
        return false;
    }

    // The path up to its last name that has another spelling (the file's own
    // name, or a folder's); empty when none has.
    static std::string respelled_part(const std::string& rel) {
        const auto parts = parts_of(rel);
        std::string prefix;
        std::string chosen;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            prefix += (i ? "/" : "") + parts[i];
            if (has_other_spelling(parts[i])) chosen = prefix;
        }
        return chosen;
    }

    // Renames that name to its other spelling, here or in the service.
    void respell_local(const std::string& rel) {
        const std::string chosen = respelled_part(rel);
        if (chosen.empty()) return;
        auto at = on_disk(chosen);
        if (!at || is_link_here(*at)) return;
        const fs::path to = at->parent_path() / other_spelling(at->filename().string());
        if (kind_of(to) != fs::file_type::not_found) return;
        std::error_code ec;
        fs::rename(*at, to, ec);
    }
    void respell_remote(const std::string& rel) {
        const std::string chosen = respelled_part(rel);
        if (chosen.empty()) return;
        if (auto file = remote_file(chosen)) {
            service_.move_file(
                *file, (parent_of(*file).empty() ? "" : parent_of(*file) + "/") + other_spelling(last_of(*file)));
            return;
        }
        auto folder = remote_folder(chosen);
        if (!folder) return;
        const std::string renamed =
            (parent_of(*folder).empty() ? "" : parent_of(*folder) + "/") + other_spelling(last_of(*folder));
        for (auto& file : service_.files(false)) {
            if (within(file.path, *folder)) service_.move_file(file.path, renamed + file.path.substr(folder->size()));
        }
        service_.remove_folder(*folder);  // empty by now
    }

    static bool is_pass(OpKind kind) {
        return kind == OpKind::Pass || kind == OpKind::SplitPass || kind == OpKind::FullDiskPass;
    }

    // One operation; what it left at each path the expected tree follows is
    // read from the two sides.
    std::optional<std::string> apply(const ModelOp& op) {
        auto broken = carry_out(op);
        if (!broken && !is_pass(op.kind)) after_op(op);
        return broken;
    }

    std::optional<std::string> carry_out(const ModelOp& op) {
        switch (op.kind) {
            case OpKind::LocalMove:
            case OpKind::LocalMoveFolder:
            case OpKind::LocalRespell:
                moved_here_ = true;
                break;
            case OpKind::RemoteMove:
            case OpKind::RemoteRespell:
            case OpKind::RemoteRecaseFolder:
                moved_there_ = true;
                break;
            default:
                break;
        }
        const auto& files = model_files();
        const auto& folders = model_folders();
        const auto& tops = model_top_folders();
        const std::string content = model_content(op.content);
        std::error_code ec;
        switch (op.kind) {
            case OpKind::LocalWrite:
                write_local(files[op.a], content, op.nfd);
                break;
            case OpKind::RemoteWrite:
                write_remote(files[op.a], content, op.nfd);
                break;
            case OpKind::BothWrite:
                write_local(files[op.a], content, op.nfd);
                write_remote(files[op.a], content, false);
                break;
            case OpKind::LocalRemove:
                if (auto at = on_disk(files[op.a]); at && is_file_here(*at)) {
                    remove_local_file(*at);
                } else if (at && is_link_here(*at)) {
                    fs::remove(*at, ec);
                    if (!ec) note_link_removed(rel_here(*at));
                }
                break;
            case OpKind::RemoteRemove:
                if (auto file = remote_file(files[op.a])) service_.remove_file(*file);
                break;
            case OpKind::LocalMove: {
                auto from = on_disk(files[op.a]);
                if (!from || !is_file_here(*from) || on_disk(files[op.b])) break;
                auto dir = make_folders_here(parent_of(files[op.b]), false);
                if (!dir) break;
                const fs::path to = *dir / last_of(files[op.b]);
                fs::rename(*from, to, ec);
                if (!ec) note_moved(rel_here(*from), rel_here(to));
                break;
            }
            case OpKind::RemoteMove: {
                auto from = remote_file(files[op.a]);
                if (!from || remote_file(files[op.b])) break;
                service_.move_file(*from, remote_target(files[op.b], false));
                moved_from(origins_there_, files[op.a], files[op.b]);
                move_overwritten_there(files[op.a], files[op.b]);
                break;
            }
            case OpKind::LocalRemoveFolder: {
                auto at = on_disk(folders[op.a]);
                if (at && is_folder_here(*at))
                    remove_local_folder(*at);
                else if (at && is_link_here(*at))
                    fs::remove(*at, ec);
                break;
            }
            case OpKind::RemoteRemoveFolder:
                if (auto folder = remote_folder(folders[op.a])) service_.remove_folder(*folder);
                break;
            case OpKind::LocalMoveFolder: {
                auto from = on_disk(tops[op.a]);
                if (!from || !is_folder_here(*from) || on_disk(tops[op.b])) break;
                const auto inside = files_below(*from);
                const std::string was = rel_here(*from);
                const auto links_leaving = links_over_files_below(was);
                fs::rename(*from, root() / tops[op.b], ec);
                if (ec) break;
                for (auto& path : links_leaving) note_link_removed(path);
                // Every file in it moved with it.
                for (auto& [rel, c] : inside) note_moved(was + "/" + nfc(rel), tops[op.b] + "/" + nfc(rel));
                break;
            }
            case OpKind::LocalFileToFolder: {
                auto at = on_disk(files[op.a]);
                if (!at || !is_file_here(*at)) break;
                remove_local_file(*at);
                fs::create_directory(*at, ec);
                if (ec) break;
                std::ofstream(*at / kInside, std::ios::binary) << content;
                set_mtime(*at / kInside, next_mtime_ns());
                break;
            }
            case OpKind::RemoteFileToFolder:
                if (auto file = remote_file(files[op.a])) {
                    service_.remove_file(*file);
                    put_remote(*file + "/" + kInside, content);
                }
                break;
            case OpKind::LocalFolderToFile: {
                auto at = on_disk(folders[op.a]);
                if (!at || !is_folder_here(*at)) break;
                remove_local_folder(*at);
                std::ofstream(*at, std::ios::binary) << content;
                set_mtime(*at, next_mtime_ns());
                break;
            }
            case OpKind::RemoteFolderToFile:
                if (auto folder = remote_folder(folders[op.a])) {
                    service_.remove_folder(*folder);
                    put_remote(*folder, content);
                }
                break;
            case OpKind::LocalLink: {
                auto dir = make_folders_here(parent_of(files[op.a]), false);
                if (!dir) break;
                auto at = entry_named(*dir, last_of(files[op.a]));
                if (at && !is_file_here(*at)) break;
                if (at) {
                    linked_over_[rel_here(*at)].push_back(slurp(*at));
                    remove_local_file(*at);
                }
                const fs::path place = at ? *at : *dir / last_of(files[op.a]);
                // A link made where the person removed a file since the last
                // whole pass: that pass sees it as a link that replaced the file.
                if (!at) {
                    const auto removed = removed_since_pass_.find(rel_here(place));
                    if (removed != removed_since_pass_.end() && !removed->second.empty()) {
                        auto& linked = linked_over_[removed->first];
                        linked.insert(linked.end(), removed->second.begin(), removed->second.end());
                    }
                }
                if (op.b == 0)
                    fs::create_symlink(folder_.scratch() / "outside" / "keep.txt", place, ec);
                else
                    fs::create_directory_symlink(folder_.scratch() / "outside", place, ec);
                break;
            }
            case OpKind::LocalFolderToLink: {
                auto at = on_disk(folders[op.a]);
                if (!at || !is_folder_here(*at)) break;
                const std::string was = rel_here(*at);
                const fs::path away = folder_.scratch() / "moved-out" / std::to_string(++moved_out_);
                fs::create_directories(away.parent_path(), ec);
                fs::rename(*at, away, ec);
                if (ec) break;
                for (auto& [rel, c] : files_below(away)) moved_out_before_[std::to_string(moved_out_) + "/" + rel] = c;
                fs::create_directory_symlink(away, *at, ec);
                // Files removed in it since the last whole pass: the link now
                // stands over them, as over a file it replaced.
                for (auto& [path, removed] : removed_since_pass_) {
                    if (!within(path, was) || removed.empty()) continue;
                    auto& linked = linked_over_[path];
                    linked.insert(linked.end(), removed.begin(), removed.end());
                }
                break;
            }
            case OpKind::LocalRespell:
                respell_local(files[op.a]);
                break;
            case OpKind::RemoteRespell:
                respell_remote(files[op.a]);
                break;
            case OpKind::LocalRemoveAll: {
                std::vector<fs::path> top;
                for (auto& entry : fs::directory_iterator(root(), ec)) {
                    const auto name = entry.path().filename().string();
                    if (name != ".dravik" && name != ".dravik-tmp") top.push_back(entry.path());
                }
                for (auto& at : top) {
                    if (is_folder_here(at)) {
                        remove_local_folder(at);
                    } else if (is_file_here(at)) {
                        remove_local_file(at);
                    } else if (is_link_here(at)) {
                        fs::remove(at, ec);
                        if (!ec) note_link_removed(rel_here(at));
                    }
                }
                break;
            }
            case OpKind::RemoteRemoveAll:
                for (auto& folder : service_.folders())
                    if (folder.find('/') == std::string::npos) service_.remove_folder(folder);
                for (auto& file : service_.files(false)) service_.remove_file(file.path);
                break;
            case OpKind::SplitPass:
            case OpKind::Pass: {
                auto report = pass(op.b == 1);
                if (!report) return failure_;
                break;
            }
            case OpKind::FullDiskPass:
                return full_disk_pass(static_cast<std::uint64_t>(op.b), op.content == 1);
            case OpKind::RemoteRecaseFolder:
                recase_remote_folder(folders[op.a]);
                break;
        }
        return std::nullopt;
    }

    // A pass whose downloads find the disk full `room` bytes into each file:
    // each such file gets the full disk's line and the rest of the pass goes
    // on; no part file is left, and nothing is lost (the checks at the end).
    std::optional<std::string> full_disk_pass(std::uint64_t room, bool restore) {
        std::optional<SyncReport> report;
        {
            FullDisk full(root() / ".dravik-tmp", room);
            disk_full_ = true;
            report = pass(restore);
            disk_full_ = false;
        }
        if (!report) return failure_;
        ++full_disk_passes_;
        const auto lines = std::count_if(report->problems.begin(), report->problems.end(), [](const auto& problem) {
            return problem.second == notice_text(Notice::NoRoomHere);
        });
        no_room_lines_ += static_cast<std::uint64_t>(lines);
        if (lines == 0) return std::nullopt;
        if (const auto parts = files_below(root() / ".dravik-tmp"); !parts.empty())
            return "a download met a full disk and a part file stayed: " + parts.begin()->first +
                   "\nlast pass: " + last_;
        return std::nullopt;
    }

    // The service's folder renamed to the same name in other capitals (its
    // files moved there), unless something of that name is already there.
    void recase_remote_folder(const std::string& rel) {
        auto folder = remote_folder(rel);
        if (!folder) return;
        std::string name = last_of(*folder);
        const bool has_lower = std::any_of(name.begin(), name.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
        for (auto& ch : name) {
            if (has_lower && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            if (!has_lower && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        const std::string renamed = (parent_of(*folder).empty() ? "" : parent_of(*folder) + "/") + name;
        if (renamed == *folder || remote_folder(nfc(renamed)) || remote_file(nfc(renamed))) return;
        for (auto& file : service_.files(false)) {
            if (!within(file.path, *folder)) continue;
            const std::string to = renamed + file.path.substr(folder->size());
            service_.move_file(file.path, to);
            moved_from(origins_there_, nfc(file.path), nfc(to));
            move_overwritten_there(nfc(file.path), nfc(to));
        }
        service_.remove_folder(*folder);  // empty by now
        ++recased_folders_;
    }

    // Notes what both sides hold now: each content must survive.
    void note_both_sides() {
        const auto here = local_files();
        const auto there = remote_files();
        // A path whose file was removed here and that holds a file again
        // (written, moved or renamed there) was changed by the person.
        for (auto& [path, contents] : removed_since_pass_) {
            if (here.contains(path))
                for (auto& c : contents) excuse(c, path, Excuse::RemovedThenWritten);
        }
        // A file moved here and removed before any pass saw it at its new
        // place was removed by the person. Its copy in the service is then
        // still at a place a pass saw it at (the path before the move, or the
        // path a pass split by a change planned with and synced); when a new
        // file stands there, the next pass sends it over that copy as over
        // any edited file. The content is the person's to lose only while
        // that copy is the service's last one.
        for (auto& [content, seen_at] : moved_then_removed_) {
            for (auto& origin : seen_at) {
                auto local = here.find(origin);
                auto remote = there.find(origin);
                if (local == here.end() || local->second == content || remote == there.end() ||
                    remote->second != content)
                    continue;
                excuse(content, origin, Excuse::MovedThenRemoved);
            }
        }
        // A synced file the person replaced by a link is removed here, but the
        // link keeps the service's copy where it is. While links (never a
        // file, never nothing, at any pass) stood there since, a file that
        // stands there again is an edit of that path, sent over that copy.
        for (auto it = linked_over_.begin(); it != linked_over_.end();) {
            auto local = here.find(it->first);
            auto remote = there.find(it->first);
            if (local != here.end()) {
                for (auto& c : it->second) {
                    if (remote != there.end() && remote->second == c && local->second != c)
                        excuse(c, it->first, Excuse::LinkedOver);
                }
                it = linked_over_.erase(it);
                continue;
            }
            it = link_at_or_above(it->first) ? std::next(it) : linked_over_.erase(it);
        }
        for (auto& [path, c] : here) seen_.insert(c);
        for (auto& [path, c] : there) seen_.insert(c);
        note_locations(here, there);
        here_at_start_ = here;
        there_at_start_ = there;
        for (auto& [path, c] : here) {
            auto other = there.find(path);
            if (other != there.end() && other->second != c) may_conflict_.insert(c);
        }
    }

    // Where each content stands now, on either side; noted as a pass begins
    // and as it ends (a content gone by then keeps the places it had).
    void note_locations(const std::map<std::string, std::string>& here,
                        const std::map<std::string, std::string>& there) {
        std::map<std::string, std::set<std::string>> now;
        for (auto& [path, c] : here) now[c].insert(path);
        for (auto& [path, c] : there) now[c].insert(path);
        for (auto& [c, paths] : now) locations_[c] = std::move(paths);
    }

    // A pass during which the person (or another computer) changes something
    // between planning and carrying out.
    static bool is_remote(OpKind kind) {
        return kind == OpKind::RemoteWrite || kind == OpKind::BothWrite || kind == OpKind::RemoteRemove ||
               kind == OpKind::RemoteMove || kind == OpKind::RemoteRemoveFolder || kind == OpKind::RemoteFileToFolder ||
               kind == OpKind::RemoteFolderToFile || kind == OpKind::RemoteRespell || kind == OpKind::RemoteRemoveAll ||
               kind == OpKind::RemoteRecaseFolder;
    }

    std::optional<std::string> split_pass(const ModelOp& between, bool restore) {
        note_both_sides();
        const auto before = expected_;
        const auto here_planned = here_at_start_;
        const auto there_planned = there_at_start_;
        folder_.age_folders();
        const auto answered = stored_answer();
        const auto base_count = base_all(folder_.engine().db);
        if (!base_count) return "base unreadable";
        auto plan = plan_pass(folder_.engine());
        if (!plan) return "planning failed: " + error_text(plan.error());
        std::string faults;
        if (answered) judge_guard(*plan, base_count->size(), *answered == "restore", faults);
        if (!faults.empty()) return "split pass:" + faults;
        // A download planned now may be cut, or find its target changed, by
        // what happens next: its part file may stay.
        for (auto& action : plan->actions) {
            if (action.kind != ActionKind::Fetch && action.kind != ActionKind::KeepBoth) continue;
            if (auto fetched = there_planned.find(nfc(action.path)); fetched != there_planned.end())
                fetching_[sha256_hex(fetched->second)] = fetched->second;
        }
        // Planning saw every file moved so far at its new place, and carrying
        // out may sync it there: the service's copy is then at that place,
        // else still where the pass before saw it.
        for (auto& [to, seen_at] : moved_since_pass_) seen_at.push_back(to);
        if (between.kind == OpKind::Pass || between.kind == OpKind::SplitPass) return std::nullopt;
        // A removal made before planning and a file made at its path after it
        // are still the person's edit of that path.
        if (auto broken = apply(between)) return broken;
        note_both_sides();
        folder_.age_folders();
        const auto marks = trash_marks();
        auto report = apply_plan(folder_.engine(), *plan, progress(), trash_);
        judge_trash(marks, here_planned, there_planned, faults);
        PassSeen seen;
        seen.held = !plan->held.empty() || !plan->held_in.empty();
        seen.restore = answered && *answered == "restore";
        seen.may_have_ended = !report && report.error().kind == ErrorKind::Network && is_remote(between.kind);
        for (auto& [path, c] : here_planned)
            if (!there_planned.contains(path)) seen.new_here.insert(c);
        judge_tree(
            split_pass_outcomes(before, between, *plan, seen, is_remote(between.kind) ? there_planned : here_planned),
            "the split pass", faults);
        note_locations(local_files(), remote_files());
        if (!faults.empty()) return "split pass:" + faults + "\nlast pass: " + (report ? describe(*report) : "");
        // A service file replaced or removed under a planned download breaks
        // that download; the pass ends and the next one plans afresh.
        if (!report && report.error().kind == ErrorKind::Network && is_remote(between.kind)) {
            ++network_ends_;
            return std::nullopt;
        }
        if (!report) return "carrying out failed: " + error_text(report.error());
        ++passes_;
        add_counts(done_, *report);
        last_ = describe(*report);
        if (trace_) std::cerr << "  split pass: " << last_ << "\n";
        // A file, folder or link put in the way of a planned step after
        // planning makes that step fail with a line, as it should (here, or
        // in the service, which then refuses the step, or whose file is then
        // no longer the size the download was planned with); nothing else may.
        const auto refused_there = [&](const auto& problem) {
            return is_remote(between.kind) && (problem.second.starts_with("dravik answered 409") ||
                                               problem.second == notice_text(Notice::SizeMismatch));
        };
        if (!changes_kinds(between.kind) &&
            !std::all_of(report->problems.begin(), report->problems.end(), [&](const auto& problem) {
                return refused_there(problem) || justified_problem(problem.first, problem.second);
            }))
            return "split pass had problems: " + last_;
        answer_held(*report, restore);
        return std::nullopt;
    }

    // One pass, after noting what both sides hold as it begins. Held
    // removals are answered as the person chose ("restore" or "remove").
    std::optional<SyncReport> pass(bool restore = false) {
        note_both_sides();
        auto removed_before = std::move(removed_since_pass_);
        removed_since_pass_.clear();
        moved_since_pass_.clear();
        moved_then_removed_.clear();
        folder_.age_folders();
        // With an answer stored, a first look shows what the guard makes of it
        // (planning again finds the same: nothing changes in between).
        std::string faults;
        GuardOutcome guarded;
        PassSeen seen;
        if (const auto answered = stored_answer()) {
            seen.restore = *answered == "restore";
            auto base = base_all(folder_.engine().db);
            auto look = plan_pass(folder_.engine());
            if (!base || !look) {
                failure_ = "pass " + std::to_string(passes_) + ": the first look failed";
                return std::nullopt;
            }
            guarded = judge_guard(*look, base->size(), *answered == "restore", faults);
        }
        std::map<std::string, std::string> agreed_at_start;
        if (auto rows = base_all(folder_.engine().db))
            for (auto& row : *rows) agreed_at_start[nfc(row.path)] = row.sha;
        // A file moved onto a path since the last pass may rightly appear there.
        const bool moved_here = std::exchange(moved_here_, false);
        const bool moved_there = std::exchange(moved_there_, false);
        const auto marks = trash_marks();
        auto report = sync_pass(folder_.engine(), progress(), trash_);
        if (!report) {
            failure_ = "pass " + std::to_string(passes_) + " failed: " + error_text(report.error());
            return std::nullopt;
        }
        ++passes_;
        add_counts(done_, *report);
        last_ = describe(*report);
        if (trace_) std::cerr << "  pass: " << last_ << "\n";
        if (!all_problems_justified(*report)) {
            failure_ = "pass " + std::to_string(passes_) + " had problems: " + last_;
            return std::nullopt;
        }
        judge_trash(marks, here_at_start_, there_at_start_, faults);
        seen.held = report->held + report->held_in > 0;
        seen.downloads_fail = disk_full_;
        for (auto& [path, c] : here_at_start_)
            if (!there_at_start_.contains(path)) seen.new_here.insert(c);
        judge_tree(whole_pass_outcomes(seen), "the pass", faults);
        if (report->kept_both > 0) judge_conflicts(here_at_start_, there_at_start_, faults);
        judge_removals(agreed_at_start, guarded, !moved_there, !moved_here, faults);
        note_locations(local_files(), remote_files());
        judge_restored(guarded, *report, faults);
        if (!faults.empty()) {
            failure_ = "pass " + std::to_string(passes_) + ":" + faults + "\nlast pass: " + last_;
            return std::nullopt;
        }
        if (report->held > 0) keep_held_removals(removed_before);
        answer_held(*report, restore);
        return *report;
    }

    std::optional<std::string> stored_answer() {
        auto answer = meta_get(folder_.engine().db, "answer");
        return answer ? *answer : std::nullopt;
    }

    // The person answers the question of held removals.
    void answer_held(const SyncReport& report, bool restore) {
        if (report.held + report.held_in == 0) return;
        (void)meta_set(folder_.engine().db, "answer", restore ? "restore" : "remove");
        restore_answers_ += restore;
    }

    // What the removal guard did with a stored answer, judged from the plan:
    // a side asks when it has 51 removals or more, or 10 or more that are
    // over a quarter of the agreed files; an asking side follows the answer,
    // the other goes ahead.
    struct GuardOutcome {
        std::vector<std::string> fetched_back;                       // local removals undone
        std::vector<std::pair<std::string, std::string>> kept_here;  // service removals undone: path, content
    };
    GuardOutcome judge_guard(const SyncPlan& plan, std::size_t base_count, bool restore, std::string& faults) {
        GuardOutcome out;
        std::map<std::string, std::string> agreed;
        if (auto rows = base_all(folder_.engine().db))
            for (auto& row : *rows) agreed[row.path] = row.sha;
        std::size_t removed_there = 0;
        std::size_t removed_here = 0;
        for (const auto& action : plan.actions) {
            if (action.kind == ActionKind::RemoveThere) ++removed_there;
            if (action.kind == ActionKind::RemoveHere) ++removed_here;
            if (action.kind == ActionKind::Forget && action.snapshot)
                out.kept_here.emplace_back(action.path, slurp(action.snapshot->abs_path.view()));
            if (action.kind == ActionKind::Fetch && !action.snapshot) {
                // A removal here undone: the agreed content is still the service's.
                auto row = remote_by_path(folder_.engine().db, service_path_of(action));
                auto base = agreed.find(action.path);
                if (base != agreed.end() && row && *row && (*row)->sha == base->second)
                    out.fetched_back.push_back(action.path);
            }
        }
        const auto asks = [&](std::size_t n) { return n >= 51 || (n >= 10 && 4 * n > base_count); };
        const std::size_t local = removed_there + out.fetched_back.size();
        const std::size_t service = removed_here + out.kept_here.size();
        if (asks(local) && restore && removed_there > 0)
            faults += " removals here went ahead although the person answered restore;";
        // (The counts here leave out removals whose path something else now
        // blocks, so a side the counts find asking surely asks; one they find
        // quiet may still ask.)
        if (!restore && !out.fetched_back.empty())
            faults += " removals here were undone without a restore answer to them;";
        if (asks(service) && restore && (removed_here > 0 || !plan.again))
            faults += " removals in dravik went ahead here although the person answered restore;";
        if (!restore && !out.kept_here.empty())
            faults += " removals in dravik were undone without a restore answer to them;";
        return out;
    }

    // After a whole pass that restored: the files removed here are back with
    // the service's content, the files removed in the service are still here.
    void judge_restored(const GuardOutcome& guarded, const SyncReport& report, std::string& faults) {
        const auto here = local_files();
        const auto there = remote_files();
        // A file whose fetch met a full disk has the disk's line instead.
        const auto no_room = [&](const std::string& path) {
            return disk_full_ && std::any_of(report.problems.begin(), report.problems.end(), [&](const auto& problem) {
                       return nfc(problem.first) == nfc(path) && problem.second == notice_text(Notice::NoRoomHere);
                   });
        };
        for (auto& path : guarded.fetched_back) {
            if (no_room(path)) continue;
            ++judged_;
            auto local = here.find(nfc(path));
            auto remote = there.find(nfc(path));
            if (local == here.end() || remote == there.end() || local->second != remote->second)
                faults += " restored file not back here: " + path + ";";
        }
        for (auto& [path, content] : guarded.kept_here) {
            ++judged_;
            auto local = here.find(nfc(path));
            if (local == here.end() || local->second != content)
                faults += " restored file not kept here: " + path + ";";
        }
    }

    // A file removed on one side while the other still held the agreed
    // content is not brought back by a whole pass (the guard's restore aside):
    // removed here, it is not here after the pass; removed in the service, it
    // is not sent there again, whether the removal went ahead or waits.
    void judge_removals(const std::map<std::string, std::string>& agreed, const GuardOutcome& guarded, bool judge_here,
                        bool judge_there, std::string& faults) {
        const auto here = local_files();
        const auto there = remote_files();
        const auto restored = [&](const std::string& path) {
            return std::any_of(guarded.fetched_back.begin(), guarded.fetched_back.end(),
                               [&](auto& p) { return nfc(p) == path; });
        };
        for (auto& [path, sha] : agreed) {
            auto before_here = here_at_start_.find(path);
            auto before_there = there_at_start_.find(path);
            const bool here_as_agreed = before_here != here_at_start_.end() && sha256_hex(before_here->second) == sha;
            const bool there_as_agreed =
                before_there != there_at_start_.end() && sha256_hex(before_there->second) == sha;
            // (Another file may rightly take the path: a new conflict copy, say.)
            if (judge_here && before_here == here_at_start_.end() && there_as_agreed && !restored(path)) {
                ++judged_;
                auto now = here.find(path);
                if (now != here.end() && now->second == before_there->second)
                    faults += " a file removed here came back: " + path + ";";
            }
            if (judge_there && before_there == there_at_start_.end() && here_as_agreed) {
                ++judged_;
                auto now = there.find(path);
                if (now != there.end() && now->second == before_here->second)
                    faults += " a file removed in dravik was sent again: " + path + ";";
            }
        }
    }

    // ---- The expected tree ------------------------------------------------------
    //
    // For every path it can follow, the model keeps what a correct client may
    // show there: the file here, the file in the service, the agreed content,
    // and the conflict copies made beside it. An operation sets the two sides
    // to what it left; a pass turns each possibility into the outcomes the
    // rules allow (the both-ways table, the removal guard, the conflict rule),
    // and what the pass really left must be one of them. A change between
    // planning and carrying out may have come before the pass or after it:
    // the outcomes of both orders are allowed, and of no other.
    //
    // Paths named in other spellings, paths where something other than a file
    // (a folder, a link) took a file's place on either side, and paths whose
    // possibilities grow past a bound are no longer followed.

    using Content = std::optional<std::string>;
    struct Expect {
        Content here;
        Content there;
        Content agreed;
        std::multiset<std::string> copies;  // conflict copies of this path, on both sides once synced
        auto operator<=>(const Expect&) const = default;
    };
    using Outcomes = std::set<Expect>;
    static constexpr std::size_t kMaxOutcomes = 64;

    void start_expected_tree() {
        for (const auto& path : model_files())
            if (respelled_part(path).empty()) expected_[path] = {Expect{}};
    }

    void stop_following(const std::string& path) { expected_.erase(path); }
    void stop_following_within(const std::string& folder) {
        for (auto it = expected_.begin(); it != expected_.end();)
            it = within(it->first, folder) ? expected_.erase(it) : std::next(it);
    }

    // Whether something other than a file stands at the path, or in place of
    // a folder on its way, on either side.
    bool kind_changed(const std::string& path, const std::map<std::string, std::string>& there) const {
        if (link_at_or_above(path)) return true;
        if (auto at = on_disk(path); at && !is_file_here(*at)) return true;
        if (remote_folder(path)) return true;
        std::string prefix;
        for (const auto& part : parts_of(parent_of(path))) {
            prefix += (prefix.empty() ? "" : "/") + part;
            if (there.contains(prefix)) return true;
            if (auto at = on_disk(prefix); at && !is_folder_here(*at)) return true;
        }
        return false;
    }

    struct Sides {
        Content here;
        Content there;
    };
    // What each followed path holds now on the two sides.
    std::map<std::string, Sides> observe() {
        const auto here = local_files();
        const auto there = remote_files();
        std::map<std::string, Sides> out;
        for (auto it = expected_.begin(); it != expected_.end();) {
            if (kind_changed(it->first, there)) {
                it = expected_.erase(it);
                continue;
            }
            Sides& sides = out[it->first];
            if (auto local = here.find(it->first); local != here.end()) sides.here = local->second;
            if (auto remote = there.find(it->first); remote != there.end()) sides.there = remote->second;
            if (sides.here || sides.there) touched_.insert(it->first);
            ++it;
        }
        return out;
    }

    // After an operation: the sides are what it left. Folders changed as a
    // whole may have taken conflict copies with them: those are no longer
    // expected.
    void after_op(const ModelOp& op) {
        const auto& files = model_files();
        const auto& folders = model_folders();
        switch (op.kind) {
            case OpKind::LocalFileToFolder:
            case OpKind::RemoteFileToFolder:
            case OpKind::LocalLink:
                stop_following_within(files[op.a]);
                break;
            case OpKind::LocalFolderToFile:
            case OpKind::RemoteFolderToFile:
            case OpKind::LocalFolderToLink:
                stop_following_within(folders[op.a]);
                break;
            default:
                break;
        }
        switch (op.kind) {
            case OpKind::LocalRemoveFolder:
            case OpKind::RemoteRemoveFolder:
            case OpKind::LocalMoveFolder:
            case OpKind::LocalFolderToFile:
            case OpKind::RemoteFolderToFile:
            case OpKind::LocalFolderToLink:
            case OpKind::LocalRemoveAll:
            case OpKind::RemoteRemoveAll:
            case OpKind::RemoteRecaseFolder:
                for (auto& [path, outcomes] : expected_) {
                    Outcomes cleared;
                    for (auto e : outcomes) {
                        e.copies.clear();
                        cleared.insert(std::move(e));
                    }
                    outcomes = std::move(cleared);
                }
                break;
            default:
                break;
        }
        const auto sides = observe();
        for (auto& [path, outcomes] : expected_) {
            Outcomes now;
            for (auto e : outcomes) {
                e.here = sides.at(path).here;
                e.there = sides.at(path).there;
                now.insert(std::move(e));
            }
            outcomes = std::move(now);
        }
    }

    // What the pass may have met besides the two sides at a path.
    struct PassSeen {
        bool held = false;            // the guard held removals for an answer
        bool restore = false;         // a stored answer "restore" was there for the guard
        bool downloads_fail = false;  // downloads met a full disk
        bool may_have_ended = false;  // the pass ended part way (a broken download)
        // The contents here at paths the service does not have as the pass
        // begins. A move here to such a path that the service refuses (a
        // folder of that name there) leaves the file's old place as it was;
        // with downloads failing, a move in the service may bring such a
        // content to its new place while the download of that place's new
        // content fails.
        std::set<std::string> new_here;
    };

    // The outcomes a correct pass allows from one possibility of a path.
    static Outcomes pass_outcomes(const Expect& e, const PassSeen& seen) {
        const auto& l = e.here;
        const auto& r = e.there;
        const auto& b = e.agreed;
        const auto synced = [&](const Content& c) { return Expect{c, c, c, e.copies}; };
        Expect kept_both{r, r, r, e.copies};
        if (l) kept_both.copies.insert(*l);
        enum class Way { Plain, RemovedHere, RemovedThere, Download, Conflict } way = Way::Plain;
        Expect out;
        if (l == r) {
            out = synced(l);
        } else if (!b) {
            if (!r)
                out = synced(l);
            else if (!l)
                out = synced(r), way = Way::Download;
            else
                out = kept_both, way = Way::Conflict;
        } else if (!l) {
            out = synced(std::nullopt);
            if (r == b)
                way = Way::RemovedHere;
            else
                out = synced(r), way = Way::Download;
        } else if (!r) {
            out = synced(l == b ? std::nullopt : l);
            if (l == b) way = Way::RemovedThere;
        } else if (l == b) {
            out = synced(r), way = Way::Download;
        } else if (r == b) {
            out = synced(l);
        } else {
            out = kept_both, way = Way::Conflict;
        }
        Outcomes all{out};
        const bool removal = way == Way::RemovedHere || way == Way::RemovedThere;
        if (seen.may_have_ended || (removal && seen.held) ||
            ((way == Way::Download || way == Way::Conflict || (removal && seen.restore)) && seen.downloads_fail))
            all.insert(e);
        if (way == Way::Download && seen.downloads_fail)
            for (const auto& c : seen.new_here) all.insert(Expect{c, r, c, e.copies});
        if (way == Way::RemovedHere && seen.new_here.contains(*r)) all.insert(e);
        if (way == Way::Conflict && (seen.may_have_ended || seen.downloads_fail)) {
            // The copy made, the service's file not yet here.
            Expect half{std::nullopt, r, std::nullopt, kept_both.copies};
            all.insert(half);
        }
        if (removal && seen.restore) {
            if (way == Way::RemovedHere) all.insert(synced(r));
            // Forgotten here, sent again by the next pass.
            if (way == Way::RemovedThere) all.insert(Expect{l, std::nullopt, std::nullopt, e.copies});
        }
        return all;
    }

    static void add_bounded(Outcomes& to, const Outcomes& from) { to.insert(from.begin(), from.end()); }

    // After a pass: what it left at each followed path must be one of the
    // outcomes allowed; the possibilities narrow to those that match.
    void judge_tree(const std::map<std::string, Outcomes>& allowed, const std::string& what, std::string& faults) {
        const auto sides = observe();
        for (auto& [path, outcomes] : allowed) {
            auto now = expected_.find(path);
            if (now == expected_.end()) continue;
            Outcomes matching;
            for (const auto& e : outcomes)
                if (e.here == sides.at(path).here && e.there == sides.at(path).there) matching.insert(e);
            if (matching.empty()) {
                faults.append(" ")
                    .append(what)
                    .append(" left ")
                    .append(path)
                    .append(" as no correct client would: here ")
                    .append(shown(sides.at(path).here))
                    .append(", in dravik ")
                    .append(shown(sides.at(path).there))
                    .append("; allowed:");
                for (const auto& e : outcomes)
                    faults.append(" (").append(shown(e.here)).append(", ").append(shown(e.there)).append(")");
                faults += ";";
                continue;
            }
            if (matching.size() > kMaxOutcomes) {
                expected_.erase(now);
                continue;
            }
            now->second = std::move(matching);
        }
    }

    static std::string shown(const Content& c) {
        if (!c) return "nothing";
        std::string out = "\"" + c->substr(0, c->find('\n')) + "\"";
        return out;
    }

    // The outcomes of a whole pass, for every followed path.
    std::map<std::string, Outcomes> whole_pass_outcomes(const PassSeen& seen) const {
        std::map<std::string, Outcomes> out;
        for (auto& [path, outcomes] : expected_)
            for (const auto& e : outcomes) add_bounded(out[path], pass_outcomes(e, seen));
        return out;
    }

    // The operation of the model on one possibility of each of its paths, as
    // if it came after the pass. None when it cannot be followed that way.
    std::optional<std::vector<std::string>> op_scope(const ModelOp& op) const {
        const auto& files = model_files();
        const auto& folders = model_folders();
        std::vector<std::string> paths;
        switch (op.kind) {
            case OpKind::LocalWrite:
            case OpKind::RemoteWrite:
            case OpKind::BothWrite:
            case OpKind::LocalRemove:
            case OpKind::RemoteRemove:
                paths.push_back(files[op.a]);
                break;
            case OpKind::LocalMove:
            case OpKind::RemoteMove:
                paths.push_back(files[op.a]);
                if (op.b != op.a) paths.push_back(files[op.b]);
                break;
            case OpKind::LocalRemoveFolder:
            case OpKind::RemoteRemoveFolder:
                for (auto& path : files)
                    if (within(path, folders[op.a])) paths.push_back(path);
                break;
            case OpKind::LocalRemoveAll:
            case OpKind::RemoteRemoveAll:
                paths = files;
                break;
            default:
                return std::nullopt;
        }
        return paths;
    }
    static void op_on(const ModelOp& op, Expect& e) {
        const Content c = model_content(op.content);
        switch (op.kind) {
            case OpKind::LocalWrite:
                e.here = c;
                break;
            case OpKind::RemoteWrite:
                e.there = c;
                break;
            case OpKind::BothWrite:
                e.here = e.there = c;
                break;
            case OpKind::LocalRemove:
                e.here.reset();
                break;
            case OpKind::RemoteRemove:
                e.there.reset();
                break;
            case OpKind::LocalRemoveFolder:
            case OpKind::LocalRemoveAll:
                e.here.reset();
                e.copies.clear();
                break;
            case OpKind::RemoteRemoveFolder:
            case OpKind::RemoteRemoveAll:
                e.there.reset();
                e.copies.clear();
                break;
            default:
                break;
        }
    }

    // The outcomes of a pass split by `between`, for every followed path:
    // `before` as planning saw it, the expected tree now as the change left it;
    // `changed_side`: the files of the side the change was made on, as planning saw them.
    std::map<std::string, Outcomes> split_pass_outcomes(const std::map<std::string, Outcomes>& before,
                                                        const ModelOp& between, const SyncPlan& plan,
                                                        const PassSeen& seen,
                                                        const std::map<std::string, std::string>& changed_side) {
        auto out = whole_pass_outcomes(seen);
        // A pass in between (its outcomes judged on their own): the plan made
        // before it finds the sides changed, and does what still holds or nothing.
        if (is_pass(between.kind)) {
            for (auto& [path, outcomes] : expected_) out[path].insert(outcomes.begin(), outcomes.end());
            return out;
        }
        auto scope = op_scope(between);
        // The paths and folders the change may reach, in any capitals.
        std::vector<std::string> reach;
        bool everywhere = false;
        switch (between.kind) {
            case OpKind::LocalMoveFolder:
                reach = {model_top_folders()[between.a], model_top_folders()[between.b]};
                break;
            case OpKind::LocalMove:
            case OpKind::RemoteMove:
                reach = {model_files()[between.a], model_files()[between.b]};
                break;
            case OpKind::LocalWrite:
            case OpKind::RemoteWrite:
            case OpKind::BothWrite:
            case OpKind::LocalRemove:
            case OpKind::RemoteRemove:
            case OpKind::LocalFileToFolder:
            case OpKind::RemoteFileToFolder:
            case OpKind::LocalLink:
                reach = {model_files()[between.a]};
                break;
            case OpKind::LocalRespell:
            case OpKind::RemoteRespell:
                // The name it renames: the file's own, or a folder's on its
                // way (with everything in it).
                if (auto part = respelled_part(model_files()[between.a]); !part.empty()) reach = {part};
                break;
            case OpKind::LocalRemoveAll:
            case OpKind::RemoteRemoveAll:
                everywhere = true;
                break;
            default:
                reach = {model_folders()[between.a]};
                break;
        }
        const auto lower = [](std::string text) {
            for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return text;
        };
        std::set<std::string> touched;
        if (scope) touched.insert(scope->begin(), scope->end());
        // A change followed only by what it left: every path it may reach.
        if (!scope) {
            for (auto& path : model_files())
                for (auto& folder : reach)
                    if (within(lower(path), lower(folder))) touched.insert(path);
        }
        // A move the plan carries out ties its two paths together (a change
        // at a path, or at a folder on its way or below it, reaches the move).
        const auto reached = [&](const std::string& path) {
            const auto near = [&](const std::string& t) {
                return within(lower(path), lower(t)) || within(lower(t), lower(path));
            };
            return everywhere || std::any_of(touched.begin(), touched.end(), near) ||
                   std::any_of(reach.begin(), reach.end(), near);
        };
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& action : plan.actions) {
                if (action.kind != ActionKind::MoveHere && action.kind != ActionKind::MoveThere) continue;
                const std::string from = nfc(action.path);
                const std::string to = nfc(action.payload);
                if ((reached(from) || reached(to)) && !(touched.contains(from) && touched.contains(to))) {
                    touched.insert(from);
                    touched.insert(to);
                    grew = true;
                }
            }
        }
        if (!scope) {
            for (auto& path : touched) stop_following(path);
            return out;
        }
        // The change after the pass: on each outcome of the pass from what
        // planning saw, and as it left the sides (the pass did nothing there).
        // (A download the change reaches may be refused after a conflict
        // copy was made.)
        PassSeen changed = seen;
        changed.downloads_fail = changed.downloads_fail || is_remote(between.kind);
        const auto after_pass = [&](const std::string& path) {
            Outcomes o;
            if (auto was = before.find(path); was != before.end())
                for (const auto& e : was->second) add_bounded(o, pass_outcomes(e, changed));
            return o;
        };
        const bool move = between.kind == OpKind::LocalMove || between.kind == OpKind::RemoteMove;
        if (move && scope->size() == 2) {
            const auto& from = (*scope)[0];
            const auto& to = (*scope)[1];
            const bool here = between.kind == OpKind::LocalMove;
            // Each path's step may have come before the move or after it (the
            // steps of one pass are not one step). A path not followed may
            // have been free, or not.
            const auto as_planned = [&](const std::string& path) {
                Outcomes o = after_pass(path);
                if (auto was = before.find(path); was != before.end()) o.insert(was->second.begin(), was->second.end());
                return o;
            };
            auto from_outs = as_planned(from);
            auto to_outs = as_planned(to);
            const bool free_unknown = from_outs.empty() || to_outs.empty();
            // A file at a path not followed is moved as planning saw it
            // (nothing happened on that side in between): the pass may have
            // done its steps first, and the move then brings it to its place.
            if (from_outs.empty()) {
                Expect moved;
                if (auto at = changed_side.find(nfc(from)); at != changed_side.end())
                    (here ? moved.here : moved.there) = at->second;
                from_outs.insert(std::move(moved));
            }
            if (to_outs.empty()) to_outs.insert(Expect{});
            for (auto ef : from_outs) {
                for (auto et : to_outs) {
                    if (free_unknown) {
                        if (out.contains(from)) out[from].insert(ef);
                        if (out.contains(to)) out[to].insert(et);
                    }
                    Content& src = here ? ef.here : ef.there;
                    Content& dst = here ? et.here : et.there;
                    if (src && !dst) std::swap(src, dst);
                    if (out.contains(from)) out[from].insert(ef);
                    if (out.contains(to)) out[to].insert(et);
                }
            }
        } else {
            for (auto& path : *scope) {
                if (!out.contains(path)) continue;
                for (auto e : after_pass(path)) {
                    op_on(between, e);
                    out[path].insert(std::move(e));
                }
            }
        }
        // A move there planned, and the service's file at its old path written
        // again with the content the move names: the service still finds that
        // version and moves the file, and what stands here at the old path is
        // new to the next pass.
        if (between.kind == OpKind::RemoteWrite || between.kind == OpKind::BothWrite) {
            const std::string& written_at = model_files()[between.a];
            const Content written = model_content(between.content);
            for (const auto& action : plan.actions) {
                if (action.kind != ActionKind::MoveThere || nfc(action.path) != nfc(written_at)) continue;
                auto now = expected_.find(written_at);
                if (now == expected_.end() || !out.contains(written_at)) continue;
                for (auto e : now->second) {
                    if (e.agreed != written) continue;
                    e.there.reset();
                    e.agreed.reset();
                    out[written_at].insert(std::move(e));
                }
            }
        }
        for (auto& path : touched) {
            auto now = expected_.find(path);
            if (now == expected_.end()) continue;
            out[path].insert(now->second.begin(), now->second.end());  // nothing done there
        }
        return out;
    }

    // ---- What a pass moved to a trash -----------------------------------------

    struct TrashMarks {
        std::set<std::string> local;
        std::size_t system = 0;
        std::size_t service = 0;
    };
    fs::path local_trash() { return folder_.config().state_dir / "trash"; }
    TrashMarks trash_marks() {
        TrashMarks marks;
        for (auto& [rel, c] : files_below(local_trash())) marks.local.insert(rel);
        marks.system = trash_.given.size();
        marks.service = service_.trash(false).size();
        return marks;
    }

    // The path a file of the local trash had: the day's folder left out, and
    // the number a name got beside an earlier one of the same day.
    static std::string trashed_from(const std::string& rel) {
        const auto parts = parts_of(rel);
        std::string out;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            std::string part = parts[i];
            if (const auto open = part.rfind(" (");
                open != std::string::npos && part.ends_with(")") && open + 3 < part.size() &&
                std::all_of(part.begin() + static_cast<long>(open) + 2, part.end() - 1,
                            [](char ch) { return ch >= '0' && ch <= '9'; }))
                part.resize(open);
            out += (out.empty() ? "" : "/") + part;
        }
        return nfc(out);
    }

    // A pass moves a file here to a trash only when the service had no such
    // content at that path, and a file in the service only when this side had
    // none there, as the pass's planning saw the two sides.
    void judge_trash(const TrashMarks& before, const std::map<std::string, std::string>& here,
                     const std::map<std::string, std::string>& there, std::string& faults) {
        const auto judge_here = [&](const std::string& path, const std::string& content) {
            ++judged_;
            auto remote = there.find(path);
            if (remote != there.end() && remote->second == content)
                faults += " moved to the trash here while dravik held it unchanged: " + path + ";";
        };
        for (auto& [rel, c] : files_below(local_trash()))
            if (!before.local.contains(rel)) judge_here(trashed_from(rel), c);
        for (std::size_t i = before.system; i < trash_.given.size(); ++i) {
            const auto& given = trash_.given[i];
            const fs::path kept =
                folder_.scratch() / "system-trash" / (std::to_string(i + 1) + "-" + given.filename().string());
            judge_here(nfc(fs::relative(given, root()).string()), slurp(kept));
        }
        const auto removed = service_.trash(true);
        for (std::size_t i = before.service; i < removed.size(); ++i) {
            ++judged_;
            const std::string path = nfc(removed[i].path);
            auto local = here.find(path);
            if (local != here.end() && local->second == removed[i].content)
                faults += " moved to dravik's trash while this computer held it unchanged: " + path + ";";
        }
    }

    // A conflict copy made by a pass holds what was here, and the path keeps
    // what the service held, as planning saw the two sides.
    void judge_conflicts(const std::map<std::string, std::string>& here,
                         const std::map<std::string, std::string>& there, std::string& faults) {
        const auto after = local_files();
        for (auto& [path, content] : after) {
            const auto open = path.find(" (from ");
            // Not made now: it was here, or it came from the service.
            if (open == std::string::npos || here.contains(path) || there.contains(path)) continue;
            const auto close = path.find(')', open);
            if (close == std::string::npos) continue;
            const std::string origin = path.substr(0, open) + path.substr(close + 1);
            auto mine = here.find(origin);
            auto theirs = there.find(origin);
            if (mine == here.end() || theirs == there.end()) continue;
            ++judged_;
            if (content != mine->second) faults += " conflict copy without this side's content: " + path + ";";
            if (auto now = after.find(origin); now != after.end() && now->second != theirs->second)
                faults += " conflict at " + origin + " kept this side's content at the path;";
        }
    }

    // A removal here that a pass held for the person's answer was not carried
    // out: the service's copy stays where it was, so a file made at that path
    // before the next pass is still the person's edit of it, as if no pass had
    // run in between.
    void keep_held_removals(const std::map<std::string, std::vector<std::string>>& removed) {
        const auto here = local_files();
        const auto there = remote_files();
        for (auto& [path, contents] : removed) {
            if (here.contains(path)) continue;
            auto remote = there.find(path);
            if (remote == there.end() || std::find(contents.begin(), contents.end(), remote->second) == contents.end())
                continue;
            removed_since_pass_[path].push_back(remote->second);
        }
    }

    // The one problem a pass may show: a new file here that the service
    // refuses because it holds an empty folder of that name, which another
    // computer made (and emptied) while no pass could see it.
    bool justified_problem(const std::string& path, const std::string& why) const {
        if (disk_full_ && why == notice_text(Notice::NoRoomHere)) return true;
        if (!why.starts_with("dravik answered 409")) return false;
        auto at = on_disk(path);
        if (!at || !is_file_here(*at) || !remote_folder(path)) return false;
        const auto there = remote_files();
        return std::none_of(there.begin(), there.end(), [&](auto& f) { return within(f.first, path); });
    }
    bool all_problems_justified(const SyncReport& report) const {
        return std::all_of(report.problems.begin(), report.problems.end(),
                           [&](const auto& problem) { return justified_problem(problem.first, problem.second); });
    }

    // The paths the last pass showed as standing in the way, each checked
    // against what really stands there; a notice that does not hold is a fault.
    // Those paths are left out of the comparison, and for a link all under it.
    std::map<std::string, bool> in_the_way(const std::map<std::string, std::string>& here,
                                           const std::map<std::string, std::string>& there, std::string& faults) {
        std::map<std::string, bool> out;  // NFC path -> everything under it too
        // A folder in the service: one holding files, or one the service lists
        // that holds none (made, or emptied, by another computer).
        const auto service_folder = [&](const std::string& path) {
            return std::any_of(there.begin(), there.end(), [&](auto& f) { return f.first.starts_with(path + "/"); }) ||
                   remote_folder(path).has_value();
        };
        const auto local_folder = [&](const std::string& path) {
            auto at = on_disk(path);
            return at && is_folder_here(*at);
        };
        for (const auto& [shown, why] : last_report_.odd) {
            const std::string path = nfc(shown);
            bool holds = false;
            bool under = false;
            if (why.starts_with("A link here stands where dravik has a file or folder.")) {
                auto at = on_disk(path);
                holds = at && is_link_here(*at) && (there.contains(path) || service_folder(path));
                under = true;
            } else if (why.starts_with("A file in dravik has the same name in another Unicode form (")) {
                const auto files = service_.files(false);
                holds = std::count_if(files.begin(), files.end(), [&](auto& f) { return nfc(f.path) == path; }) > 1;
            } else if (why.starts_with("A folder in dravik has the same name in another Unicode form (")) {
                holds = there.contains(path) && service_folder(path);
            } else if (why.starts_with("A folder here has the same name as this file in dravik.")) {
                holds = local_folder(path) && there.contains(path);
            } else if (why.starts_with("A folder in dravik has the same name as this file.")) {
                holds = here.contains(path) && service_folder(path);
            } else if (why.starts_with("A file in dravik stands in the way of this file's folder (")) {
                const std::string folder = why.substr(why.find('(') + 1, why.rfind(')') - why.find('(') - 1);
                holds = here.contains(path) && there.contains(folder) && within(path, folder);
            } else if (why.starts_with("Something here that is not a folder stands in the way of this file (")) {
                const std::string folder = why.substr(why.find('(') + 1, why.rfind(')') - why.find('(') - 1);
                auto at = on_disk(folder);
                holds = there.contains(path) && at && !is_folder_here(*at) && within(path, folder);
            } else {
                continue;
            }
            if (!holds)
                faults.append(" shown in the way without cause: ").append(path).append(" (").append(why).append(");");
            out[path] = out[path] || under;
        }
        for (const auto& [path, why] : last_report_.problems) out[nfc(path)];  // justified, see above
        shown_in_the_way_ = out.size();
        return out;
    }

    std::optional<std::string> check() {
        std::string faults;
        std::string clash;
        const auto here = local_files(&clash);
        const auto there = remote_files();
        faults += clash;
        const auto blocked = in_the_way(here, there, faults);
        const auto left_out = [&](const std::string& path) {
            return std::any_of(blocked.begin(), blocked.end(),
                               [&](auto& b) { return b.second ? within(path, b.first) : path == b.first; });
        };
        // Convergence.
        for (auto& [path, c] : here) {
            if (left_out(path)) continue;
            auto other = there.find(path);
            if (other == there.end())
                faults += " only here: " + path + ";";
            else if (other->second != c)
                faults += " differs: " + path + ";";
        }
        for (auto& [path, c] : there) {
            if (!here.contains(path) && !left_out(path)) faults += " only in the service: " + path + ";";
        }
        // The last agreed state agrees with both.
        auto rows = base_all(folder_.engine().db);
        if (!rows) return "base unreadable";
        std::set<std::string> based;
        for (auto& row : *rows) {
            based.insert(row.path);
            if (left_out(row.path)) continue;
            auto local = here.find(row.path);
            if (local == here.end())
                faults += " base row without a file: " + row.path + ";";
            else if (sha256_hex(local->second) != row.sha)
                faults += " base sha differs: " + row.path + ";";
        }
        for (auto& [path, c] : here) {
            if (!based.contains(path) && !left_out(path)) faults += " no base row: " + path + ";";
        }
        // Nothing lost.
        std::set<std::string> kept;
        for (auto& [p, c] : here) kept.insert(c);
        // Every file of the service, two spellings of one name included.
        for (auto& file : service_.files(true)) kept.insert(file.content);
        for (auto& file : service_.trash(true)) kept.insert(file.content);
        for (auto& [p, c] : files_below(folder_.config().state_dir / "trash")) kept.insert(c);
        for (auto& [p, c] : files_below(folder_.scratch() / "system-trash")) kept.insert(c);
        for (auto& [p, c] : files_below(folder_.scratch() / "moved-out")) kept.insert(c);
        // A content kept nowhere is lost unless every copy a pass last saw
        // was the person's (or another computer's) to replace or remove.
        for (auto& c : seen_) {
            if (kept.contains(c)) continue;
            const auto& paths = locations_[c];
            std::vector<Excuse> why;
            for (auto& path : paths) {
                auto excused = excused_.find({c, path});
                if (excused == excused_.end()) break;
                why.push_back(excused->second);
            }
            if (paths.empty() || why.size() != paths.size()) {
                faults += " lost content \"" + c.substr(0, 20) + "\" (last at";
                for (auto& path : paths) faults += " " + path + (excused_.contains({c, path}) ? " excused" : "");
                faults += ");";
                continue;
            }
            for (auto kind : why) ++excuses_used_[static_cast<std::size_t>(kind)];
        }
        // Conflict copies only for content that met other content.
        for (auto& [path, c] : here) {
            if (path.find(" (from ") != std::string::npos && !may_conflict_.contains(c))
                faults += " needless conflict copy: " + path + ";";
        }
        // No part file left over, but that of a download planned before a
        // change cut it (or changed its target): named by the content it was
        // fetching and holding the start of that content.
        const auto parts = files_below(root() / ".dravik-tmp");
        stale_parts_ = parts.size();
        for (auto& [name, bytes] : parts) {
            const std::string sha = name.ends_with(".part") ? name.substr(0, name.size() - 5) : std::string();
            auto fetched = fetching_.find(sha);
            if (fetched == fetching_.end())
                faults += " part file of no broken download: " + name + ";";
            else if (!fetched->second.starts_with(bytes))
                // Bytes that can never become the content its name says.
                faults += " part file holding other bytes than its content: " + name + ";";
            else
                ++parts_excused_;
        }
        judge_final_tree(here, there, left_out, faults);
        // Nothing outside; nothing a link points to changed.
        std::set<std::string> top;
        for (auto& entry : fs::directory_iterator(folder_.scratch())) top.insert(entry.path().filename().string());
        const std::set<std::string> allowed{"Dravik", "state", "system-trash", "outside", "moved-out"};
        for (auto& name : top) {
            if (!allowed.contains(name)) faults += " written outside: " + name + ";";
        }
        if (files_below(folder_.scratch() / "outside") != std::map<std::string, std::string>{{"keep.txt", "keep"}})
            faults += " the folder beside was changed;";
        if (files_below(folder_.scratch() / "moved-out") != moved_out_before_)
            faults += " a moved-out folder was changed;";
        for (auto& given : trash_.given) {
            if (!given.string().starts_with(root().string() + "/"))
                faults += " trashed outside: " + given.string() + ";";
        }
        if (faults.empty()) return std::nullopt;
        return faults + "\nlast pass: " + last_;
    }

    // The conflict copies of a path on one side: files in its folder named by
    // the copy names' rule for it (its stem, " (from ", the label, ")", its
    // extension), by content.
    static std::multiset<std::string> copies_of(const std::string& path,
                                                const std::map<std::string, std::string>& side) {
        const std::string name = last_of(path);
        const auto dot = name.rfind('.');
        const bool has_extension = dot != std::string::npos && dot != 0;
        const std::string extension = has_extension ? name.substr(dot) : std::string();
        const std::string stem = has_extension ? name.substr(0, dot) : name;
        const std::string folder = parent_of(path);
        std::multiset<std::string> out;
        for (auto& [other, c] : side) {
            if (parent_of(other) != folder) continue;
            const std::string last = last_of(other);
            if (last.starts_with(stem + " (from ") && last.ends_with(")" + extension)) out.insert(c);
        }
        return out;
    }

    // The converged tree against the expected one, path by path on both
    // sides: the file a correct client shows at each followed path, and every
    // conflict copy the rules made beside it.
    template <typename LeftOut>
    void judge_final_tree(const std::map<std::string, std::string>& here,
                          const std::map<std::string, std::string>& there, const LeftOut& left_out,
                          std::string& faults) {
        for (auto& [path, outcomes] : expected_) {
            if (left_out(path) || kind_changed(path, there)) continue;
            Content local;
            Content remote;
            if (auto l = here.find(path); l != here.end()) local = l->second;
            if (auto r = there.find(path); r != there.end()) remote = r->second;
            const auto copies_here = copies_of(path, here);
            const auto copies_there = copies_of(path, there);
            const auto holds = [&](const Expect& e) {
                return e.here == local && e.there == remote &&
                       std::includes(copies_here.begin(), copies_here.end(), e.copies.begin(), e.copies.end()) &&
                       std::includes(copies_there.begin(), copies_there.end(), e.copies.begin(), e.copies.end());
            };
            if (touched_.contains(path)) ++decided_;
            if (std::any_of(outcomes.begin(), outcomes.end(), holds)) continue;
            faults += " the tree differs from the expected one at " + path + ": here " + shown(local) + ", in dravik " +
                      shown(remote) + ", " + std::to_string(copies_here.size()) + " copies; expected:";
            for (const auto& e : outcomes) {
                faults += " (" + shown(e.here) + ", " + shown(e.there) + ", copies";
                for (auto& c : e.copies) faults += " " + shown(c);
                faults += ")";
            }
            faults += ";";
        }
    }

    void write_outside() {
        fs::create_directories(folder_.scratch() / "outside");
        std::ofstream(folder_.scratch() / "outside" / "keep.txt") << "keep";
    }

    ProgressFn progress() const {
        if (!trace_) return [](std::string_view) {};
        return [](std::string_view line) { std::cerr << "    " << line << "\n"; };
    }

    // DRAVIK_MODEL_TRACE set: every operation and every pass's report on standard error.
    const bool trace_ = std::getenv("DRAVIK_MODEL_TRACE") != nullptr;
    StandIn service_;
    EngineFixture folder_;
    FakeTrash trash_;
    std::int64_t clock_base_ = 0;
    std::int64_t writes_ = 0;
    int passes_ = 0;
    int network_ends_ = 0;
    int waits_at_end_ = 0;
    int moved_out_ = 0;
    std::size_t stale_parts_ = 0;
    std::size_t shown_in_the_way_ = 0;
    SyncReport done_;
    SyncReport last_report_;
    std::set<std::string> seen_;
    // (content, NFC path) -> why the copy of that content at that path may be gone.
    std::map<std::pair<std::string, std::string>, Excuse> excused_;
    // (content, NFC path) another computer wrote over in the service, whatever
    // excuse that copy had first.
    std::set<std::pair<std::string, std::string>> overwritten_there_;
    // NFC path -> the NFC paths the file there was moved from, here and in the service.
    std::map<std::string, std::set<std::string>> origins_here_;
    std::map<std::string, std::set<std::string>> origins_there_;
    // Content -> the NFC paths (either side) that held it when a pass last saw it.
    std::map<std::string, std::set<std::string>> locations_;
    // The two sides when the last pass began (planning saw these).
    std::map<std::string, std::string> here_at_start_;
    std::map<std::string, std::string> there_at_start_;
    // Contents downloads of a split pass were planned for: hash -> content.
    std::map<std::string, std::string> fetching_;
    std::array<std::uint64_t, kExcuseKinds> excuses_used_{};
    std::uint64_t parts_excused_ = 0;
    std::uint64_t full_disk_passes_ = 0;
    std::uint64_t no_room_lines_ = 0;
    std::uint64_t recased_folders_ = 0;
    bool disk_full_ = false;  // the pass under way meets a full disk in its downloads
    std::uint64_t restore_answers_ = 0;
    bool moved_here_ = false;   // a file or folder moved here since the last whole pass
    bool moved_there_ = false;  // a file moved in the service since the last whole pass
    std::uint64_t judged_ = 0;  // trash entries, conflict copies and restored files judged path by path
    // NFC path -> what a correct client may show there, for the paths followed.
    std::map<std::string, Outcomes> expected_;
    std::set<std::string> touched_;  // followed paths that held a file at some time
    std::uint64_t decided_ = 0;      // touched paths the converged tree was compared at
    std::set<std::string> may_conflict_;
    std::map<std::string, std::vector<std::string>> removed_since_pass_;
    // Synced files replaced by a link here: the path, the contents removed.
    std::map<std::string, std::vector<std::string>> linked_over_;
    // NFC path -> the NFC paths a pass saw the file moved here at, since the
    // last whole pass: where that pass saw it, then where each pass split by
    // a change planned with it.
    std::map<std::string, std::vector<std::string>> moved_since_pass_;
    // (content, the places a pass saw it at) of moved files removed since the last pass.
    std::vector<std::pair<std::string, std::vector<std::string>>> moved_then_removed_;
    // What the folders moved out of the synced folder held when they left.
    std::map<std::string, std::string> moved_out_before_;
    std::string failure_;
    std::string last_;
};

}  // namespace

const std::array<const char*, 6>& model_excuse_names() {
    static const std::array<const char*, kExcuseKinds> names{
        "overwritten here",           "overwritten in dravik",   "removed here then written again",
        "removed here, never synced", "moved here then removed", "replaced by a link then by a file"};
    return names;
}

const std::vector<std::string>& model_files() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        const std::vector<std::string> dirs{"", "a/", "A/", "a/b/", "c/", "c/b/", kCafe + "/"};
        const std::vector<std::string> names{"x.txt", "X.txt", kCafeTxt, "e.md"};
        for (const auto& dir : dirs) {
            for (const auto& name : names) out.push_back(dir + name);
        }
        return out;
    }();
    return files;
}

const std::vector<std::string>& model_folders() {
    static const std::vector<std::string> folders{"a", "A", "a/b", "c", kCafe};
    return folders;
}

const std::vector<std::string>& model_top_folders() {
    static const std::vector<std::string> tops{"a", "A", "c", kCafe};
    return tops;
}

std::string model_content(int n) {
    if (n == 0) return "";
    std::string out;
    for (int i = 0; i <= n % 3; ++i) out += "content " + std::to_string(n) + "\n";
    return out;
}

std::vector<ModelOp> generate_ops(std::uint32_t seed, int length) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    const int files = static_cast<int>(model_files().size());
    const int folders = static_cast<int>(model_folders().size());
    const int tops = static_cast<int>(model_top_folders().size());
    std::vector<ModelOp> ops;
    // Often the path touched last, so that both sides meet at one path.
    int last = 0;
    auto path = [&] {
        if (pick(10) >= 4) last = pick(files);
        return last;
    };
    int next_content = 1;
    auto content = [&] {
        const int roll = pick(10);
        if (roll == 0) return 0;                                               // empty file
        if (roll == 1 && next_content > 1) return 1 + pick(next_content - 1);  // same content again
        return next_content++;
    };
    for (int i = 0; i < length; ++i) {
        ModelOp op;
        const int roll = pick(100);
        if (roll < 16)
            op = {OpKind::LocalWrite, path(), 0, content(), pick(2) == 0};
        else if (roll < 30)
            op = {OpKind::RemoteWrite, path(), 0, content(), pick(3) == 0};
        else if (roll < 33)
            op = {OpKind::BothWrite, path(), 0, content(), pick(2) == 0};
        else if (roll < 39)
            op = {OpKind::LocalRemove, path()};
        else if (roll < 44)
            op = {OpKind::RemoteRemove, path()};
        else if (roll < 49)
            op = {OpKind::LocalMove, path(), pick(files)};
        else if (roll < 54)
            op = {OpKind::RemoteMove, path(), pick(files)};
        else if (roll < 56)
            op = {OpKind::LocalRemoveFolder, pick(folders)};
        else if (roll < 58)
            op = {OpKind::RemoteRemoveFolder, pick(folders)};
        else if (roll < 60)
            op = {OpKind::LocalMoveFolder, pick(tops), pick(tops)};
        else if (roll < 62)
            op = {OpKind::LocalFileToFolder, path(), 0, content(), false};
        else if (roll < 64)
            op = {OpKind::RemoteFileToFolder, path(), 0, content(), false};
        else if (roll < 66)
            op = {OpKind::LocalFolderToFile, pick(folders), 0, content(), false};
        else if (roll < 68)
            op = {OpKind::RemoteFolderToFile, pick(folders), 0, content(), false};
        else if (roll < 70)
            op = {OpKind::LocalLink, path(), pick(2)};
        else if (roll < 71)
            op = {OpKind::LocalFolderToLink, pick(folders)};
        else if (roll < 73)
            op = {OpKind::LocalRespell, path()};
        else if (roll < 75)
            op = {OpKind::RemoteRespell, path()};
        else if (roll < 82)
            op = {OpKind::SplitPass, 0, pick(2)};
        else if (roll == 82)
            op = {OpKind::LocalRemoveAll};
        else if (roll == 83)
            op = {OpKind::RemoteRemoveAll};
        else if (roll == 84)
            op = {OpKind::FullDiskPass, 0, pick(3) == 0 ? 0 : 1 + pick(40), pick(2)};
        else if (roll < 87)
            op = {OpKind::RemoteRecaseFolder, pick(folders)};
        else
            op = {OpKind::Pass, 0, pick(2)};
        ops.push_back(op);
    }
    return ops;
}

std::string ops_text(const std::vector<ModelOp>& ops) {
    static const char* names[] = {"LocalWrite",
                                  "RemoteWrite",
                                  "BothWrite",
                                  "LocalRemove",
                                  "RemoteRemove",
                                  "LocalMove",
                                  "RemoteMove",
                                  "LocalRemoveFolder",
                                  "RemoteRemoveFolder",
                                  "LocalMoveFolder",
                                  "Pass",
                                  "SplitPass",
                                  "LocalFileToFolder",
                                  "RemoteFileToFolder",
                                  "LocalFolderToFile",
                                  "RemoteFolderToFile",
                                  "LocalLink",
                                  "LocalFolderToLink",
                                  "LocalRespell",
                                  "RemoteRespell",
                                  "LocalRemoveAll",
                                  "RemoteRemoveAll",
                                  "FullDiskPass",
                                  "RemoteRecaseFolder"};
    std::ostringstream s;
    for (const auto& op : ops) {
        s << "    {OpKind::" << names[static_cast<int>(op.kind)] << ", " << op.a << ", " << op.b << ", " << op.content
          << ", " << (op.nfd ? "true" : "false") << "},\n";
    }
    return s.str();
}

std::optional<std::string> run_model(const std::vector<ModelOp>& ops, ModelTally* tally) {
    ModelRun run;
    auto broken = run.run(ops);
    if (tally) run.add_to(*tally);
    return broken;
}

std::vector<ModelOp> shrink_ops(std::vector<ModelOp> ops,
                                const std::function<bool(const std::vector<ModelOp>&)>& fails) {
    // Chunks first, then single operations, until no removal keeps the failure.
    for (std::size_t chunk = std::max<std::size_t>(ops.size() / 2, 1); chunk >= 1; chunk /= 2) {
        bool removed = true;
        while (removed) {
            removed = false;
            for (std::size_t at = 0; at + chunk <= ops.size();) {
                std::vector<ModelOp> shorter = ops;
                shorter.erase(shorter.begin() + static_cast<long>(at), shorter.begin() + static_cast<long>(at + chunk));
                if (fails(shorter)) {
                    ops = std::move(shorter);
                    removed = true;
                } else {
                    at += chunk;
                }
            }
        }
        if (chunk == 1) break;
    }
    return ops;
}

}  // namespace dravik::test
