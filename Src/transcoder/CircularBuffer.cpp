/*
 * Implements a byte ring guarded by one mutex. Reads start at FHead and writes go to FTail, and
 * one slot always stays free, so FHead == FTail means empty. Read and Write copy in at most two
 * pieces around the wrap point, then wake the opposite side; each may wait on its own condition
 * variable while waiting is enabled. Capacity changes run under FLock through DoSetCapacity, which
 * rounds to Granularity and moves data so that it stays in order for the new size. Terminate and
 * EndWriting wake all waiters, and the destructor waits on FWaitersGone until every waiting thread
 * has left before it frees the memory.
 */
#include "CircularBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

namespace {

// Rounds up to the next multiple of Granularity; for example 10000 becomes (10000 + 8191) / 8192 *
// 8192 = 16384, while 8192 stays 8192.
intptr_t RoundUp(intptr_t AValue) {
  return (AValue + TCircularBuffer::Granularity - 1) / TCircularBuffer::Granularity * TCircularBuffer::Granularity;
}

// Counts a thread inside a wait, so the destructor can wait until it left.
class TWaiter {
public:
  // Built only while the caller holds FLock, and destroyed after the wait has taken FLock back, so
  // FCount only changes under the lock.
  TWaiter(int& ACount, std::condition_variable& AGone) : FCount(ACount), FGone(AGone) { ++FCount; }
  ~TWaiter() {
    // Only the last waiter to leave wakes the destructor, which checks FWaiters == 0 again under
    // FLock.
    if (--FCount == 0) FGone.notify_all();
  }

private:
  int& FCount;
  std::condition_variable& FGone;
};

} // namespace

TCircularBuffer::TCircularBuffer() : TCircularBuffer(DefaultCapacity) {}

TCircularBuffer::TCircularBuffer(intptr_t ACapacity) { InitBuffer(ACapacity); }

TCircularBuffer::~TCircularBuffer() {
  std::unique_lock<std::mutex> lk(FLock);
  // Setting the flag before notifying makes every woken Read or Write return -1 instead of waiting
  // again.
  FTerminated = true;
  FDataEvent.notify_all();
  FSpaceEvent.notify_all();
  // The wait releases FLock, so waiters can take it back, see FTerminated and leave, which
  // destroys their TWaiter.
  FWaitersGone.wait(lk, [this] { return FWaiters == 0; });
  std::free(FMemory);
  FMemory = nullptr;
}

intptr_t TCircularBuffer::DoDataSize() const {
  // A ring without memory has neither data nor space; returning early also avoids a modulo by
  // zero.
  if (FCapacity == 0) return 0;
  // Adding FCapacity keeps the dividend non-negative when the data wraps: with capacity 16384,
  // FHead 16000 and FTail 100, the data size is (16384 + 100 - 16000) % 16384 = 484.
  return (FCapacity + FTail - FHead) % FCapacity;
}

intptr_t TCircularBuffer::DoSpaceSize() const {
  if (FCapacity == 0) return 0;
  // One less than the free bytes, so filling the ring never makes FTail equal FHead; an empty
  // 8192-byte ring has 8191 bytes of space.
  return (FCapacity + FHead - FTail - 1) % FCapacity;
}

void TCircularBuffer::DoSetCapacity(intptr_t AValue) {
  assert(AValue >= 0 && "negative ring capacity");
  // With asserts compiled out, a negative value is ignored.
  if (AValue < 0) return;
  if (AValue > 0) AValue = RoundUp(AValue);
  // Compared after rounding, so asking for 10000 on a 16384-byte ring changes nothing.
  if (AValue == FCapacity) return;
  // Capacity 0 frees the block and drops any data.
  if (AValue == 0) {
    std::free(FMemory);
    FMemory = nullptr;
    FCapacity = FHead = FTail = 0;
    return;
  }
  if (!FMemory) {
    auto* p = static_cast<uint8_t*>(std::malloc(size_t(AValue)));
    // If the first allocation fails, the ring keeps capacity 0.
    if (!p) return;
    FMemory = p;
    FCapacity = AValue;
    FHead = FTail = 0;
    return;
  }
  if (AValue < FCapacity) {
    // Shrinking: the data moves to the start of a new block; a ring that
    // would lose data stays as large as its data needs.
    intptr_t data = DoDataSize();
    // Keeps data + 1 bytes for the free slot: 20000 bytes of data in a 65536-byte ring asked for
    // 8192 get RoundUp(20001) = 24576.
    AValue = std::max(AValue, RoundUp(data + 1));
    if (AValue >= FCapacity) return;
    auto* p = static_cast<uint8_t*>(std::malloc(size_t(AValue)));
    if (!p) return;
    // Copies from FHead up to the old end first, then the wrapped part from offset 0, so the data
    // lands unwrapped at the start of the new block.
    intptr_t first = std::min(data, FCapacity - FHead);
    std::memcpy(p, FMemory + FHead, size_t(first));
    std::memcpy(p + first, FMemory, size_t(data - first));
    std::free(FMemory);
    FMemory = p;
    FCapacity = AValue;
    FHead = 0;
    FTail = data;
    return;
  }
  // Growing: realloc keeps bytes at their offsets, so an unwrapped ring (FTail >= FHead) needs no
  // move. On failure the old block and capacity stay.
  auto* p = static_cast<uint8_t*>(std::realloc(FMemory, size_t(AValue)));
  if (!p) return;
  FMemory = p;
  intptr_t old = FCapacity;
  FCapacity = AValue;
  if (FTail < FHead) {
    // The wrapped part (0 up to FTail) joins the part at the old end.
    intptr_t d = AValue - old;
    // FTail 0 means the data ended exactly at the old end, so it simply goes on from there.
    if (FTail == 0) {
      FTail = old;
    } else if (FTail < d) {
      std::memcpy(FMemory + old, FMemory, size_t(FTail));
      FTail = old + FTail;
    } else {
      // Otherwise the first d wrapped bytes fill the added space and the rest slides down to
      // offset 0. memmove is used because source and target may overlap.
      std::memcpy(FMemory + old, FMemory, size_t(d));
      std::memmove(FMemory, FMemory + d, size_t(FTail - d));
      FTail -= d;
    }
  }
}

// Adds steps until a single step is larger than the missing space: a quarter of the size above 64
// bytes, otherwise 16 or 4. With capacity 16384, 1000 free and ACount 10000, need is 9000; the
// steps 4096, 5120, 6400 and 8000 are too small, 10000 ends the loop at 50000, and DoSetCapacity
// rounds that to 57344.
void TCircularBuffer::Grow(intptr_t ACount) {
  intptr_t need = ACount - DoSpaceSize();
  intptr_t c = FCapacity, step;
  do {
    step = c > 64 ? c / 4 : (c >= 9 ? 16 : 4);
    c += step;
  } while (step <= need);
  DoSetCapacity(c);
}

void TCircularBuffer::InitBuffer(intptr_t ACapacity) {
  {
    // The lock is released before Reset, which takes FLock itself; std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard<std::mutex> lk(FLock);
    DoSetCapacity(ACapacity);
  }
  Reset();
}

void TCircularBuffer::FreeBuffer() {
  // Terminating first makes any waiting thread that wakes later return -1 without touching the
  // memory that is freed next.
  Terminate();
  std::lock_guard<std::mutex> lk(FLock);
  DoSetCapacity(0);
}

void TCircularBuffer::Reset() {
  std::lock_guard<std::mutex> lk(FLock);
  FHead = FTail = 0;
  FWriteCount = FReadCount = 0;
  FEndOfWriting = false;
  // Clearing FTerminated makes the ring usable again.
  FTerminated = false;
  // Only writers are woken: a writer waiting for room now finds the ring empty.
  FSpaceEvent.notify_all();
}

void TCircularBuffer::EndWriting() {
  std::lock_guard<std::mutex> lk(FLock);
  FEndOfWriting = true;
  FDataEvent.notify_all();
}

void TCircularBuffer::Terminate() {
  std::lock_guard<std::mutex> lk(FLock);
  FTerminated = true;
  FDataEvent.notify_all();
  FSpaceEvent.notify_all();
}

bool TCircularBuffer::IsEmpty() {
  std::lock_guard<std::mutex> lk(FLock);
  return FHead == FTail;
}

bool TCircularBuffer::IsFull() {
  std::lock_guard<std::mutex> lk(FLock);
  // Full means the slot after FTail is FHead; this is the same one-byte gap that DoSpaceSize
  // leaves.
  return FCapacity > 0 && (FTail + 1) % FCapacity == FHead;
}

intptr_t TCircularBuffer::DataSize() {
  std::lock_guard<std::mutex> lk(FLock);
  return DoDataSize();
}

intptr_t TCircularBuffer::SpaceSize() {
  std::lock_guard<std::mutex> lk(FLock);
  return DoSpaceSize();
}

int TCircularBuffer::Discard(int ACount) {
  std::lock_guard<std::mutex> lk(FLock);
  // Termination is checked before the count, so even Discard(0) returns -1 on a terminated ring.
  if (FTerminated) return -1;
  if (ACount <= 0) return 0;
  intptr_t n = std::min<intptr_t>(ACount, DoDataSize());
  // Only FHead moves. n is 0 on an empty ring, which also keeps the modulo away from capacity 0.
  if (n > 0) FHead = (FHead + n) % FCapacity;
  FSpaceEvent.notify_all();
  return int(n);
}

int TCircularBuffer::Read(void* ABuffer, int ACount) {
  // A count of 0 or less returns 0 before the terminated or ended state is checked.
  if (ACount <= 0) return 0;
  std::unique_lock<std::mutex> lk(FLock);
  for (;;) {
    // The order matters. Termination wins over data, and data still left after EndWriting is
    // returned; -1 for the end comes only once the ring is empty.
    if (FTerminated) return -1;
    if (DoDataSize() > 0) break;
    if (FEndOfWriting) return -1;
    if (!FWaitForData) return 0;
    // Counted for the destructor while waiting. The loop checks every condition again after each
    // wake, so spurious wakes are harmless.
    TWaiter w(FWaiters, FWaitersGone);
    FDataEvent.wait(lk);
  }
  intptr_t n = std::min<intptr_t>(ACount, DoDataSize());
  // Copies up to the physical end first, then the rest from offset 0.
  intptr_t first = std::min(n, FCapacity - FHead);
  auto* out = static_cast<uint8_t*>(ABuffer);
  std::memcpy(out, FMemory + FHead, size_t(first));
  std::memcpy(out + first, FMemory, size_t(n - first));
  FHead = (FHead + n) % FCapacity;
  FReadCount += n;
  FSpaceEvent.notify_all();
  return int(n);
}

int TCircularBuffer::Write(const void* ABuffer, int ACount) {
  if (ACount <= 0) return 0;
  std::unique_lock<std::mutex> lk(FLock);
  for (;;) {
    if (FTerminated) return -1;
    // Only room for the whole block counts; Write never copies part of one.
    if (DoSpaceSize() >= ACount) break;
    // Grows while auto-growth is on and below FAutoGrowMax. It also always grows when the block is
    // at least the whole capacity, because space is at most capacity - 1 and waiting could never
    // make room for it.
    if ((FAutoGrow && FCapacity < FAutoGrowMax) || ACount >= FCapacity) {
      Grow(ACount);
      // Only a failed allocation leaves it too small: nothing is written.
      if (DoSpaceSize() < ACount) return 0;
      break;
    }
    if (!FWaitForSpace) return 0;
    TWaiter w(FWaiters, FWaitersGone);
    FSpaceEvent.wait(lk);
  }
  // The same two-piece copy as in Read: up to the physical end, then from offset 0.
  intptr_t first = std::min<intptr_t>(ACount, FCapacity - FTail);
  auto* in = static_cast<const uint8_t*>(ABuffer);
  std::memcpy(FMemory + FTail, in, size_t(first));
  std::memcpy(FMemory, in + first, size_t(ACount - first));
  FTail = (FTail + ACount) % FCapacity;
  FWriteCount += ACount;
  FDataEvent.notify_all();
  return ACount;
}

intptr_t TCircularBuffer::Capacity() {
  std::lock_guard<std::mutex> lk(FLock);
  return FCapacity;
}

void TCircularBuffer::SetCapacity(intptr_t AValue) {
  std::lock_guard<std::mutex> lk(FLock);
  DoSetCapacity(AValue);
}

bool TCircularBuffer::AutoGrow() {
  std::lock_guard<std::mutex> lk(FLock);
  return FAutoGrow;
}

void TCircularBuffer::SetAutoGrow(bool AValue) {
  std::lock_guard<std::mutex> lk(FLock);
  FAutoGrow = AValue;
}

intptr_t TCircularBuffer::AutoGrowMax() {
  std::lock_guard<std::mutex> lk(FLock);
  return FAutoGrowMax;
}

void TCircularBuffer::SetAutoGrowMax(intptr_t AValue) {
  std::lock_guard<std::mutex> lk(FLock);
  FAutoGrowMax = AValue;
}

bool TCircularBuffer::WaitForData() {
  std::lock_guard<std::mutex> lk(FLock);
  return FWaitForData;
}

void TCircularBuffer::SetWaitForData(bool AValue) {
  std::lock_guard<std::mutex> lk(FLock);
  FWaitForData = AValue;
}

bool TCircularBuffer::WaitForSpace() {
  std::lock_guard<std::mutex> lk(FLock);
  return FWaitForSpace;
}

void TCircularBuffer::SetWaitForSpace(bool AValue) {
  std::lock_guard<std::mutex> lk(FLock);
  FWaitForSpace = AValue;
}

int64_t TCircularBuffer::ReadCount() {
  std::lock_guard<std::mutex> lk(FLock);
  return FReadCount;
}

int64_t TCircularBuffer::WriteCount() {
  std::lock_guard<std::mutex> lk(FLock);
  return FWriteCount;
}

bool TCircularBuffer::EndOfWriting() {
  std::lock_guard<std::mutex> lk(FLock);
  return FEndOfWriting;
}

bool TCircularBuffer::Terminated() {
  std::lock_guard<std::mutex> lk(FLock);
  return FTerminated;
}
