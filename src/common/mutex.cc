// Mutex: a recursive pthread mutex; results are returned, never thrown.
#include "common/mutex.h"

Mutex::Mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() {
  pthread_mutex_destroy(&mutex_);
}

int Mutex::Lock() {
  return pthread_mutex_lock(&mutex_);
}

int Mutex::Unlock() {
  return pthread_mutex_unlock(&mutex_);
}

bool Mutex::TryLock() {
  return pthread_mutex_trylock(&mutex_) == 0;
}
