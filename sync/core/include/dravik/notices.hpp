// The core's own texts that a report shows beside a path: why a file or
// folder is not synced (a pass's `odd` list) or what went wrong with it (its
// `problems`). Every such text comes from this one table. The page puts each
// in the person's language, and its tests read the table (through the
// `dravik-core-texts` tool), so a text added or changed here without a
// translation there fails them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravik {

enum class Notice : std::uint8_t {
    NameNotForDravik,       // a local name the service cannot hold
    NameNotForComputer,     // a service name this computer cannot hold
    FolderUnopenable,       // a local folder that cannot be listed
    FileUnreadable,         // a local file that cannot be read for hashing
    FileCaseClash,          // {}: the file already here in other capitals
    FolderCaseClash,        // {}: the folder already here in other capitals
    OnlineOnly,             // a change inside a folder kept in the service only
};

struct NoticeText {
    Notice notice;
    std::string_view id;    // a stable name for tools and tests
    std::string_view text;  // English; "{}" stands for the name it is about
};

inline constexpr std::array<NoticeText, 7> kNoticeTexts{{
    {Notice::NameNotForDravik, "name_not_for_dravik", "This name can't be used in dravik."},
    {Notice::NameNotForComputer, "name_not_for_computer", "This name can't be used on this computer."},
    {Notice::FolderUnopenable, "folder_unopenable", "This folder can't be opened."},
    {Notice::FileUnreadable, "file_unreadable", "This file can't be read."},
    {Notice::FileCaseClash, "file_case_clash",
     "A file here has the same name in other capitals ({}). This computer can't hold both."},
    {Notice::FolderCaseClash, "folder_case_clash",
     "A folder here has the same name in other capitals ({}). This computer can't hold both."},
    {Notice::OnlineOnly, "online_only",
     "This folder is set to stay in dravik only. Turn it on again in Folders on this computer to sync this."},
}};

// The notice's text with `name` in place of "{}".
std::string notice_text(Notice notice, std::string_view name = {});

}  // namespace dravik
