// The settings of the whole application: one JSON file, `config.json`, in the
// state folder. Every user loads it afresh; there is no cache and no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dravik/base/error.hpp"

namespace dravik {

// What is not synced.
struct Rules {
    std::vector<std::string> types;  // extensions without the dot, lower case
    std::vector<std::string> names;  // names excluded wherever they stand, compared ignoring case
    std::uint64_t max_mb = 0;        // 0 = no size limit

    // The largest file size synced, in bytes; 0 when there is no limit.
    std::uint64_t size_limit() const { return max_mb * 1048576ull; }
    // True when a file of `size` bytes is within the size limit.
    bool size_allowed(std::uint64_t size) const { return size_limit() == 0 || size <= size_limit(); }

    bool operator==(const Rules&) const = default;
};

// The schedule.
struct When {
    std::string mode;          // "now", "every", "hours" or "manual"
    std::uint32_t every = 60;  // minutes between passes in mode "every"
    std::uint32_t from = 1;    // hour of the day the "hours" window opens
    std::uint32_t to = 6;      // hour of the day it closes

    bool operator==(const When&) const = default;
};

// A further folder kept in sync with a place in the service.
struct Pair {
    std::string id;               // 12 lower-case hex characters; also its state folder's name
    std::filesystem::path local;  // the local folder
    std::string there;            // place in the service, "/"-separated, no leading or trailing "/"
    bool backup = false;          // one way only: this computer to the service

    bool operator==(const Pair&) const = default;
};

struct Config {
    // Saved, in this order.
    std::filesystem::path root;
    std::string server;
    std::string account;
    std::string device;
    std::string lang;
    bool system_trash = false;
    std::vector<std::string> skip;
    std::uint64_t up_kbps = 0;
    std::uint64_t down_kbps = 0;
    std::vector<Pair> folders;
    Rules rules;
    When when;
    bool battery = false;
    bool alerts = true;
    std::vector<std::string> keep;
    bool on_demand = false;

    // Never saved.
    std::filesystem::path state_dir;     // the folder the file was read from (this sync folder's state)
    std::filesystem::path state_base;    // for a pair's copy: the main state folder; else empty
    std::vector<std::string> computers;  // the account's computers' folder names, filled by a pass
    std::optional<Pair> pair;            // the pair itself in a pair's copy

    bool operator==(const Config&) const = default;
};

When default_when();
Result<Config> load_config(const std::filesystem::path& state_dir);
Result<void> save_config(const Config& config);
Config config_for_pair(const Config& config, const Pair& pair);

// Paths compared name by name, empty names (a trailing or doubled "/") left
// out: two spellings of one folder in the settings are one folder.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace dravik
