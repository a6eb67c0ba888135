// Once at start and then once a day: is a newer build ready? It only informs;
// nothing is downloaded or run.
#include "dravik/service/client.hpp"
#include "dravik/service/http.hpp"
#include "shell/commands.hpp"
#include "shell/tray_menu.hpp"

#include <chrono>
#include <thread>

namespace dravik::shell {

std::optional<UpdateManifest> read_update_manifest(std::string_view body) {
    const auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    const auto built = value.find("built");
    const auto commit = value.find("commit");
    if (built == value.end() || !built->is_string() || commit == value.end() || !commit->is_string()) {
        return std::nullopt;
    }
    return UpdateManifest{built->get<std::string>(), commit->get<std::string>()};
}

std::optional<std::string> newer_build(const UpdateManifest& manifest, std::string_view own_commit,
                                       std::string_view own_built) {
    if (manifest.commit.empty()) return std::nullopt;
    if (manifest.commit.size() <= 40 && own_commit.starts_with(manifest.commit)) return std::nullopt;
    // Byte order, the shorter text first when one begins the other.
    if (std::string_view(manifest.built) > own_built) return manifest.built;
    return std::nullopt;
}

bool check_for_update(Commands& commands) {
    App& app = commands.app;
    // Without settings (before set-up), the site a new settings file would name.
    std::string site;
    if (auto config = load_config(app.shared->state_dir)) {
        site = config->account;
    } else {
        site = default_account_site(commands);
    }
    while (!site.empty() && site.back() == '/') site.pop_back();

    // The HTTP client's defaults but for the time limit: no agent of the
    // service client's, no authorization.
    AgentOptions options;
    options.overall_timeout = std::chrono::seconds(20);
    options.user_agent.clear();
    HttpAgent agent(options);
    HttpRequest request;
    request.url = site + "/download/version.json";
    auto answer = agent.send(std::move(request));
    if (!answer || answer->status() >= 400) return false;
    auto body = answer->read_all(kAnswerLimit);
    if (!body || !*body) return false;
    const auto manifest = read_update_manifest(**body);
    if (!manifest) return false;

    const auto value = newer_build(*manifest, commands.services.commit, commands.services.built);
    const bool changed = app.shared->update.with([&](std::optional<std::string>& stored) {
        const bool differs = stored != value;
        stored = value;
        return differs;
    });
    if (!changed) return false;
    if (app.services.main_thread != nullptr) rebuild_tray_on_main_thread(app);
    if (app.services.window != nullptr) {
        app.services.window->emit("update", value ? nlohmann::json(*value) : nlohmann::json(nullptr));
    }
    return true;
}

void update_checker(Commands& commands) {
    for (;;) {
        (void)check_for_update(commands);
        if (commands.app.services.clock != nullptr) {
            commands.app.services.clock->sleep_for(std::chrono::seconds(86400));
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(86400));
        }
    }
}

}  // namespace dravik::shell
