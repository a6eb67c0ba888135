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

#include "dravik/base/error.hpp"

namespace dravik {

enum class Notice : std::uint8_t {
    NameNotForDravik,       // a local name the service cannot hold
    NameNotForComputer,     // a service name this computer cannot hold
    FolderUnopenable,       // a local folder that cannot be listed
    FileUnreadable,         // a local file that cannot be read for hashing
    FileCaseClash,          // {}: the file already here in other capitals
    FolderCaseClash,        // {}: the folder already here in other capitals
    OnlineOnly,             // a change inside a folder kept in the service only
    FileFormClash,          // {}: the service's file kept, in the other Unicode form
    FolderFormClash,        // {}: the service's folder kept, in the other Unicode form
    LinkInTheWay,           // a local link where the service has a file or folder
    OtherInTheWay,          // a local pipe, device, ... where the service has something
    FolderHereHasTheName,   // a local folder at a service file's path
    FolderThereHasTheName,  // a service folder at a local file's path
    FileThereOnTheWay,      // {}: a service file where the local file's folder should be
    NotAFolderOnTheWay,     // {}: a local non-folder where the service file's folder should be
    Unsettled,              // a problem line: waited for twice without settling
    FetchedFileGone,        // a problem line: the file just fetched vanished at once
    MountedInside,          // another file system mounted at a folder inside the synced folder
    HistoryRebuilt,         // the folder's state database was damaged and made anew (shown once)
    NoRoomHere,             // a problem line: the disk here is full, and the file's part was let go
    SizeMismatch,           // a problem line: the service's size of a file is not that of its bytes
    UnreadableEntry,        // the service's entry of a file holds a value that can't be read
};

struct NoticeText {
    Notice notice;
    std::string_view id;    // a stable name for tools and tests
    std::string_view text;  // English; "{}" stands for the name it is about
};

inline constexpr std::array<NoticeText, 22> kNoticeTexts{{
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
    {Notice::FileFormClash, "file_form_clash",
     "A file in dravik has the same name in another Unicode form ({}). This computer can't hold both."},
    {Notice::FolderFormClash, "folder_form_clash",
     "A folder in dravik has the same name in another Unicode form ({}). This computer can't hold both."},
    {Notice::LinkInTheWay, "link_in_the_way",
     "A link here stands where dravik has a file or folder. dravik doesn't follow links, so this can't be synced."},
    {Notice::OtherInTheWay, "other_in_the_way",
     "Something here that is neither a file nor a folder stands where dravik has a file or folder, so this can't be "
     "synced."},
    {Notice::FolderHereHasTheName, "folder_here_has_the_name",
     "A folder here has the same name as this file in dravik. This computer can't hold both."},
    {Notice::FolderThereHasTheName, "folder_there_has_the_name",
     "A folder in dravik has the same name as this file. dravik can't hold both."},
    {Notice::FileThereOnTheWay, "file_there_on_the_way",
     "A file in dravik stands in the way of this file's folder ({})."},
    {Notice::NotAFolderOnTheWay, "not_a_folder_on_the_way",
     "Something here that is not a folder stands in the way of this file ({})."},
    {Notice::Unsettled, "unsettled",
     "This kept changing or was in the way, so it wasn't synced. dravik tries again at the next sync."},
    {Notice::FetchedFileGone, "fetched_file_gone", "the fetched file is not there"},
    {Notice::MountedInside, "mounted_inside",
     "Another disk or file system is mounted at this folder. dravik syncs only the disk the folder is on, so this "
     "isn't synced."},
    {Notice::HistoryRebuilt, "history_rebuilt",
     "dravik's notes on this folder were damaged, so it set them aside and made new ones. Your files were compared "
     "again by their content; nothing was removed."},
    {Notice::NoRoomHere, "no_room_here", "There isn't enough free space on this computer for this file."},
    {Notice::SizeMismatch, "size_mismatch",
     "The size dravik gives for this file doesn't match its content, so it wasn't fetched."},
    {Notice::UnreadableEntry, "unreadable_entry", "dravik sent details of this file that couldn't be read."},
}};

// The notice's text with `name` in place of "{}".
std::string notice_text(Notice notice, std::string_view name = {});

// A file-system error of the system's kind `err` (it compares equal to that
// errno's condition) whose text for the person is the notice's, for a
// problem line that says what happened in this program's words.
SyncError io_error_with_notice(int err, Notice notice);

// Texts about the whole folder rather than one path, in English. The core
// gives them as a pass's note or an error's text; the shell's alerts show the
// same words (with their translations there).
inline constexpr std::string_view kSignedOutText = "This computer is signed out of dravik. Sign in again.";
inline constexpr std::string_view kFullText = "Your dravik is full. Some files were not sent.";
// An answer that came from the service but holds what can't be read (a
// member missing, of another kind, or a number beyond any range).
inline constexpr std::string_view kUnreadableAnswerText =
    "An answer from dravik couldn't be read. dravik tries again soon.";

}  // namespace dravik
