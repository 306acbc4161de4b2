// C11 threads for the test binaries of a ThreadSanitizer build (cmake/Kovo.cmake links this file
// into them only then).
//
// Debian's librdkafka runs its threads with glibc's C11 threads. glibc starts them and takes their
// locks through its own internal pthread entry points, which ThreadSanitizer does not intercept:
// a thread so started has no sanitizer state and dies at its first allocation, and the library's
// locks order nothing the sanitizer can see. Defined here, in the executable, these functions take
// the place of glibc's for every library of the process and go through the public pthread
// functions, which the sanitizer intercepts. Each does what glibc's does.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <threads.h>

static int Result(int err) {
  switch (err) {
    case 0:
      return thrd_success;
    case ENOMEM:
      return thrd_nomem;
    case EBUSY:
      return thrd_busy;
    case ETIMEDOUT:
      return thrd_timedout;
    default:
      return thrd_error;
  }
}

struct Start {
  thrd_start_t func;
  void* arg;
};

static void* Run(void* p) {
  struct Start start = *(struct Start*)p;
  free(p);
  return (void*)(intptr_t)start.func(start.arg);
}

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  struct Start* start = malloc(sizeof *start);
  if (start == NULL) return thrd_nomem;
  start->func = func;
  start->arg = arg;
  pthread_t t;
  const int err = pthread_create(&t, NULL, Run, start);
  if (err != 0) {
    free(start);
    return Result(err);
  }
  *thr = t;
  return thrd_success;
}

int thrd_join(thrd_t thr, int* res) {
  void* ret = NULL;
  const int err = pthread_join(thr, &ret);
  if (err == 0 && res != NULL) *res = (int)(intptr_t)ret;
  return Result(err);
}

thrd_t thrd_current(void) { return pthread_self(); }

int mtx_init(mtx_t* mtx, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(
      &attr, (type & mtx_recursive) != 0 ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  const int err = pthread_mutex_init((pthread_mutex_t*)mtx, &attr);
  pthread_mutexattr_destroy(&attr);
  return Result(err);
}

int mtx_lock(mtx_t* mtx) { return Result(pthread_mutex_lock((pthread_mutex_t*)mtx)); }

int mtx_unlock(mtx_t* mtx) { return Result(pthread_mutex_unlock((pthread_mutex_t*)mtx)); }

void mtx_destroy(mtx_t* mtx) { pthread_mutex_destroy((pthread_mutex_t*)mtx); }

int cnd_init(cnd_t* cond) { return Result(pthread_cond_init((pthread_cond_t*)cond, NULL)); }

int cnd_signal(cnd_t* cond) { return Result(pthread_cond_signal((pthread_cond_t*)cond)); }

int cnd_broadcast(cnd_t* cond) { return Result(pthread_cond_broadcast((pthread_cond_t*)cond)); }

int cnd_wait(cnd_t* cond, mtx_t* mtx) {
  return Result(pthread_cond_wait((pthread_cond_t*)cond, (pthread_mutex_t*)mtx));
}

// As glibc's: the deadline is on the realtime clock.
int cnd_timedwait(cnd_t* restrict cond, mtx_t* restrict mtx, const struct timespec* restrict at) {
  return Result(pthread_cond_timedwait((pthread_cond_t*)cond, (pthread_mutex_t*)mtx, at));
}

void cnd_destroy(cnd_t* cond) { pthread_cond_destroy((pthread_cond_t*)cond); }

void call_once(once_flag* flag, void (*func)(void)) { pthread_once((pthread_once_t*)flag, func); }
