/* The C interface (kivo_sysinfocache/c.h) driven whole against the HAL simulator, from a C11
 * program: every getter after each kind of message, strings cut to small buffers, null
 * pointers, the requests as the simulator records them, re-subscription with other user data,
 * the mask, clearing the callback, a fork while a callback runs, forks against threads that
 * subscribe and clear, and the version.
 *
 *   c_interface_test SIMULATOR [LAUNCHER...]
 *
 * The simulator runs in a private socket root with its steps on standard input; LAUNCHER (an
 * emulator, in a cross build) runs it. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kivo_sysinfocache/c.h"
#include "kivo_sysinfocache/version.h"

/* Generous: a sanitizer build under load, or an emulator, is slow. */
#define WAIT_SECONDS 20

static int failures = 0;

#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: FAILED: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

/* ---- The simulator -----------------------------------------------------------------------------
 */

static pid_t sim_pid = -1;
static FILE* sim_in = NULL;
static int sim_out = -1;
static char sim_buffer[65536];
static size_t sim_buffered = 0;
static char socket_root[] = "/tmp/kivo-c-test.XXXXXX";

static void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Reads the simulator's output until a line holding `text` has been read (and every line before
 * it); 1 when found, 0 on time-out or end. */
static int sim_wait_line(const char* text) {
  const double deadline = now_seconds() + WAIT_SECONDS;
  for (;;) {
    char* end;
    while ((end = memchr(sim_buffer, '\n', sim_buffered)) != NULL) {
      const size_t line = (size_t)(end - sim_buffer) + 1;
      int found;
      *end = '\0';
      found = strstr(sim_buffer, text) != NULL;
      memmove(sim_buffer, sim_buffer + line, sim_buffered - line);
      sim_buffered -= line;
      if (found) return 1;
    }
    {
      const double left = deadline - now_seconds();
      struct pollfd p;
      ssize_t got;
      if (left <= 0) break;
      p.fd = sim_out;
      p.events = POLLIN;
      p.revents = 0;
      if (poll(&p, 1, (int)(left * 1000) + 1) <= 0) continue;
      if (sim_buffered == sizeof sim_buffer) sim_buffered = 0; /* an endless line: drop it */
      got = read(sim_out, sim_buffer + sim_buffered, sizeof sim_buffer - sim_buffered);
      if (got <= 0) break;
      sim_buffered += (size_t)got;
    }
  }
  fprintf(stderr, "the simulator printed no line with \"%s\" in %d s\n", text, WAIT_SECONDS);
  return 0;
}

/* One step on the simulator's standard input. */
static void sim_step(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(sim_in, format, args);
  va_end(args);
  fputc('\n', sim_in);
  fflush(sim_in);
}

static int sim_start(char** launcher, int launcher_count, const char* simulator) {
  int to_sim[2];
  int from_sim[2];
  if (pipe(to_sim) != 0 || pipe(from_sim) != 0) return 0;
  sim_pid = fork();
  if (sim_pid < 0) return 0;
  if (sim_pid == 0) {
    char* argv[16];
    /* Ends with this program, also when a failed check aborts it. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int n = 0;
    int i;
    for (i = 0; i < launcher_count && n < 10; ++i) argv[n++] = launcher[i];
    argv[n++] = (char*)simulator;
    argv[n++] = (char*)"--client";
    argv[n++] = (char*)"c-test";
    argv[n++] = (char*)"-";
    argv[n] = NULL;
    dup2(to_sim[0], STDIN_FILENO);
    dup2(from_sim[1], STDOUT_FILENO);
    close(to_sim[0]);
    close(to_sim[1]);
    close(from_sim[0]);
    close(from_sim[1]);
    execv(argv[0], argv);
    _exit(127);
  }
  close(to_sim[0]);
  close(from_sim[1]);
  sim_in = fdopen(to_sim[1], "w");
  sim_out = from_sim[0];
  return sim_in != NULL && sim_wait_line("listening at");
}

static void sim_stop(void) {
  int status = 0;
  if (sim_pid <= 0) return;
  if (sim_in != NULL) {
    sim_step("end");
    fclose(sim_in);
    sim_in = NULL;
  }
  {
    const double deadline = now_seconds() + WAIT_SECONDS;
    while (waitpid(sim_pid, &status, WNOHANG) == 0) {
      if (now_seconds() > deadline) {
        kill(sim_pid, SIGKILL);
        waitpid(sim_pid, &status, 0);
        break;
      }
      sleep_ms(10);
    }
  }
  sim_pid = -1;
  if (sim_out >= 0) close(sim_out);
  sim_out = -1;
}

/* ---- What the callback saw ---------------------------------------------------------------------
 */

struct seen {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  unsigned kinds; /* OR of the kinds received */
  int calls;
  int freed; /* set before the test lets go of it: a call after that is a fault */
  char tac_in_callback[32];
};

static void seen_init(struct seen* s) {
  memset(s, 0, sizeof *s);
  pthread_mutex_init(&s->mutex, NULL);
  pthread_cond_init(&s->changed, NULL);
}

static void on_update(uint32_t kind, void* user_data) {
  struct seen* s = user_data;
  char tac[32];
  size_t length = 0;
  /* The cache may be read from inside the callback. */
  if (kind == KIVO_SYSINFOCACHE_TAC) {
    if (kivo_sysinfocache_get_tac(tac, sizeof tac, &length) != KIVO_SYSINFOCACHE_OK) tac[0] = '\0';
  }
  pthread_mutex_lock(&s->mutex);
  if (s->freed) {
    fprintf(stderr, "FAILED: a callback with user data that was replaced\n");
    ++failures;
  }
  s->kinds |= kind;
  ++s->calls;
  if (kind == KIVO_SYSINFOCACHE_TAC) memcpy(s->tac_in_callback, tac, sizeof tac);
  pthread_cond_broadcast(&s->changed);
  pthread_mutex_unlock(&s->mutex);
}

/* Waits until `kind` has been received since the last reset; clears it. */
static int wait_kind(struct seen* s, unsigned kind) {
  struct timespec deadline;
  int found;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += WAIT_SECONDS;
  pthread_mutex_lock(&s->mutex);
  while ((s->kinds & kind) == 0) {
    if (pthread_cond_timedwait(&s->changed, &s->mutex, &deadline) == ETIMEDOUT) break;
  }
  found = (s->kinds & kind) != 0;
  s->kinds &= ~kind;
  pthread_mutex_unlock(&s->mutex);
  if (!found) fprintf(stderr, "no callback with kind 0x%02x in %d s\n", kind, WAIT_SECONDS);
  return found;
}

static int calls_of(struct seen* s) {
  int calls;
  pthread_mutex_lock(&s->mutex);
  calls = s->calls;
  pthread_mutex_unlock(&s->mutex);
  return calls;
}

/* ---- Value helpers -----------------------------------------------------------------------------
 */

typedef int (*text_getter)(char*, size_t, size_t*);
typedef int (*flag_getter)(int*);

static int text_is(text_getter get, const char* expected) {
  char buffer[256];
  size_t length = 12345;
  const int rc = get(buffer, sizeof buffer, &length);
  if (rc != KIVO_SYSINFOCACHE_OK || length != strlen(expected) || strcmp(buffer, expected) != 0) {
    fprintf(stderr, "  value \"%s\" (length %zu, rc %d), expected \"%s\"\n", buffer, length, rc,
            expected);
    return 0;
  }
  return 1;
}

static int flag_of(flag_getter get) {
  int value = -1;
  if (get(&value) != KIVO_SYSINFOCACHE_OK) return -1;
  return value;
}

/* Polls a text getter until it holds `expected` (for changes that no callback announces). */
static int text_becomes(text_getter get, const char* expected) {
  const double deadline = now_seconds() + WAIT_SECONDS;
  char buffer[256];
  while (now_seconds() < deadline) {
    if (get(buffer, sizeof buffer, NULL) == KIVO_SYSINFOCACHE_OK && strcmp(buffer, expected) == 0)
      return 1;
    sleep_ms(10);
  }
  return 0;
}

/* ---- The tests ---------------------------------------------------------------------------------
 */

static void test_version(void) {
  const char* text = NULL;
  CHECK(kivo_sysinfocache_version(&text) == KIVO_SYSINFOCACHE_VERSION);
  CHECK(text != NULL && strcmp(text, KIVO_SYSINFOCACHE_VERSION_STRING) == 0);
  CHECK(kivo_sysinfocache_version(NULL) / 10000 == KIVO_SYSINFOCACHE_VERSION_MAJOR);
}

static void test_null_pointers(void) {
  const flag_getter flags[] = {
      kivo_sysinfocache_is_mobile_status_changed,
      kivo_sysinfocache_is_wifi_status_changed,
      kivo_sysinfocache_is_connected,
      kivo_sysinfocache_is_gps_unlocked,
      kivo_sysinfocache_is_wifi_connected,
      kivo_sysinfocache_is_mobile_connected,
      kivo_sysinfocache_get_pyra_throttle_status,
      kivo_sysinfocache_is_connection_status_known,
      kivo_sysinfocache_is_dgnss_source_stopped,
  };
  const text_getter texts[] = {
      kivo_sysinfocache_get_mcc_mnc,    kivo_sysinfocache_get_country,
      kivo_sysinfocache_get_tac,        kivo_sysinfocache_get_ntrip_params,
      kivo_sysinfocache_get_dgnss_nmea,
  };
  size_t i;
  size_t length = 0;
  for (i = 0; i < sizeof flags / sizeof flags[0]; ++i)
    CHECK(flags[i](NULL) == KIVO_SYSINFOCACHE_E_NULL);
  for (i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
    CHECK(texts[i](NULL, 8, &length) == KIVO_SYSINFOCACHE_E_NULL);
    /* A length query: no buffer, no size. */
    length = 999;
    CHECK(texts[i](NULL, 0, &length) >= KIVO_SYSINFOCACHE_OK);
    CHECK(length != 999);
  }
  CHECK(kivo_sysinfocache_get_active_handle(NULL) == KIVO_SYSINFOCACHE_E_NULL);
  CHECK(kivo_sysinfocache_subscribe(NULL, KIVO_SYSINFOCACHE_ALL_KINDS, on_update, NULL) ==
        KIVO_SYSINFOCACHE_E_NULL);
  /* A name that would take the HAL side's socket is refused and changes nothing. */
  CHECK(kivo_sysinfocache_subscribe("dev/socket/location/socket_hal", KIVO_SYSINFOCACHE_ALL_KINDS,
                                    on_update, NULL) == KIVO_SYSINFOCACHE_E_REFUSED);
  CHECK(kivo_sysinfocache_request_connect_backhaul(NULL) == KIVO_SYSINFOCACHE_E_NULL);
  CHECK(kivo_sysinfocache_request_disconnect_backhaul(NULL) == KIVO_SYSINFOCACHE_E_NULL);
}

/* A fresh cache, before any message. */
static void test_defaults(void) {
  uint64_t handle = 0;
  CHECK(text_is(kivo_sysinfocache_get_mcc_mnc, "-"));
  CHECK(text_is(kivo_sysinfocache_get_country, "cn"));
  CHECK(text_is(kivo_sysinfocache_get_tac, "-"));
  CHECK(text_is(kivo_sysinfocache_get_ntrip_params, ""));
  CHECK(text_is(kivo_sysinfocache_get_dgnss_nmea, ""));
  CHECK(flag_of(kivo_sysinfocache_is_connected) == 0);
  CHECK(flag_of(kivo_sysinfocache_get_pyra_throttle_status) == 1);
  CHECK(flag_of(kivo_sysinfocache_is_connection_status_known) == 1);
  CHECK(flag_of(kivo_sysinfocache_is_dgnss_source_stopped) == 0);
  CHECK(kivo_sysinfocache_get_active_handle(&handle) == KIVO_SYSINFOCACHE_OK);
  CHECK(handle == KIVO_SYSINFOCACHE_NO_NETWORK_HANDLE);
  /* No subscription yet: nothing can be sent. */
  CHECK(kivo_sysinfocache_request_connect_backhaul("early") == KIVO_SYSINFOCACHE_E_NOT_SENT);
  CHECK(kivo_sysinfocache_request_status(1) == KIVO_SYSINFOCACHE_OK);
}

static void test_cut_strings(void) {
  char small[4];
  char one[1] = {'x'};
  size_t length = 0;
  /* "31001" into 4 bytes: three bytes and the zero, the full length told. */
  memset(small, 'z', sizeof small);
  CHECK(kivo_sysinfocache_get_tac(small, sizeof small, &length) == KIVO_SYSINFOCACHE_CUT);
  CHECK(length == 5 && strcmp(small, "310") == 0);
  CHECK(kivo_sysinfocache_get_tac(one, sizeof one, &length) == KIVO_SYSINFOCACHE_CUT);
  CHECK(one[0] == '\0' && length == 5);
  CHECK(kivo_sysinfocache_get_tac(NULL, 0, &length) == KIVO_SYSINFOCACHE_CUT && length == 5);
  /* Exactly the length plus the zero fits. */
  {
    char exact[6];
    CHECK(kivo_sysinfocache_get_tac(exact, sizeof exact, NULL) == KIVO_SYSINFOCACHE_OK);
    CHECK(strcmp(exact, "31001") == 0);
  }
}

static void test_every_kind(struct seen* s) {
  uint64_t handle = 0;
  sim_step("send tac 31001");
  CHECK(wait_kind(s, KIVO_SYSINFOCACHE_TAC));
  CHECK(text_is(kivo_sysinfocache_get_tac, "31001"));
  pthread_mutex_lock(&s->mutex);
  CHECK(strcmp(s->tac_in_callback, "31001") == 0);
  pthread_mutex_unlock(&s->mutex);
  test_cut_strings();

  sim_step("send mncmcc 208|01|fr");
  CHECK(wait_kind(s, KIVO_SYSINFOCACHE_MCC_MNC));
  CHECK(text_is(kivo_sysinfocache_get_mcc_mnc, "208|01"));
  CHECK(text_is(kivo_sysinfocache_get_country, "fr"));

  sim_step("send gpslock 0");
  CHECK(wait_kind(s, KIVO_SYSINFOCACHE_GPS_LOCK));
  CHECK(flag_of(kivo_sysinfocache_is_gps_unlocked) == 1);

  sim_step("send pyrathrottle 0");
  CHECK(wait_kind(s, KIVO_SYSINFOCACHE_PYRA_THROTTLE));
  CHECK(flag_of(kivo_sysinfocache_get_pyra_throttle_status) == 0);

  sim_step("send startDgnssSource host=caster.example.net port=2101");
  CHECK(wait_kind(s, KIVO_SYSINFOCACHE_DGNSS_START));
  CHECK(text_is(kivo_sysinfocache_get_ntrip_params,
                "startDgnssSource host=caster.example.net port=2101"));

  sim_step("send updateDgnssServerNmea $GPGGA,101502.00,4834.8210,N");
  CHECK(wait_kind(s, KIVO_SYSINFOCACHE_DGNSS_NMEA));
  CHECK(text_is(kivo_sysinfocache_get_dgnss_nmea,
                "updateDgnssServerNmea $GPGGA,101502.00,4834.8210,N"));

  sim_step("send stopDgnssSource");
  CHECK(wait_kind(s, KIVO_SYSINFOCACHE_DGNSS_STOP));
  CHECK(flag_of(kivo_sysinfocache_is_dgnss_source_stopped) == 1);

  /* Mobile and wifi, wifi's handle 200 active. */
  sim_step("send connection\\n3\\n100:0\\n200:1\\n\\n\\n\\n\\n\\n\\n\\n\\n");
  CHECK(wait_kind(s, KIVO_SYSINFOCACHE_CONNECTION_STATUS));
  CHECK(flag_of(kivo_sysinfocache_is_connected) == 1);
  CHECK(flag_of(kivo_sysinfocache_is_wifi_connected) == 1);
  CHECK(flag_of(kivo_sysinfocache_is_mobile_connected) == 1);
  CHECK(flag_of(kivo_sysinfocache_is_mobile_status_changed) == 1);
  CHECK(flag_of(kivo_sysinfocache_is_wifi_status_changed) == 1);
  CHECK(kivo_sysinfocache_get_active_handle(&handle) == KIVO_SYSINFOCACHE_OK && handle == 200);
  /* Wifi only again: its bit did not change, mobile's did. */
  sim_step("send connection\\n2\\n\\n200:1\\n\\n\\n\\n\\n\\n\\n\\n\\n");
  CHECK(wait_kind(s, KIVO_SYSINFOCACHE_CONNECTION_STATUS));
  CHECK(flag_of(kivo_sysinfocache_is_mobile_connected) == 0);
  CHECK(flag_of(kivo_sysinfocache_is_mobile_status_changed) == 1);
  CHECK(flag_of(kivo_sysinfocache_is_wifi_status_changed) == 0);
}

static void test_requests(void) {
  CHECK(kivo_sysinfocache_request_connect_backhaul("wwan0") == KIVO_SYSINFOCACHE_OK);
  CHECK(sim_wait_line(" recv connectBackhaul\\n wwan0"));
  CHECK(kivo_sysinfocache_request_disconnect_backhaul("") == KIVO_SYSINFOCACHE_OK);
  CHECK(sim_wait_line(" recv disconnectBackhaul\\n"));
  /* After the status response only a forced request goes out. */
  CHECK(kivo_sysinfocache_request_status(0) == KIVO_SYSINFOCACHE_OK);
  CHECK(kivo_sysinfocache_request_status(1) == KIVO_SYSINFOCACHE_OK);
  CHECK(sim_wait_line(" recv requestStatus 1 c-test"));
}

/* Re-subscription: once it returns, the previous user data is never used again (the callback
 * checks that); the mask of the new one holds; clearing the callback stops every call. */
static void test_resubscription(struct seen* first) {
  struct seen second;
  int calls;
  seen_init(&second);
  CHECK(kivo_sysinfocache_subscribe("c-test", KIVO_SYSINFOCACHE_TAC, on_update, &second) ==
        KIVO_SYSINFOCACHE_OK);
  pthread_mutex_lock(&first->mutex);
  first->freed = 1;
  pthread_mutex_unlock(&first->mutex);

  /* The GPS lock is not in the mask: only the TAC after it arrives. */
  sim_step("send gpslock 1");
  sim_step("send tac 4711");
  CHECK(wait_kind(&second, KIVO_SYSINFOCACHE_TAC));
  pthread_mutex_lock(&second.mutex);
  CHECK(second.kinds == 0 && second.calls == 1);
  pthread_mutex_unlock(&second.mutex);

  CHECK(kivo_sysinfocache_clear_callback() == KIVO_SYSINFOCACHE_OK);
  calls = calls_of(&second);
  sim_step("send tac 4712");
  CHECK(text_becomes(kivo_sysinfocache_get_tac, "4712"));
  CHECK(calls_of(&second) == calls);
}

/* User data that a late call would find poisoned (and that AddressSanitizer finds freed). */
struct counter {
  int magic;
  atomic_int calls;
};
enum { kCounterMagic = 0x5eed };
static atomic_int late_calls;

static void on_count(uint32_t kind, void* user_data) {
  struct counter* c = user_data;
  (void)kind;
  /* A call that takes a while, so that one is often running when a round replaces it. */
  sleep_ms(1);
  if (c->magic != kCounterMagic) atomic_fetch_add(&late_calls, 1);
  atomic_fetch_add(&c->calls, 1);
}

/* Re-subscriptions racing deliveries: while the simulator sends a stream of updates, each round
 * subscribes with new user data and frees the previous one as soon as the call returns; no
 * callback may run with freed user data (the poisoned magic, or AddressSanitizer, tells). */
static void test_resubscription_racing_deliveries(void) {
  enum { kRounds = 30, kMessages = 600 };
  struct counter* previous = NULL;
  int round;
  int message;
  int delivered = 0;
  for (message = 0; message < kMessages; ++message) fprintf(sim_in, "send tac %d\n", message);
  fflush(sim_in);
  for (round = 0; round < kRounds; ++round) {
    struct counter* next = malloc(sizeof *next);
    if (next == NULL) break;
    next->magic = kCounterMagic;
    atomic_init(&next->calls, 0);
    CHECK(kivo_sysinfocache_subscribe("c-test", KIVO_SYSINFOCACHE_TAC, on_count, next) ==
          KIVO_SYSINFOCACHE_OK);
    if (previous != NULL) {
      delivered += atomic_load(&previous->calls);
      previous->magic = 0;
      free(previous);
    }
    previous = next;
    /* Let deliveries run, so that the next round often replaces a callback while it runs. */
    sleep_ms(5);
  }
  CHECK(kivo_sysinfocache_clear_callback() == KIVO_SYSINFOCACHE_OK);
  if (previous != NULL) {
    delivered += atomic_load(&previous->calls);
    previous->magic = 0;
    free(previous);
  }
  CHECK(atomic_load(&late_calls) == 0);
  /* Some of the stream reached the subscribers (an endpoint being replaced misses some). */
  fprintf(stderr, "racing re-subscriptions: %d updates delivered over %d rounds\n", delivered,
          kRounds);
}

/* A fork while the callback runs on the delivering thread: in the child that call never returns,
 * and yet clearing the callback (which waits for the running calls of other threads) and the
 * getters must finish there. The child starts no thread. */
static atomic_int blocking_entered;
static atomic_int blocking_release;

static void on_block(uint32_t kind, void* user_data) {
  (void)kind;
  (void)user_data;
  atomic_store(&blocking_entered, 1);
  while (!atomic_load(&blocking_release)) sleep_ms(1);
}

static void test_fork_while_a_callback_runs(void) {
  pid_t child;
  int status = 0;
  double deadline;
  pid_t ended = 0;
  atomic_init(&blocking_entered, 0);
  atomic_init(&blocking_release, 0);
  CHECK(kivo_sysinfocache_subscribe("c-test", KIVO_SYSINFOCACHE_TAC, on_block, NULL) ==
        KIVO_SYSINFOCACHE_OK);
  fprintf(sim_in, "send tac 77\n");
  fflush(sim_in);
  deadline = now_seconds() + WAIT_SECONDS;
  while (!atomic_load(&blocking_entered) && now_seconds() < deadline) sleep_ms(1);
  CHECK(atomic_load(&blocking_entered));
  child = fork();
  if (child == 0) {
    char tac[16];
    size_t length = 0;
    int ok = kivo_sysinfocache_clear_callback() == KIVO_SYSINFOCACHE_OK &&
             kivo_sysinfocache_get_tac(tac, sizeof tac, &length) == KIVO_SYSINFOCACHE_OK;
    _exit(ok ? 0 : 1);
  }
  CHECK(child > 0);
  deadline = now_seconds() + WAIT_SECONDS;
  while (child > 0 && (ended = waitpid(child, &status, WNOHANG)) == 0 && now_seconds() < deadline)
    sleep_ms(5);
  if (child > 0 && ended == 0) {
    fprintf(stderr, "the forked child hangs\n");
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ++failures;
  } else if (child > 0) {
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  atomic_store(&blocking_release, 1);
  CHECK(kivo_sysinfocache_clear_callback() == KIVO_SYSINFOCACHE_OK);
}

/* Forks from the main thread, again and again, while one thread subscribes again and again (each
 * subscription destroys the receiver it replaces and waits for its delivering thread, which starts
 * the handshake's timers) and another clears the callback, under a stream of updates: no fork may
 * hang in the parent, and every child must finish. A watchdog ends the whole program should a
 * fork never return. The children start no thread. */
static atomic_int churn_stop;
static atomic_int churn_failures;

static void on_churn(uint32_t kind, void* user_data) {
  (void)kind;
  (void)user_data;
}

static void* resubscribe_loop(void* unused) {
  (void)unused;
  while (!atomic_load(&churn_stop)) {
    if (kivo_sysinfocache_subscribe("c-test", KIVO_SYSINFOCACHE_ALL_KINDS, on_churn, NULL) !=
        KIVO_SYSINFOCACHE_OK) {
      atomic_fetch_add(&churn_failures, 1);
      break;
    }
  }
  return NULL;
}

static void* clear_loop(void* unused) {
  (void)unused;
  while (!atomic_load(&churn_stop)) {
    if (kivo_sysinfocache_clear_callback() != KIVO_SYSINFOCACHE_OK) {
      atomic_fetch_add(&churn_failures, 1);
      break;
    }
    sleep_ms(1);
  }
  return NULL;
}

static void on_fork_hang(int signal_number) {
  static const char text[] = "a fork did not return: the parent hangs in it\n";
  (void)signal_number;
  (void)!write(STDERR_FILENO, text, sizeof text - 1);
  _exit(3);
}

static void test_fork_against_subscribing_and_clearing(void) {
  enum { kForks = 150, kMessages = 3000 };
  pthread_t subscriber;
  pthread_t clearer;
  int fork_round;
  int message;
  int hung = 0;
  atomic_init(&churn_stop, 0);
  atomic_init(&churn_failures, 0);
  for (message = 0; message < kMessages; ++message) fprintf(sim_in, "send tac %d\n", message);
  fflush(sim_in);
  signal(SIGALRM, on_fork_hang);
  alarm(4 * WAIT_SECONDS);
  CHECK(pthread_create(&subscriber, NULL, resubscribe_loop, NULL) == 0);
  CHECK(pthread_create(&clearer, NULL, clear_loop, NULL) == 0);
  for (fork_round = 0; fork_round < kForks; ++fork_round) {
    int status = 0;
    pid_t ended = 0;
    double deadline;
    const pid_t child = fork();
    if (child == 0) {
      char tac[16];
      int ok = kivo_sysinfocache_get_tac(tac, sizeof tac, NULL) >= 0 &&
               kivo_sysinfocache_request_status(1) == KIVO_SYSINFOCACHE_OK &&
               kivo_sysinfocache_clear_callback() == KIVO_SYSINFOCACHE_OK;
      _exit(ok ? 0 : 1);
    }
    if (child < 0) {
      ++failures;
      break;
    }
    deadline = now_seconds() + WAIT_SECONDS;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && now_seconds() < deadline) sleep_ms(1);
    if (ended == 0) {
      ++hung;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    } else {
      CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  atomic_store(&churn_stop, 1);
  pthread_join(subscriber, NULL);
  pthread_join(clearer, NULL);
  CHECK(atomic_load(&churn_failures) == 0);
  alarm(0);
  signal(SIGALRM, SIG_DFL);
  if (hung != 0) fprintf(stderr, "%d of %d forked children hung\n", hung, kForks);
  CHECK(hung == 0);
  CHECK(kivo_sysinfocache_clear_callback() == KIVO_SYSINFOCACHE_OK);
}

int main(int argc, char** argv) {
  struct seen first;
  if (argc < 2) {
    fprintf(stderr, "usage: %s SIMULATOR [LAUNCHER...]\n", argv[0]);
    return 2;
  }
  if (mkdtemp(socket_root) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  setenv("KIVO_HOST_SOCKET_ROOT", socket_root, 1);
  seen_init(&first);

  test_version();
  test_defaults();
  test_null_pointers();

  if (!sim_start(argv + 2, argc - 2, argv[1])) {
    fprintf(stderr, "the simulator did not start\n");
    sim_stop();
    return 1;
  }
  CHECK(kivo_sysinfocache_subscribe("c-test", KIVO_SYSINFOCACHE_ALL_KINDS, on_update, &first) ==
        KIVO_SYSINFOCACHE_OK);
  /* The status handshake: the simulator answers the first request with a full status. */
  CHECK(sim_wait_line(" recv requestStatus 0 c-test"));
  /* Its GPS lock comes first, its connection status last; then every kind bit starts afresh. */
  CHECK(wait_kind(&first, KIVO_SYSINFOCACHE_CONNECTION_STATUS));
  pthread_mutex_lock(&first.mutex);
  first.kinds = 0;
  pthread_mutex_unlock(&first.mutex);

  test_every_kind(&first);
  test_requests();
  test_resubscription(&first);
  test_resubscription_racing_deliveries();
  test_fork_while_a_callback_runs();
  if (argc > 2) {
    /* Seen: a child forked while another emulated thread translated code waited for good on a
     * lock of the emulator's own (glib's slice allocator in qemu-user's code translation), which
     * its fork does not take. */
    fprintf(stderr, "forks against subscribing threads: skipped under an emulator (%s)\n", argv[2]);
  } else {
    test_fork_against_subscribing_and_clearing();
  }
  sim_stop();

  {
    /* The socket root: the simulator's and this client's sockets, then the folders. */
    char command[128];
    snprintf(command, sizeof command, "rm -rf '%s'", socket_root);
    if (system(command) != 0) fprintf(stderr, "could not remove %s\n", socket_root);
  }
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("the C interface: all checks passed\n");
  return 0;
}
