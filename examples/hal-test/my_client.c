/* A location client: waits for the tracking area code, then asks the HAL side for the backhaul
 * of wwan0. Exits 0 when it did, 1 when no TAC came within 10 s or the request failed. */
#include <kivo_sysinfocache/c.h>

#include <stdatomic.h>
#include <stdio.h>
#include <threads.h>
#include <time.h>

static atomic_int tac_seen;

/* On the library's delivering thread. */
static void on_update(uint32_t kind, void* user_data) {
  (void)user_data;
  if (kind == KIVO_SYSINFOCACHE_TAC) atomic_store(&tac_seen, 1);
}

int main(void) {
  const struct timespec tick = {0, 10 * 1000 * 1000};
  char tac[16];
  int waited = 0;
  if (kivo_sysinfocache_subscribe("my-client", KIVO_SYSINFOCACHE_TAC, on_update, NULL) !=
      KIVO_SYSINFOCACHE_OK) {
    return 1;
  }
  while (!atomic_load(&tac_seen) && waited++ < 1000) thrd_sleep(&tick, NULL);
  if (!atomic_load(&tac_seen)) {
    fprintf(stderr, "my_client: no TAC in 10 s\n");
    return 1;
  }
  kivo_sysinfocache_get_tac(tac, sizeof tac, NULL);
  printf("TAC %s: asking for the backhaul\n", tac);
  return kivo_sysinfocache_request_connect_backhaul("wwan0") == KIVO_SYSINFOCACHE_OK ? 0 : 1;
}
