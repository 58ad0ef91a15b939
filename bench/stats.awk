# Statistics over a benchmark's samples, for the summaries of the run
# scripts (bench_summary in bench/common.sh puts this before their program):
#   take(KEY, V)      keeps one sample of KEY
#   runs(KEY)         how many samples KEY has
#   best(KEY)         the lowest (a time), highest(KEY) the highest
#   median(KEY)       the middle sample (the mean of the two middle ones
#                     when there are an even number)
#   stat(KEY, MODE)   best(KEY) for MODE "best", median(KEY) for "median"
function take(key, v) { n_[key]++; v_[key, n_[key]] = v + 0 }
function runs(key) { return n_[key] + 0 }
function best(key,   i, b) {
  b = v_[key, 1]
  for (i = 2; i <= n_[key]; i++) if (v_[key, i] < b) b = v_[key, i]
  return b
}
function highest(key,   i, b) {
  b = v_[key, 1]
  for (i = 2; i <= n_[key]; i++) if (v_[key, i] > b) b = v_[key, i]
  return b
}
function median(key,   i, j, m, a, t) {
  m = n_[key]
  if (m == 0) return 0
  for (i = 1; i <= m; i++) {
    t = v_[key, i]
    for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]
    a[j + 1] = t
  }
  return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
}
function stat(key, mode) { return mode == "median" ? median(key) : best(key) }
