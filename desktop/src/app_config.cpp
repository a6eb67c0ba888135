/*
 * Builds this build's single fixed configuration on first use and keeps it for the life of the
 * process. Also checks command names against the shell's table, and derives the served content
 * policy by adding a script directive to the configured one.
 */
#include "app_config.hpp"

#include <algorithm>

#ifndef DRAVIK_IDENTIFIER
// The build may define the identifier; otherwise this reverse-domain default is used.
#define DRAVIK_IDENTIFIER "app.dravik.desktop"
#endif

namespace dravik {

bool is_page_command(std::string_view name) {
    return std::find(kPageCommands.begin(), kPageCommands.end(), name) != kPageCommands.end();
}

const AppConfig& app_config() {
    // A function-local static, so it is built once on the first call and every caller gets the
    // same object.
    static const AppConfig config{
        .product_name = "dravik",
        .version = "0.2.0",
        .identifier = DRAVIK_IDENTIFIER,
        .package_name = "dravik-app",
        .description = "dravik for the desktop: keeps the dravik folder on this computer in sync.",
        .window =
            {
                .label = "main",
                .url = "index.html",
                .title = "dravik",
                .width = 440,
                .height = 620,
                .resizable = false,
                .maximizable = false,
                .visible = false,
            },
        // The command channel is a message handler of the webview, not a network
        // request, so connect-src has nothing to allow.
        .content_policy = "default-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'",
        .page = &embedded_page(),
    };
    return config;
}

std::string served_content_policy(std::string_view configured, std::span<const std::string_view> script_hashes) {
    // Trailing spaces and semicolons are trimmed so the join is exactly one "; ". For example, "a
    // 'none'; " with one hash h gives "a 'none'; script-src 'self' 'h'".
    std::string policy(configured);
    while (!policy.empty() && (policy.back() == ' ' || policy.back() == ';')) policy.pop_back();
    policy += "; script-src 'self'";
    for (const std::string_view hash : script_hashes) {
        policy += " '";
        policy += hash;
        policy += "'";
    }
    return policy;
}

}  // namespace dravik
