/* A stand-in CPU variant of the engine for trying its supervision by hand:
 * a loadable backend module that rates itself above every real variant and
 * raises SIGILL in its own start, before the engine can log which variant
 * it took (as a variant built for instructions the process may not use
 * would). Drop the built libggml-cpu-standin.so beside a portable engine
 * build (YanlanAPI_cpu/) and start the service or scripts/engine-check. */
#include <signal.h>
#include <sys/resource.h>

__attribute__((visibility("default"))) int ggml_backend_score(void) { return 1 << 30; }

__attribute__((visibility("default"))) void* ggml_backend_init(void) {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none); /* no core file */
  signal(SIGILL, SIG_DFL);
  raise(SIGILL);
  return 0;
}
