// Well-known folders and the per-user name of the update lock. Stateless; any thread.
#pragma once

#include <string>

namespace webmoat {

// The folder for `name`: the environment variable of that name when it is set and not
// empty, else (names compared without case) "APPDATA" as the user's local, non-roaming
// application-data folder, "COMMONAPPDATA" and "ProgramFiles" from the shell. Never
// creates a folder. False, with `path` empty, when neither gives a path.
bool resolve_folder(const std::wstring& name, std::wstring& path);

// The user's local (non-roaming) application-data folder from the shell, whatever the
// environment says; empty when the shell cannot tell.
std::wstring local_app_data_folder();

// 16 lower-case hex digits: for each byte of the MD5 digest of the text's UTF-16LE
// bytes (no NUL), the digit of its LOW four bits only. Empty when the hash cannot be
// computed.
std::wstring md5_hex16(const std::wstring& text);

// "Local\Webmoat" + md5_hex16 of the "APPDATA" folder path (of the empty path when it
// cannot be resolved): the same for every process of one user in one logon session.
std::wstring update_lock_name();

// The name of a second update lock, one per folder: "Webmoat" + the hex MD5 of the
// folder's canonical path (the final path of what is there, of its nearest existing
// parent with the rest appended when it is not there yet, in upper case), with the
// namespace prefix in front ("Global\" or "Local\"). Every spelling of one folder (case,
// short names, another APPDATA value) gives one name. Empty when no digest can be made.
std::wstring folder_lock_name(const std::wstring& prefix, const std::wstring& folder);

// What is at `folder`, a path below `base` (`base` + "\" + more names), as seen through
// the folders between them.
enum class FolderReach {
  kMissing,  // nothing is there (yet): the folders may still be made
  kDirect,   // a folder reached without a link
  kLinked,   // a link: one of the levels below `base` is a reparse point (or no folder),
             // or the final path of `folder` is not the final path of `base` with the
             // names appended
};
// Whether `folder` is reached from `base` without a link. A redirected `base` (a profile
// on another volume) is the user's choice and counts as direct; a link below it, which
// anyone who could write there may have planted, does not.
FolderReach reach_of(const std::wstring& base, const std::wstring& folder);

}  // namespace webmoat
