/*
 * Replaces the global operator new and delete so that requests for memory are counted on their way
 * to the C run-time heap. Each form of new goes through one of two allocate overloads, plain or
 * aligned, which call note first; the deletes free directly and count nothing. The total is never
 * reset, so the cost of a stretch of code is the difference between two readings.
 */
#include "alloc_count.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

std::atomic<uint64_t> counted{0};
// 0 while every thread counts.
std::atomic<DWORD> countedThread{0};

void note() {
  // Loaded once, so both tests below see the same value even if another thread switches the filter
  // meanwhile.
  DWORD only = countedThread.load(std::memory_order_relaxed);
  if (only == 0 || only == ::GetCurrentThreadId())
    counted.fetch_add(1, std::memory_order_relaxed);
}

void *allocate(std::size_t n) {
  note();
  // malloc(0) may return null, which allocateOrThrow would take for exhaustion and throw.
  return std::malloc(n ? n : 1);
}

void *allocate(std::size_t n, std::align_val_t align) {
  note();
  return ::_aligned_malloc(n ? n : 1, static_cast<std::size_t>(align));
}

// An empty pack picks the malloc overload, a single align_val_t the aligned one.
template <typename... Align> void *allocateOrThrow(std::size_t n, Align... align) {
  if (void *p = allocate(n, align...))
    return p;
  throw std::bad_alloc();
}

} // namespace

namespace parlin::bench {

void CountThisThreadOnly() { countedThread = ::GetCurrentThreadId(); }
void CountEveryThread() { countedThread = 0; }
uint64_t Allocations() { return counted.load(std::memory_order_relaxed); }

} // namespace parlin::bench

void *operator new(std::size_t n) { return allocateOrThrow(n); }
void *operator new[](std::size_t n) { return allocateOrThrow(n); }
// Skips allocateOrThrow: failure must come back as null, since an exception leaving a noexcept
// function terminates the program.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

void *operator new(std::size_t n, std::align_val_t a) { return allocateOrThrow(n, a); }
void *operator new[](std::size_t n, std::align_val_t a) { return allocateOrThrow(n, a); }
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
  return allocate(n, a);
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
  return allocate(n, a);
}
// Blocks from _aligned_malloc must go back through _aligned_free; std::free would corrupt the
// heap.
void operator delete(void *p, std::align_val_t) noexcept { ::_aligned_free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { ::_aligned_free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { ::_aligned_free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { ::_aligned_free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept {
  ::_aligned_free(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept {
  ::_aligned_free(p);
}
