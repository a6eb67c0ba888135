#include "dravik/settings.hpp"

namespace dravik {

When default_when() { return When{"now", 60, 1, 6}; }

Config config_for_pair(const Config& config, const Pair& pair) {
    Config copy = config;
    copy.root = pair.local;
    // A copy of a copy still derives from the main state folder.
    copy.state_base = config.state_base.empty() ? config.state_dir : config.state_base;
    copy.state_dir = copy.state_base / "folders" / pair.id;
    copy.skip.clear();  // the cloud-only list belongs to the dravik folder
    copy.pair = pair;
    return copy;
}

}  // namespace dravik
