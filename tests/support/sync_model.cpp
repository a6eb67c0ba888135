#include "dravik_test/sync_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "dravik/apply.hpp"
#include "dravik/names.hpp"
#include "dravik/planner.hpp"
#include "dravik/state_db.hpp"
#include "dravik_test/engine_fixture.hpp"
#include "dravik_test/pass_fixture.hpp"
#include "dravik_test/stand_in.hpp"

#include <cstdlib>
#include <iostream>

namespace dravik::test {

namespace {

const std::string kCafeNfc = "caf\xC3\xA9.txt";
const std::string kCafeNfd = "cafe\xCC\x81.txt";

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

// Every regular file below `top` (links and the folders themselves left out),
// relative path -> content; `skip_top` names left out at the top.
std::map<std::string, std::string> files_below(const fs::path& top, const std::set<std::string>& skip_top = {}) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(top, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto rel = fs::relative(it->path(), top).string();
        if (it.depth() == 0 && skip_top.contains(it->path().filename().string())) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !it->is_symlink()) out[rel] = slurp(it->path());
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

// One run: a fresh stand-in, a fresh folder, the operations, the checks.
class ModelRun {
public:
    ModelRun() : folder_(start_service()), trash_(folder_.scratch() / "system-trash") {
        folder_.open();
        write_outside();
        clock_base_ = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      7200;
    }

    std::optional<std::string> run(const std::vector<ModelOp>& ops) {
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (trace_) std::cerr << "op " << i << ": " << ops_text({ops[i]});
            if (ops[i].kind == OpKind::SplitPass) {
                const ModelOp between = i + 1 < ops.size() ? ops[i + 1] : ModelOp{OpKind::Pass};
                if (trace_) std::cerr << "  between planning and carrying out: " << ops_text({between});
                if (auto broken = split_pass(between)) return "op " + std::to_string(i) + ": " + *broken;
                ++i;
                continue;
            }
            if (auto broken = apply(ops[i])) return "op " + std::to_string(i) + ": " + *broken;
        }
        // Passes until nothing more happens.
        int quiet = 0;
        for (int i = 0; i < 12 && quiet < 1; ++i) {
            auto report = pass();
            if (!report) return failure_;
            if (!busy(*report) && report->held == 0 && report->held_in == 0) ++quiet;
        }
        if (quiet == 0) return "no convergence within 12 passes; last pass: " + last_;
        return check();
    }

    void add_to(ModelTally& tally) const {
        tally.passes += static_cast<std::uint64_t>(passes_);
        tally.network_ends += static_cast<std::uint64_t>(network_ends_);
        tally.stale_parts += stale_parts_;
        tally.transfers += done_.sent + done_.fetched;
        tally.moves += done_.moved;
        tally.removals += done_.removed_here + done_.removed_there;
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

    // The spelling on disk of a path the model names in NFC, when a file or
    // folder of that name exists; every folder on the way is looked up alike.
    std::optional<fs::path> on_disk(const std::string& rel) const {
        fs::path at = root();
        std::stringstream parts(rel);
        std::string part;
        while (std::getline(parts, part, '/')) {
            std::error_code ec;
            std::optional<fs::path> found;
            if (fs::exists(at / part, ec)) {
                found = at / part;
            } else {
                for (auto& entry : fs::directory_iterator(at, ec)) {
                    if (nfc(entry.path().filename().string()) == part) {
                        found = entry.path();
                        break;
                    }
                }
            }
            if (!found) return std::nullopt;
            at = *found;
        }
        return at;
    }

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
    std::map<std::string, std::string> remote_files() const {
        std::map<std::string, std::string> out;
        for (auto& file : service_.files(true)) out[file.path] = file.content;
        return out;
    }
    bool remote_holds(const std::string& content) const {
        for (auto& [path, c] : remote_files()) {
            if (c == content) return true;
        }
        return false;
    }

    std::int64_t next_mtime_ns() { return (clock_base_ + ++writes_) * 1'000'000'000 + 250'000'000; }

    void write_local(const std::string& rel, const std::string& content, bool nfd) {
        fs::path target;
        if (auto existing = on_disk(rel)) {
            if (!fs::is_regular_file(*existing)) return;
            const std::string old = slurp(*existing);
            excused_.insert(old);
            target = *existing;
        } else {
            const std::string parent = parent_of(rel);
            fs::path dir = root();
            if (!parent.empty()) {
                auto found = on_disk(parent);
                dir = found ? *found : root() / parent;
            }
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec || !fs::is_directory(dir)) return;
            std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
            if (nfd && name == kCafeNfc) name = kCafeNfd;
            target = dir / name;
            for (auto& c : removed_since_pass_[nfc(fs::relative(target, root()).string())]) excused_.insert(c);
        }
        std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
        set_mtime(target, next_mtime_ns());
    }

    void write_remote(const std::string& rel, const std::string& content) {
        if (auto old = service_.file(rel)) excused_.insert(old->content);
        service_.put_file(rel, content, static_cast<double>(clock_base_ + ++writes_) + 0.5);
    }

    // A file removed here and made anew before a pass is an edit of that path:
    // what the removal took is then replaced by the person.
    void note_removed(const fs::path& at, const std::string& content) {
        if (!remote_holds(content)) excused_.insert(content);
        const std::string rel = nfc(fs::relative(at, root()).string());
        removed_since_pass_[rel].push_back(content);
        if (auto moved = moved_since_pass_.find(rel); moved != moved_since_pass_.end()) {
            moved_then_removed_.push_back({content, moved->second});
            moved_since_pass_.erase(moved);
        }
    }

    // A file moved here from `from` to `to` since the last pass: where it
    // came from, across further moves.
    void note_moved(const std::string& from, const std::string& to) {
        std::string origin = from;
        if (auto earlier = moved_since_pass_.find(from); earlier != moved_since_pass_.end()) {
            origin = earlier->second;
            moved_since_pass_.erase(earlier);
        }
        if (origin != to) moved_since_pass_[to] = origin;
    }

    void remove_local_file(const fs::path& at) {
        note_removed(at, slurp(at));
        std::error_code ec;
        fs::remove(at, ec);
    }

    std::optional<std::string> apply(const ModelOp& op) {
        const auto& files = model_files();
        const auto& folders = model_folders();
        const auto& tops = model_top_folders();
        const std::string content = model_content(op.content);
        std::error_code ec;
        switch (op.kind) {
            case OpKind::LocalWrite: write_local(files[op.a], content, op.nfd); break;
            case OpKind::RemoteWrite: write_remote(files[op.a], content); break;
            case OpKind::BothWrite:
                write_local(files[op.a], content, op.nfd);
                write_remote(files[op.a], content);
                break;
            case OpKind::LocalRemove:
                if (auto at = on_disk(files[op.a]); at && fs::is_regular_file(*at)) remove_local_file(*at);
                break;
            case OpKind::RemoteRemove: service_.remove_file(files[op.a]); break;
            case OpKind::LocalMove: {
                auto from = on_disk(files[op.a]);
                if (!from || !fs::is_regular_file(*from) || on_disk(files[op.b])) break;
                const std::string parent = parent_of(files[op.b]);
                auto dir = parent.empty() ? std::optional(root()) : on_disk(parent);
                if (!dir) {
                    dir = root() / parent;
                    fs::create_directories(*dir, ec);
                }
                if (!fs::is_directory(*dir)) break;
                const fs::path to = *dir / fs::path(files[op.b]).filename();
                fs::rename(*from, to, ec);
                if (!ec) note_moved(nfc(fs::relative(*from, root()).string()), nfc(fs::relative(to, root()).string()));
                break;
            }
            case OpKind::RemoteMove: service_.move_file(files[op.a], files[op.b]); break;
            case OpKind::LocalRemoveFolder: {
                auto at = on_disk(folders[op.a]);
                if (!at || !fs::is_directory(*at)) break;
                for (auto& [rel, c] : files_below(*at)) note_removed(*at / rel, c);
                fs::remove_all(*at, ec);
                break;
            }
            case OpKind::RemoteRemoveFolder: service_.remove_folder(folders[op.a]); break;
            case OpKind::LocalMoveFolder: {
                auto from = on_disk(tops[op.a]);
                if (!from || !fs::is_directory(*from) || on_disk(tops[op.b])) break;
                const auto inside = files_below(*from);
                fs::rename(*from, root() / tops[op.b], ec);
                if (ec) break;
                // Every file in it moved with it.
                const std::string was = nfc(fs::relative(*from, root()).string());
                for (auto& [rel, c] : inside) note_moved(was + "/" + nfc(rel), tops[op.b] + "/" + nfc(rel));
                break;
            }
            case OpKind::SplitPass:
            case OpKind::Pass: {
                auto report = pass();
                if (!report) return failure_;
                break;
            }
        }
        return std::nullopt;
    }

    // Notes what both sides hold now: each content must survive.
    void note_both_sides() {
        const auto here = local_files();
        const auto there = remote_files();
        // A path whose file was removed here and that holds a file again
        // (written, moved or renamed there) was changed by the person.
        for (auto& [path, contents] : removed_since_pass_) {
            if (here.contains(path)) excused_.insert(contents.begin(), contents.end());
        }
        // A file moved here and removed before any pass saw it at its new
        // place was removed by the person. Its copy in the service is then
        // still at the old path; when a new file stands there, the next pass
        // sends it over that copy as over any edited file. The content is the
        // person's to lose only while that copy is the service's last one.
        for (auto& [content, origin] : moved_then_removed_) {
            auto local = here.find(origin);
            auto remote = there.find(origin);
            if (local == here.end() || local->second == content || remote == there.end() || remote->second != content)
                continue;
            const auto copies = std::count_if(there.begin(), there.end(), [&](auto& file) { return file.second == content; });
            if (copies == 1) excused_.insert(content);
        }
        for (auto& [path, c] : here) seen_.insert(c);
        for (auto& [path, c] : there) seen_.insert(c);
        for (auto& [path, c] : here) {
            auto other = there.find(path);
            if (other != there.end() && other->second != c) may_conflict_.insert(c);
        }
    }

    // A pass during which the person (or another computer) changes something
    // between planning and carrying out.
    static bool is_remote(OpKind kind) {
        return kind == OpKind::RemoteWrite || kind == OpKind::BothWrite || kind == OpKind::RemoteRemove ||
               kind == OpKind::RemoteMove || kind == OpKind::RemoteRemoveFolder;
    }

    std::optional<std::string> split_pass(const ModelOp& between) {
        note_both_sides();
        folder_.age_folders();
        auto plan = plan_pass(folder_.engine());
        if (!plan) return "planning failed: " + error_text(plan.error());
        if (between.kind == OpKind::Pass || between.kind == OpKind::SplitPass) return std::nullopt;
        // A removal made before planning and a file made at its path after it
        // are still the person's edit of that path.
        if (auto broken = apply(between)) return broken;
        note_both_sides();
        folder_.age_folders();
        auto report = apply_plan(folder_.engine(), *plan, progress(), trash_);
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
        if (!report->problems.empty()) return "split pass had problems: " + last_;
        if (report->held + report->held_in > 0) (void)meta_set(folder_.engine().db, "answer", "remove");
        return std::nullopt;
    }

    // One pass, after noting what both sides hold as it begins. A held
    // removal is answered "remove", as the person would to go on.
    std::optional<SyncReport> pass() {
        note_both_sides();
        removed_since_pass_.clear();
        moved_since_pass_.clear();
        moved_then_removed_.clear();
        folder_.age_folders();
        auto report = sync_pass(folder_.engine(), progress(), trash_);
        if (!report) {
            failure_ = "pass " + std::to_string(passes_) + " failed: " + error_text(report.error());
            return std::nullopt;
        }
        ++passes_;
        add_counts(done_, *report);
        last_ = describe(*report);
        if (trace_) std::cerr << "  pass: " << last_ << "\n";
        if (!report->problems.empty()) {
            failure_ = "pass " + std::to_string(passes_) + " had problems: " + last_;
            return std::nullopt;
        }
        if (report->held + report->held_in > 0) (void)meta_set(folder_.engine().db, "answer", "remove");
        return *report;
    }

    std::optional<std::string> check() {
        std::string faults;
        std::string clash;
        const auto here = local_files(&clash);
        const auto there = remote_files();
        faults += clash;
        // Convergence.
        for (auto& [path, c] : here) {
            auto other = there.find(path);
            if (other == there.end()) faults += " only here: " + path + ";";
            else if (other->second != c) faults += " differs: " + path + ";";
        }
        for (auto& [path, c] : there) {
            if (!here.contains(path)) faults += " only in the service: " + path + ";";
        }
        // The last agreed state agrees with both.
        auto rows = base_all(folder_.engine().db);
        if (!rows) return "base unreadable";
        std::set<std::string> based;
        for (auto& row : *rows) {
            based.insert(row.path);
            auto local = here.find(row.path);
            if (local == here.end()) faults += " base row without a file: " + row.path + ";";
            else if (sha256_hex(local->second) != row.sha) faults += " base sha differs: " + row.path + ";";
        }
        for (auto& [path, c] : here) {
            if (!based.contains(path)) faults += " no base row: " + path + ";";
        }
        // Nothing lost.
        std::set<std::string> kept;
        for (auto& [p, c] : here) kept.insert(c);
        for (auto& [p, c] : there) kept.insert(c);
        for (auto& file : service_.trash(true)) kept.insert(file.content);
        for (auto& [p, c] : files_below(folder_.config().state_dir / "trash")) kept.insert(c);
        for (auto& [p, c] : files_below(folder_.scratch() / "system-trash")) kept.insert(c);
        for (auto& c : seen_) {
            if (!kept.contains(c) && !excused_.contains(c)) faults += " lost content \"" + c.substr(0, 20) + "\";";
        }
        // Conflict copies only for content that met other content.
        for (auto& [path, c] : here) {
            if (path.find(" (from ") != std::string::npos && !may_conflict_.contains(c))
                faults += " needless conflict copy: " + path + ";";
        }
        // No part file left over; a download broken by a change after planning
        // is a known leftover, counted in the tally instead.
        const auto parts = files_below(root() / ".dravik-tmp");
        stale_parts_ = parts.size();
        if (!parts.empty() && network_ends_ == 0) faults += " part files left: " + std::to_string(parts.size()) + ";";
        // Nothing outside.
        std::set<std::string> top;
        for (auto& entry : fs::directory_iterator(folder_.scratch())) top.insert(entry.path().filename().string());
        const std::set<std::string> allowed{"Dravik", "state", "system-trash", "outside"};
        for (auto& name : top) {
            if (!allowed.contains(name)) faults += " written outside: " + name + ";";
        }
        if (files_below(folder_.scratch() / "outside") != std::map<std::string, std::string>{{"keep.txt", "keep"}})
            faults += " the folder beside was changed;";
        for (auto& given : trash_.given) {
            if (!given.string().starts_with(root().string() + "/")) faults += " trashed outside: " + given.string() + ";";
        }
        if (faults.empty()) return std::nullopt;
        return faults + "\nlast pass: " + last_;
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
    std::size_t stale_parts_ = 0;
    SyncReport done_;
    std::set<std::string> seen_;
    std::set<std::string> excused_;
    std::set<std::string> may_conflict_;
    std::map<std::string, std::vector<std::string>> removed_since_pass_;
    // NFC path -> NFC path it was moved here from, since the last pass.
    std::map<std::string, std::string> moved_since_pass_;
    // (content, the path it was moved from) of moved files removed since the last pass.
    std::vector<std::pair<std::string, std::string>> moved_then_removed_;
    std::string failure_;
    std::string last_;
};

}  // namespace

const std::vector<std::string>& model_files() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        const std::vector<std::string> dirs{"", "a/", "A/", "a/b/", "c/", "c/b/"};
        const std::vector<std::string> names{"x.txt", "X.txt", kCafeNfc, "e.md"};
        for (const auto& dir : dirs) {
            for (const auto& name : names) out.push_back(dir + name);
        }
        return out;
    }();
    return files;
}

const std::vector<std::string>& model_folders() {
    static const std::vector<std::string> folders{"a", "A", "a/b", "c"};
    return folders;
}

const std::vector<std::string>& model_top_folders() {
    static const std::vector<std::string> tops{"a", "A", "c"};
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
        if (roll == 0) return 0;                                   // empty file
        if (roll == 1 && next_content > 1) return 1 + pick(next_content - 1);  // same content again
        return next_content++;
    };
    for (int i = 0; i < length; ++i) {
        ModelOp op;
        const int roll = pick(100);
        if (roll < 18) op = {OpKind::LocalWrite, path(), 0, content(), pick(2) == 0};
        else if (roll < 34) op = {OpKind::RemoteWrite, path(), 0, content(), false};
        else if (roll < 38) op = {OpKind::BothWrite, path(), 0, content(), pick(2) == 0};
        else if (roll < 45) op = {OpKind::LocalRemove, path()};
        else if (roll < 51) op = {OpKind::RemoteRemove, path()};
        else if (roll < 57) op = {OpKind::LocalMove, path(), pick(files)};
        else if (roll < 63) op = {OpKind::RemoteMove, path(), pick(files)};
        else if (roll < 66) op = {OpKind::LocalRemoveFolder, pick(static_cast<int>(model_folders().size()))};
        else if (roll < 69) op = {OpKind::RemoteRemoveFolder, pick(static_cast<int>(model_folders().size()))};
        else if (roll < 72) op = {OpKind::LocalMoveFolder, pick(3), pick(3)};
        else if (roll < 80) op = {OpKind::SplitPass};
        else op = {OpKind::Pass};
        ops.push_back(op);
    }
    return ops;
}

std::string ops_text(const std::vector<ModelOp>& ops) {
    static const char* names[] = {"LocalWrite",         "RemoteWrite",       "BothWrite",       "LocalRemove",
                                  "RemoteRemove",       "LocalMove",         "RemoteMove",      "LocalRemoveFolder",
                                  "RemoteRemoveFolder", "LocalMoveFolder",   "Pass",            "SplitPass"};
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
