// The interpreter's text form of numbers and date-times, written into one
// buffer: no Python headers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sheetkit::kern {

// A naive date-time; nanosecond is 0 for the interpreter's own date-times.
struct Stamp {
  int32_t year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t microsecond = 0, nanosecond = 0;
};

// str() of an integer: its decimal digits.
void append_integer(int64_t value, std::string& out);
// str() of a float that is not NaN: the shortest text that reads back as the
// same value, in fixed notation from 1e-4 up to 1e16 (with ".0" when whole),
// in exponent notation ("1e-05", "1.5e+16") beyond.
void append_real(double value, std::string& out);
// str() of a naive date-time: 'YYYY-MM-DD HH:MM:SS', then '.ffffff' when
// there are microseconds, or nine digits when there are nanoseconds.
void append_stamp(const Stamp& stamp, std::string& out);

// Texts of a column's numbers and date-times, appended one after the other
// to `text`; ends[k] is where the k-th text ends.
struct Texts {
  std::string text;
  std::vector<size_t> ends;
};
void integer_texts(const std::vector<int64_t>& values, Texts& out);
void real_texts(const std::vector<double>& values, Texts& out);
void stamp_texts(const std::vector<Stamp>& values, Texts& out);

}  // namespace sheetkit::kern
