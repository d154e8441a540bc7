// LatencyHistogram: how long single operations took, in buckets of powers of
// two of nanoseconds, with the longest kept exactly. Cheap enough to add to
// on every lock+unlock pair of a contention run (an index from the bit
// width, one increment); the histograms of many workers merge by adding
// their counts.
//
// Bucket 0 holds 0 ns; bucket b (b >= 1) holds [2^(b-1), 2^b) ns; the last
// bucket also holds everything longer. A quantile is placed by linear
// interpolation inside its bucket, so it is exact to within that bucket's
// factor of two and never above the bucket's upper edge.
//
// Concurrency: none; one per worker thread, merged by the one that reads
// them.
#ifndef XANT_BENCH_LATENCYHISTOGRAM_H_
#define XANT_BENCH_LATENCYHISTOGRAM_H_

#include <cstdint>

namespace xant_bench {

class LatencyHistogram {
 public:
  // 2^46 ns is about 20 hours: nothing a benchmark meets lies beyond.
  static constexpr int kBuckets = 48;
  // The histogram as words for a channel: the counts, then the longest.
  static constexpr int kWords = kBuckets + 1;

  void Add(uint64_t nanos) {
    int bucket = nanos == 0 ? 0 : 64 - __builtin_clzll(nanos);
    ++fCounts[bucket < kBuckets ? bucket : kBuckets - 1];
    if (nanos > fMax) fMax = nanos;
  }
  void Merge(const LatencyHistogram& other);

  uint64_t Count() const;
  uint64_t Max() const { return fMax; }
  // The time that a fraction q (0 < q <= 1) of the operations did not
  // exceed; 0 when the histogram is empty.
  double Quantile(double q) const;

  uint64_t Word(int index) const { return index < kBuckets ? fCounts[index] : fMax; }
  void SetWord(int index, uint64_t value);

 private:
  uint64_t fCounts[kBuckets] = {};
  uint64_t fMax = 0;
};

}  // namespace xant_bench

#endif  // XANT_BENCH_LATENCYHISTOGRAM_H_
