#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "CircularBuffer.h"

namespace {

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Fills the ring with n bytes of value v (no growth expected).
void Fill(TCircularBuffer& r, size_t n, uint8_t v = 7) {
  std::vector<uint8_t> b(n, v);
  ASSERT_EQ(r.Write(b.data(), int(n)), int(n));
}

struct TStreamCase {
  const char* name;
  intptr_t capacity;
  bool autoGrow;
  int maxChunk;
};

void PrintTo(const TStreamCase& c, std::ostream* os) { *os << c.name; }

class RingStream : public testing::TestWithParam<TStreamCase> {};

// One writer and one reader with random chunk sizes: the reader gets every
// byte once, in the order written, whether the ring grows or the writer waits.
TEST_P(RingStream, OrderKeptUnderConcurrency) {
  const TStreamCase& c = GetParam();
  TCircularBuffer ring(c.capacity);
  ring.SetAutoGrow(c.autoGrow);
  const auto data = Pattern(3 * 1024 * 1024, 11);
  std::thread writer([&] {
    std::mt19937 rng(5);
    size_t pos = 0;
    while (pos < data.size()) {
      size_t n = std::min<size_t>(1 + rng() % c.maxChunk, data.size() - pos);
      if (ring.Write(data.data() + pos, int(n)) != int(n)) break;
      pos += n;
    }
    ring.EndWriting();
  });
  std::vector<uint8_t> got;
  got.reserve(data.size());
  std::mt19937 rng(9);
  std::vector<uint8_t> buf(40000);
  for (;;) {
    int n = ring.Read(buf.data(), int(1 + rng() % buf.size()));
    if (n < 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  writer.join();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(ring.ReadCount(), int64_t(data.size()));
  EXPECT_EQ(ring.WriteCount(), int64_t(data.size()));
  if (!c.autoGrow) {
    EXPECT_EQ(ring.Capacity(), c.capacity);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RingStream,
                         testing::Values(TStreamCase{"Grows", 8192, true, 20000},
                                         TStreamCase{"WriterWaits", 16384, false, 9000},
                                         TStreamCase{"SmallChunks", 8192, false, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// Several writers and readers at once: every byte written is read exactly
// once (counted per byte value, since the interleaving is free).
TEST(Ring, ManyWritersAndReadersLoseNothing) {
  TCircularBuffer ring(8192);
  ring.SetAutoGrow(false);
  constexpr int Writers = 3, Readers = 3, PerWriter = 400000;
  std::array<std::atomic<int64_t>, 256> written{}, read{};
  std::atomic<int> writersLeft{Writers};
  std::vector<std::thread> threads;
  for (int w = 0; w < Writers; ++w)
    threads.emplace_back([&, w] {
      std::mt19937 rng(100 + w);
      int left = PerWriter;
      std::vector<uint8_t> chunk;
      while (left > 0) {
        int n = std::min<int>(left, 1 + rng() % 3000);
        chunk.resize(n);
        for (auto& b : chunk) b = uint8_t(rng());
        if (ring.Write(chunk.data(), n) != n) break;
        for (uint8_t b : chunk) ++written[b];
        left -= n;
      }
      if (--writersLeft == 0) ring.EndWriting();
    });
  for (int r = 0; r < Readers; ++r)
    threads.emplace_back([&, r] {
      std::mt19937 rng(200 + r);
      std::vector<uint8_t> buf(5000);
      for (;;) {
        int n = ring.Read(buf.data(), int(1 + rng() % buf.size()));
        if (n < 0) break;
        for (int i = 0; i < n; ++i) ++read[buf[i]];
      }
    });
  for (auto& t : threads) t.join();
  int64_t total = 0;
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(read[v].load(), written[v].load()) << "byte value " << v;
    total += read[v];
  }
  EXPECT_EQ(total, int64_t(Writers) * PerWriter);
  EXPECT_TRUE(ring.IsEmpty());
}

TEST(Ring, GrowthRule) {
  TCircularBuffer ring;
  EXPECT_EQ(ring.Capacity(), 1048576);
  Fill(ring, 1048575);
  EXPECT_TRUE(ring.IsFull());
  EXPECT_EQ(ring.SpaceSize(), 0);
  Fill(ring, 1);
  EXPECT_EQ(ring.Capacity(), 1310720);

  // 100 bytes more than free: one step of a quarter.
  TCircularBuffer ring2;
  Fill(ring2, 1048575 - 1000);
  Fill(ring2, 1100);
  EXPECT_EQ(ring2.Capacity(), 1310720);
  EXPECT_EQ(ring2.DataSize(), 1048675);

  // Capacities are multiples of 8192.
  TCircularBuffer ring3(1);
  EXPECT_EQ(ring3.Capacity(), 8192);
  ring3.SetCapacity(8193);
  EXPECT_EQ(ring3.Capacity(), 16384);
}

TEST(Ring, NoRoomWithoutGrowth) {
  TCircularBuffer ring(8192);
  ring.SetAutoGrow(false);
  ring.SetWaitForSpace(false);
  Fill(ring, 8000);
  std::vector<uint8_t> b(500, 1);
  EXPECT_EQ(ring.Write(b.data(), 500), 0);
  EXPECT_EQ(ring.DataSize(), 8000);
  EXPECT_EQ(ring.WriteCount(), 8000);

  // A write larger than the whole ring grows it whatever the settings say.
  std::vector<uint8_t> big(8192, 2);
  EXPECT_EQ(ring.Write(big.data(), 8192), 8192);
  EXPECT_GT(ring.Capacity(), 8192 + 8000);

  // At AutoGrowMax growth stops.
  TCircularBuffer capped(16384);
  capped.SetAutoGrowMax(16384);
  capped.SetWaitForSpace(false);
  Fill(capped, 16000);
  EXPECT_EQ(capped.Write(b.data(), 500), 0);
  EXPECT_EQ(capped.Capacity(), 16384);
}

TEST(Ring, WaitingWriterResumesAfterRead) {
  TCircularBuffer ring(8192);
  ring.SetAutoGrow(false);
  Fill(ring, 8000, 1);
  std::vector<uint8_t> b(3000, 2);
  std::atomic<int> result{-2};
  std::thread writer([&] { result = ring.Write(b.data(), 3000); });
  std::vector<uint8_t> out(5000);
  ASSERT_EQ(ring.Read(out.data(), 5000), 5000);
  writer.join();
  EXPECT_EQ(result.load(), 3000);
  ASSERT_EQ(ring.Read(out.data(), 5000), 5000);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(out[i], 1);
  for (int i = 3000; i < 5000; ++i) ASSERT_EQ(out[i], 2);
}

// The data wraps past the end when the ring grows: the order is kept for each
// way the wrapped part is moved.
TEST(Ring, GrowingWrappedDataKeepsOrder) {
  for (int wrapped : {0, 100, 3000, 7000}) {
    SCOPED_TRACE(wrapped);
    TCircularBuffer ring(8192);
    std::vector<uint8_t> skip(8191 - wrapped + 1);
    if (wrapped > 0) {
      Fill(ring, skip.size());
      ASSERT_EQ(ring.Read(skip.data(), int(skip.size())), int(skip.size()));
    } else {
      Fill(ring, 4000);
      ASSERT_EQ(ring.Read(skip.data(), 4000), 4000);
    }
    const auto data = Pattern(8191, wrapped);
    ASSERT_EQ(ring.Write(data.data(), 8191 - 10), 8191 - 10);  // wraps
    ASSERT_EQ(ring.Write(data.data() + 8181, 10), 10);         // fills
    const auto more = Pattern(4000, 77);
    ASSERT_EQ(ring.Write(more.data(), 4000), 4000);             // grows
    EXPECT_GT(ring.Capacity(), 8192);
    std::vector<uint8_t> got(20000);
    ASSERT_EQ(ring.Read(got.data(), 20000), 8191 + 4000);
    got.resize(8191 + 4000);
    std::vector<uint8_t> want(data);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_TRUE(got == want);
  }
}

TEST(Ring, ReadsAndDiscards) {
  TCircularBuffer ring(8192);
  ring.SetWaitForData(false);
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(ring.Read(buf.data(), 100), 0);  // empty, not waiting
  Fill(ring, 30);
  EXPECT_EQ(ring.Read(buf.data(), 100), 30);  // what it holds, no wait
  Fill(ring, 50);
  EXPECT_EQ(ring.Discard(80), 50);
  EXPECT_EQ(ring.ReadCount(), 30);  // discarded bytes are not counted
  EXPECT_TRUE(ring.IsEmpty());
  // Sizes that are not positive change nothing.
  Fill(ring, 10);
  EXPECT_EQ(ring.Read(buf.data(), -5), 0);
  EXPECT_EQ(ring.Write(buf.data(), -5), 0);
  EXPECT_EQ(ring.Discard(-5), 0);
  EXPECT_EQ(ring.DataSize(), 10);

  // After EndWriting the data is drained first, then reads give -1.
  ring.SetWaitForData(true);
  ring.EndWriting();
  EXPECT_EQ(ring.Read(buf.data(), 100), 10);
  EXPECT_EQ(ring.Read(buf.data(), 100), -1);
  ring.Reset();
  EXPECT_FALSE(ring.EndOfWriting());
  Fill(ring, 5);
  EXPECT_EQ(ring.Read(buf.data(), 100), 5);
}

TEST(Ring, TerminateReleasesWaiters) {
  TCircularBuffer ring(8192);
  ring.SetAutoGrow(false);
  TCircularBuffer full(8192);
  full.SetAutoGrow(false);
  Fill(full, 8191);
  std::atomic<int> readResult{-2}, writeResult{-2};
  std::thread reader([&] {
    uint8_t b[10];
    readResult = ring.Read(b, 10);
  });
  std::thread writer([&] {
    uint8_t b[10] = {};
    writeResult = full.Write(b, 10);
  });
  ring.Terminate();
  full.Terminate();
  reader.join();
  writer.join();
  EXPECT_EQ(readResult.load(), -1);
  EXPECT_EQ(writeResult.load(), -1);
  uint8_t b[4] = {};
  EXPECT_EQ(ring.Write(b, 4), -1);
  EXPECT_EQ(ring.Discard(4), -1);
}

// A ring without memory (after FreeBuffer and Reset) reports sizes of 0 and
// grows on the next write; shrinking never drops queued data.
TEST(Ring, EmptyBlockAndShrinking) {
  TCircularBuffer ring(8192);
  ring.FreeBuffer();
  EXPECT_EQ(ring.Capacity(), 0);
  ring.Reset();
  EXPECT_EQ(ring.DataSize(), 0);
  EXPECT_EQ(ring.SpaceSize(), 0);
  EXPECT_FALSE(ring.IsFull());
  const auto data = Pattern(20000, 3);
  ASSERT_EQ(ring.Write(data.data(), 20000), 20000);
  EXPECT_GE(ring.Capacity(), 20001);

  ring.SetCapacity(8192);  // too small for the data: shrinks only to fit
  EXPECT_EQ(ring.Capacity(), 24576);
  std::vector<uint8_t> got(20000);
  ASSERT_EQ(ring.Read(got.data(), 20000), 20000);
  EXPECT_TRUE(got == data);
}

} // namespace
