// LatencyHistogram: how long single operations took, on a logarithmic scale
// of nanoseconds (each power of two cut into four equal steps), with the
// longest kept exactly. Cheap enough to add to on every lock+unlock pair of
// a contention run (an index from the bit width and the two bits below the
// leading one, one increment); the histograms of many workers merge by
// adding their counts.
//
// Buckets 0 to 3 hold 0, 1, 2 and 3 ns. Above, bucket 4 (k - 1) + s, for
// k >= 2 and s in 0..3, holds [(4 + s) 2^(k-2), (5 + s) 2^(k-2)) ns: each
// bucket is a quarter of its power of two wide, so a time is known to
// within 25 %. The last bucket also holds everything longer. A quantile is
// placed by linear interpolation inside its bucket.
//
// Concurrency: none; one per worker thread, merged by the one that reads
// them.
#ifndef XANT_BENCH_LATENCYHISTOGRAM_H_
#define XANT_BENCH_LATENCYHISTOGRAM_H_

#include <cstdint>

namespace xant_bench {

class LatencyHistogram {
 public:
  // Up to 2^46 ns, about 20 hours: nothing a benchmark meets lies beyond.
  static constexpr int kBuckets = 4 * 45 + 4;
  // The histogram as words for a channel: the counts, then the longest.
  static constexpr int kWords = kBuckets + 1;

  void Add(uint64_t nanos) {
    int bucket = BucketOf(nanos);
    ++fCounts[bucket < kBuckets ? bucket : kBuckets - 1];
    if (nanos > fMax) fMax = nanos;
  }
  static int BucketOf(uint64_t nanos) {
    if (nanos < 4) return static_cast<int>(nanos);
    int k = 63 - __builtin_clzll(nanos);  // the leading bit, >= 2
    return 4 * (k - 1) + static_cast<int>((nanos >> (k - 2)) & 3);
  }
  // The first time that falls in bucket b (and for b + 1, the end of b).
  static double LowEdge(int bucket);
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
