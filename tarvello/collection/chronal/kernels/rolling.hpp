// Centred rolling statistics and running sums over factorized groups.
// Pure C++: no Python headers; callers hand in contiguous buffers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace chronal::kern {

enum class Agg : int { mean, std, min, max, sum };

// Centred window statistic of x[0..n) within each group.
//   codes: group code per row (0..ngroups-1), or nullptr for one group
//          spanning all rows; a negative code marks a row outside every
//          group, whose result is NaN.
//   window: number of rows, >= 0.  Row i of a group covers the group's rows
//          i - window/2 .. i + (window-1)/2 (the extra row of an even window
//          lies before i).  A window that reaches past the group's first or
//          last row, or holds a missing (non-finite) value, gives NaN; an
//          empty window (0) gives 0 for sum and NaN otherwise.
//   std: sample standard deviation (one degree of freedom removed).
//   Sums are compensated and deviations computed afresh where rounding
//   would outweigh them, so a value far larger than the others leaves no
//   trace in the windows after it.
//   threads: groups are computed on up to this many threads, each group
//          whole by one of them, so the result does not depend on it.
void grouped_centred_rolling(const double* x, const int64_t* codes, size_t n, int64_t ngroups, int64_t window, Agg agg,
                             unsigned threads, double* out);

// Running sum within each group in row order; NaN rows stay NaN and are
// skipped by the sum (compensated summation, exact to the last bits also
// after a value far larger than the others has come and gone).  Negative
// codes give NaN; codes nullptr sums all rows as one group.
//   threads: with many groups and rows, the groups are summed on up to this
//          many threads, each group whole by one of them and in row order,
//          so the result does not depend on it.
void grouped_cumsum(const double* x, const int64_t* codes, size_t n, int64_t ngroups, unsigned threads, double* out);

// Integer running sum within each group (two's-complement wrap on
// overflow, as numpy does).  Rows with negative codes get 0 and must be
// masked by the caller.  Threads as above.
void grouped_cumsum(const int64_t* x, const int64_t* codes, size_t n, int64_t ngroups, unsigned threads, int64_t* out);

// Group codes of integer keys whose values span a small range: codes[i] =
// values[i] - min, ngroups = max - min + 1 (some groups may be empty).
// False, with nothing written, when the span exceeds max(4n, 65536).
bool dense_codes(const int64_t* values, size_t n, int64_t* codes, int64_t& ngroups);

}  // namespace chronal::kern
