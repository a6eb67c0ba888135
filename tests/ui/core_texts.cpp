// dravik-core-texts: prints the core's report texts (the notices of
// dravik/base/notices.hpp) as JSON, for the page's tests to read:
//   {"notices": [{"id": "...", "text": "..."}, ...]}
#include "dravik/base/notices.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

int main() {
    nlohmann::ordered_json notices = nlohmann::ordered_json::array();
    for (const auto& entry : dravik::kNoticeTexts) {
        notices.push_back({{"id", entry.id}, {"text", entry.text}});
    }
    const std::string text = nlohmann::ordered_json{{"notices", notices}}.dump(2) + "\n";
    return std::fputs(text.c_str(), stdout) < 0 ? 1 : 0;
}
