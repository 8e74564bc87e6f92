// The field readers that the two multi-line reports, the "connection" report and the
// "respondStatus" status response, share: the network entry line and the connection set field.
// The reports themselves are the channel's handlers onConnectionStatusUpdateEvent and
// onRespondStatusEvent (declared in sys_info_cache_hal_channel.h), which report_parsers.cc
// defines next to these.
#ifndef KIVO_SYSINFOCACHE_CHANNEL_REPORT_PARSERS_H_
#define KIVO_SYSINFOCACHE_CHANNEL_REPORT_PARSERS_H_

#include <string>
#include <string_view>

#include "kivo_sysinfocache/sys_info_cache.h"

namespace kivo_sysinfocache {

// One network entry line, "handle:type" in decimal. A line without a colon gives the none entry
// {kNoNetworkHandle, kNetworkTypeNone}. The type field is all text after the first colon; an empty
// or blank type field gives kNetworkTypeNone, a blank handle field kNoNetworkHandle, and a field
// that does not start with a number 0.
// The line is taken by value: the caller hands over its own copy.
NetworkHandleEntry parseNetworkHandleEntry(
    std::string line);  // NOLINT(performance-unnecessary-value-param)
// The same on a view of the line, without a copy.
NetworkHandleEntry parseNetworkHandleEntryView(std::string_view line);

// The rule for a connection set field, shared by both reports: whether to pass a set to the cache
// and which. An empty or blank field passes none.
bool readConnectionSet(std::string_view field, uint64_t* connections);

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_CHANNEL_REPORT_PARSERS_H_
