// A thread-safe ring of bytes between one writer and one reader, with
// optional waiting on both sides and optional growth. A transcoding job
// passes the sound of its audio preview through one to the wave player.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TCircularBuffer {
public:
  TCircularBuffer();  // 1 MiB
  explicit TCircularBuffer(intptr_t ACapacity);
  // Terminates the ring and waits until no thread waits in Read or Write.
  ~TCircularBuffer();
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;

  // Capacity change, then Reset.
  void InitBuffer(intptr_t ACapacity);
  // Terminate, then capacity 0.
  void FreeBuffer();
  // Empty and running again (also after EndWriting or Terminate).
  void Reset();
  // The writer has finished: reads drain what is left, then return -1.
  void EndWriting();
  // Every read, write and discard returns -1; waiting threads leave.
  void Terminate();

  bool IsEmpty();
  bool IsFull();
  intptr_t DataSize();
  intptr_t SpaceSize();

  // Bytes dropped, or -1 when terminated.
  int Discard(int ACount);
  // Bytes read (at most ACount, never waiting for more once some data is
  // there); 0 without data and without WaitForData; -1 when terminated or
  // drained after EndWriting.
  int Read(void* ABuffer, int ACount);
  // Never partial: ACount, 0 (no room and no waiting) or -1 (terminated).
  int Write(const void* ABuffer, int ACount);

  intptr_t Capacity();
  // Rounded up to a multiple of 8192. Shrinking keeps the data: the ring
  // never becomes smaller than its data needs.
  void SetCapacity(intptr_t AValue);
  bool AutoGrow();
  void SetAutoGrow(bool AValue);
  intptr_t AutoGrowMax();
  void SetAutoGrowMax(intptr_t AValue);
  bool WaitForData();
  void SetWaitForData(bool AValue);
  bool WaitForSpace();
  void SetWaitForSpace(bool AValue);
  int64_t ReadCount();
  int64_t WriteCount();
  bool EndOfWriting();
  bool Terminated();

  static constexpr intptr_t DefaultCapacity = 1048576;
  static constexpr intptr_t DefaultAutoGrowMax = 16777216;
  static constexpr intptr_t Granularity = 8192;

private:
  // Callers hold FLock.
  intptr_t DoDataSize() const;
  intptr_t DoSpaceSize() const;
  void DoSetCapacity(intptr_t AValue);
  void Grow(intptr_t ACount);

  uint8_t* FMemory = nullptr;
  intptr_t FCapacity = 0;
  intptr_t FHead = 0;
  intptr_t FTail = 0;
  int64_t FWriteCount = 0;
  int64_t FReadCount = 0;
  std::mutex FLock;
  // Data arrived, writing ended or the ring was terminated.
  std::condition_variable FDataEvent;
  // Space was freed, the ring was reset or terminated.
  std::condition_variable FSpaceEvent;
  // Threads inside a wait; the destructor waits for them to leave.
  int FWaiters = 0;
  std::condition_variable FWaitersGone;
  bool FAutoGrow = true;
  intptr_t FAutoGrowMax = DefaultAutoGrowMax;
  bool FWaitForData = true;
  bool FWaitForSpace = true;
  bool FEndOfWriting = false;
  bool FTerminated = false;
};
