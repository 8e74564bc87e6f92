// navkit: the system log. Lines go to standard error as "<priority letter>/<tag>: <text>".
#ifndef NAVKIT_SYSTEM_LOG_HPP
#define NAVKIT_SYSTEM_LOG_HPP

extern "C" {

int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // extern "C"

#endif  // NAVKIT_SYSTEM_LOG_HPP
