# The settings of a device build against this stand-in SDK: its header and library names, which
# differ from the host platform's on purpose. An initial cache for the library's configure
# (cmake -C tests/standin_sdk/device-build.cmake -DKIVO_PLATFORM_SDK=<prefix> ...); a -D on the
# same command line wins over it.
set(KIVO_PLATFORM_IPC_HEADER navkit/ipc_channel.hpp CACHE STRING "")
set(KIVO_PLATFORM_TIMER_HEADER navkit/timer_service.hpp CACHE STRING "")
set(KIVO_PLATFORM_LOG_HOOKS_HEADER navkit/log_support.hpp CACHE STRING "")
set(KIVO_PLATFORM_SYSTEM_LOG_HEADER navkit/system_log.hpp CACHE STRING "")
set(KIVO_PLATFORM_LOC_UTIL_NAMES navkit_util CACHE STRING "")
set(KIVO_PLATFORM_LOG_NAMES navkit_log CACHE STRING "")
