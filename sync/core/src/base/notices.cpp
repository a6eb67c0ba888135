#include "dravik/base/notices.hpp"

namespace dravik {

std::string notice_text(Notice notice, std::string_view name) {
    for (const NoticeText& entry : kNoticeTexts) {
        if (entry.notice != notice) continue;
        std::string text(entry.text);
        if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, name);
        return text;
    }
    return {};
}

}  // namespace dravik
