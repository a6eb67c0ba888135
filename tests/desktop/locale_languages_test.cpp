/*
 * Checks language_tags, which turns a glibc-style list of locale names into language tags: the
 * codeset and @modifier are dropped, "_" becomes "-", repeats and the C and POSIX names are left
 * out, unusable names are skipped, and order is kept.
 */
#include "platform/linux/locale_languages.hpp"

#include <gtest/gtest.h>

namespace dravik::platform {
namespace {

TEST(LanguageTags, FromGlibLocaleNames) {
    const struct {
        std::vector<std::string> names;
        std::vector<std::string> tags;
    } cases[] = {
        {{"ko_KR.UTF-8", "ko_KR", "ko.UTF-8", "ko", "C"}, {"ko-KR", "ko"}},
        {{"es_ES.UTF-8@euro", "es_ES@euro", "es_ES", "es", "C"}, {"es-ES", "es"}},
        {{"C.UTF-8", "C"}, {}},
        {{"POSIX"}, {}},
        {{"sr_RS@latin", "sr_RS", "sr@latin", "sr", "C"}, {"sr-RS", "sr"}},
        {{"ko", "en_US", "en", "C"}, {"ko", "en-US", "en"}},
        {{"x y", "en\"", "fr"}, {"fr"}},
        {{}, {}},
    };
    // Each case is traced by its first name; the empty list gives no tags.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.empty() ? "(none)" : c.names.front());
        EXPECT_EQ(language_tags(c.names), c.tags);
    }
}

}  // namespace
}  // namespace dravik::platform
