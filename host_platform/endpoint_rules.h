// The binding rules of a receiving endpoint, in one place: what an endpoint name may be, which
// folders on the way to its socket file may be used or made (the walk of socket_folder.h), and
// what a file already at the socket file's place means. The receiver's socket file is placed by
// these rules (socket_file_placement.h); kivo_host::checkEndpoint (endpoint_rules.cc) judges by
// them without making or changing anything. Internal to the host platform.
#ifndef KIVO_HOST_ENDPOINT_RULES_H_
#define KIVO_HOST_ENDPOINT_RULES_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bound_socket_files.h"
#include "socket_folder.h"
#include "socket_util.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {

// What is wrong with an endpoint name, checked in this order.
enum class NameProblem {
  kNone,
  kBadByte,      // a byte is a NUL or another control byte (below 0x20, or 0x7f): no path
  kLeavesRoot,   // a component is "..": the socket file would be outside the socket root
  kTooLong,      // the socket file's path does not fit in a local socket address
  kEmpty,        // the name has no component
  kNamesFolder,  // the name ends in '/' or in a "." component: it names a folder, not a file
};

// An endpoint name with its socket file, as the name rules see it.
struct EndpointName {
  std::string path;                  // the socket file (socketPathForName); empty: kBadByte,
                                     // kLeavesRoot
  std::vector<std::string> folders;  // the folders of `path` from its start, outermost first
  std::string leaf;                  // the socket file's name in the last of `folders`
  std::size_t nameFolders = 0;       // how many of `folders` (the innermost) the name gave
  NameProblem problem = NameProblem::kNone;
};

// Maps `name` to its socket file and judges it by the name rules.
EndpointName judgeEndpointName(const std::string& name);

// Whether `name` holds a NUL or another control byte. Such a name is refused everywhere: a NUL
// would cut it where it is passed on as a C string (so that another name than the one judged
// would be bound), and a control byte would end up in a socket file's name.
bool nameHasBadByte(const std::string& name);

// What is at the place of a socket file, by the rules that decide whether a receiver may put its
// own file there.
enum class SocketFileState {
  kNone,         // nothing (also when what was there went away while it was looked at)
  kUnreadable,   // it cannot be looked at; `error` says why
  kNotSocket,    // a file that is not a socket: never touched
  kThisProcess,  // the socket of a live receiver of this process: a newer receiver replaces it
  kLive,         // the socket of another live endpoint (a connect is accepted): never touched
  kStale,        // a socket left by a dead process (a connect is refused): replaced
  kCannotProbe,  // no socket to probe it with can be made; `error` says why
  kUnknown,      // the probing connect failed otherwise; `error` says why. Not touched
};

struct SocketFileJudgement {
  SocketFileState state = SocketFileState::kNone;
  int error = 0;     // errno where the state names one
  dev_t device = 0;  // the identity of the file judged, where there was one
  ino_t inode = 0;
};

// Judges the file `leaf` of the folder `folder` (the socket file `path`). Called with the lock of
// BoundSocketFiles held, so that this process's receivers do not change their files meanwhile.
SocketFileJudgement judgeSocketFile(BoundSocketFiles& bound, int folder, const char* leaf,
                                    const std::string& path) KIVO_REQUIRES(bound.mutex());

// Probes the socket at `path` with a datagram connect, the rule for telling a live endpoint from
// a stale file: kLive when the connect is accepted, kStale when it is refused (ECONNREFUSED),
// kNone when nothing is there (ENOENT), kCannotProbe when no probing socket can be made or the
// path does not fit in an address, else kUnknown. `error` gets the errno of a failure.
SocketFileState probeSocketFile(const std::string& path, int& error);

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_ENDPOINT_RULES_H_
