/*
 * Maps each Notice to its text from kNoticeTexts and lets an io error carry that text while
 * keeping its errno value. category_of builds one NoticeCategory per table entry, once, on first
 * use, and finds a notice by scanning the table in order. A notice missing from the table falls
 * back to the generic category.
 */
#include "dravik/base/notices.hpp"

#include <memory>
#include <system_error>

namespace dravik {
namespace {

// One category per notice: the error's value stays the system's errno, so it
// compares equal to that condition, and its message is the notice's text.
class NoticeCategory final : public std::error_category {
public:
    explicit NoticeCategory(Notice notice) : notice_(notice) {}
    const char* name() const noexcept override { return "dravik notice"; }
    std::string message(int) const override { return notice_text(notice_); }
    std::error_condition default_error_condition(int code) const noexcept override {
        return std::error_condition(code, std::generic_category());
    }

private:
    Notice notice_;
};

const std::error_category& category_of(Notice notice) {
    static const auto categories = [] {
        std::array<std::unique_ptr<NoticeCategory>, kNoticeTexts.size()> made;
        for (std::size_t i = 0; i < kNoticeTexts.size(); ++i)
            made[i] = std::make_unique<NoticeCategory>(kNoticeTexts[i].notice);
        return made;
    }();
    for (std::size_t i = 0; i < kNoticeTexts.size(); ++i)
        if (kNoticeTexts[i].notice == notice) return *categories[i];
    return std::generic_category();
}

}  // namespace

std::string notice_text(Notice notice, std::string_view name) {
    for (const NoticeText& entry : kNoticeTexts) {
        if (entry.notice != notice) continue;
        std::string text(entry.text);
        // Only the first {} placeholder is replaced by name; a text without one is returned
        // unchanged.
        if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, name);
        return text;
    }
    // A notice that is absent from the table gives an empty text.
    return {};
}

SyncError io_error_with_notice(int err, Notice notice) {
    return SyncError::from_io(std::error_code(err, category_of(notice)));
}

}  // namespace dravik
