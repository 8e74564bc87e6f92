// The host platform's folder-trust rules, in one place: which folders a socket file may sit in
// or be reached through. Whoever else owns or may write to such a folder could replace the socket
// file in it. Internal to the host platform.
#ifndef KIVO_HOST_FOLDER_TRUST_H_
#define KIVO_HOST_FOLDER_TRUST_H_

#include <sys/stat.h>

#include <string>

#include "host_internal.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL folder_trust {

// The rule for every folder on the way to a socket file (the walk of socket_folder.h): it belongs
// to root or to this process's user, and not every user may write to it unless it has the sticky
// bit. Empty when the folder passes (or KIVO_HOST_ALLOW_UNSAFE_FOLDERS allows every folder), else
// why it does not.
std::string untrustedReason(const struct stat& st);

// Whether a folder is private to this process's user: it owns the folder, and its group and every
// other user have no access at all. The default socket root's parent and a receiver's private bind
// folders are judged by it.
bool privateToThisUser(const struct stat& st);

// The rule for the parent of the default socket root in a runtime folder ($XDG_RUNTIME_DIR): an
// absolute path to a real folder (not a link) that this user owns and no one else may enter.
bool ownPrivateFolder(const char* path);

// The rule for the default socket root itself: makes `root` (mode 0700) if it is missing and
// checks that it is a real folder of this user, making it private again if its mode was widened
// (or giving this user its access back if the umask took it). The problem, or empty.
std::string makePrivateSocketRoot(const std::string& root);

}  // namespace folder_trust
}  // namespace kivo_host

#endif  // KIVO_HOST_FOLDER_TRUST_H_
