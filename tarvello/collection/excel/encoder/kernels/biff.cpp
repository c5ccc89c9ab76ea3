/*
 * Tallies the sheets, shared strings and formatting runs of an .xls file by walking its bytes.
 * count_xls opens the file and lets CompoundDoc::open build the sector table, which the directory
 * lookup and the stream reads depend on, so it has to succeed first. The workbook stream is then
 * copied into one string; Records steps through it and hands out views, so that string must
 * outlive them and stay unchanged. count_sst takes the same Records cursor and moves it past the
 * continuation records it uses, after which the main loop goes on from there.
 */
#include "kernels/biff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace encoder::kern {

namespace {

constexpr uint16_t kBoundSheet = 0x0085, kSst = 0x00FC, kContinue = 0x003C, kEof = 0x000A;

// Little-endian: bytes 85 00 give 0x0085. The casts matter because plain char may be signed, and a
// byte above 0x7F would otherwise set the high bits.
uint16_t u16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
// Assembled unsigned, then turned signed, so a value such as 0xFFFFFFFE comes out as -2. The chain
// walks rely on this: a negative sector number ends them.
int32_t i32(const char* p) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(p[k]);
  return static_cast<int32_t>(v);
}

// Owns the descriptor and closes it on each return path of count_xls. A copy would close it twice,
// so pass it by reference.
struct File {
  int fd = -1;
  int64_t size = 0;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  // All or nothing: a range reaching past the size taken at opening fails before any byte is read,
  // so a cut-off last sector is not delivered in part.
  bool read(int64_t offset, size_t n, char* out) const {
    if (offset < 0 || offset + static_cast<int64_t>(n) > size) return false;
    size_t done = 0;
    while (done < n) {
      // pread may return fewer bytes than asked, hence the loop. Zero here means the file has
      // become shorter since its size was taken.
      const ssize_t got = ::pread(fd, out + done, n - done, offset + static_cast<int64_t>(done));
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
};

// The compound document: its sector allocation table and the sectors of a
// chain, as xlrd's reader reads them.
struct CompoundDoc {
  explicit CompoundDoc(const File& f) : file(f) {}
  const File& file;
  int64_t sec = 512, short_sec = 64, sectors = 0;
  int32_t dir_first = -1, min_std = 4096, ssat_first = -1;
  std::vector<int32_t> sat;

  // Sector 0 starts right after the 512-byte header, whatever the sector size: with 4096-byte
  // sectors, sector 2 is at 512 + 8192 = 8704.
  int64_t offset(int32_t s) const { return 512 + int64_t{s} * sec; }

  // The sectors of the chain from `start` through `table` (at most `limit`).
  static std::vector<int32_t> chain(const std::vector<int32_t>& table, int32_t start, int64_t limit) {
    std::vector<int32_t> out;
    for (int32_t s = start; s >= 0 && static_cast<size_t>(s) < table.size(); s = table[static_cast<size_t>(s)]) {
      // A damaged table can link a chain back to itself; the limit is what ends such a walk.
      if (static_cast<int64_t>(out.size()) >= limit) break;
      out.push_back(s);
    }
    return out;
  }

  // Fills the geometry and `sat`; the other methods give meaningful results only after this has
  // returned true. Sectors of the table that cannot be read are skipped, not treated as failure.
  bool open() {
    char h[512];
    if (!file.read(0, sizeof h, h)) return false;
    static constexpr unsigned char kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (std::memcmp(h, kSig, 8) != 0) return false;
    int ssz = u16(h + 30), sssz = u16(h + 32);
    // Sizes are stored as powers of two: 9 gives 512 bytes and 6 gives 64. Replacing large
    // exponents keeps the shifts below in range and the buffer at 1 MiB or less.
    if (ssz > 20) ssz = 9;
    if (sssz > ssz) sssz = 6;
    sec = int64_t{1} << ssz;
    short_sec = int64_t{1} << sssz;
    if (sec < 128) return false;
    dir_first = i32(h + 48);
    min_std = i32(h + 56);
    ssat_first = i32(h + 60);
    const int32_t msatx_first = i32(h + 68);
    sectors = (file.size - 512 + sec - 1) / sec;
    std::vector<int32_t> msat;
    // The header lists the first 109 table sectors, from byte 76 up to its end at 512. Files
    // needing more chain further list sectors.
    for (int k = 0; k < 109; ++k) msat.push_back(i32(h + 76 + 4 * k));
    std::string buf(static_cast<size_t>(sec), '\0');
    const int64_t per = sec / 4;
    int32_t x = msatx_first;
    // In each list sector the last entry is the link to the next one: 512 bytes hold 127 sector
    // numbers and one link. Counting up to `sectors` stops a looping list.
    for (int64_t n = 0; x >= 0 && n < sectors; ++n) {
      if (!file.read(offset(x), buf.size(), buf.data())) break;
      for (int64_t k = 0; k + 1 < per; ++k) msat.push_back(i32(buf.data() + 4 * k));
      x = i32(buf.data() + 4 * (per - 1));
    }
    for (int32_t s : msat) {
      // Unused entries are negative and drop out here. The size test stops the table from growing
      // much past one entry per sector of the file, even if the list repeats sectors.
      if (s < 0 || s >= sectors || static_cast<int64_t>(sat.size()) > sectors) continue;
      if (!file.read(offset(s), buf.size(), buf.data())) continue;
      for (int64_t k = 0; k < per; ++k) sat.push_back(i32(buf.data() + 4 * k));
    }
    return true;
  }

  // The bytes of a chain of regular sectors, cut to `size`.
  std::string big_stream(int32_t start, int64_t size) const {
    std::string out;
    for (int32_t s : chain(sat, start, sectors)) {
      // Ends early once enough bytes are in, so a chain longer than the declared size costs no
      // extra reads. An unreadable sector ends the stream with what came before it.
      if (static_cast<int64_t>(out.size()) >= size) break;
      const size_t at = out.size();
      out.resize(at + static_cast<size_t>(sec));
      if (!file.read(offset(s), static_cast<size_t>(sec), out.data() + at)) {
        out.resize(at);
        break;
      }
    }
    if (static_cast<int64_t>(out.size()) > size) out.resize(static_cast<size_t>(size));
    return out;
  }

  struct Entry {
    std::u16string name;
    int etype = 0;
    int32_t left = -1, right = -1, child = -1, first = -1, size = 0;
  };

  std::vector<Entry> directory() const {
    std::vector<Entry> out;
    const std::string dir = big_stream(dir_first, sectors * sec);
    for (size_t at = 0; at + 128 <= dir.size(); at += 128) {
      const char* d = dir.data() + at;
      Entry e;
      const int n = std::min<int>(u16(d + 64), 64);
      // The length is in bytes and includes the two-byte terminator: 18 for "Workbook" stops after
      // k = 14, which leaves 8 characters.
      for (int k = 0; k + 1 < n - 1; k += 2) e.name.push_back(static_cast<char16_t>(u16(d + k)));
      e.etype = static_cast<unsigned char>(d[66]);
      e.left = i32(d + 68);
      e.right = i32(d + 72);
      e.child = i32(d + 76);
      e.first = i32(d + 116);
      e.size = i32(d + 120);
      out.push_back(std::move(e));
    }
    return out;
  }

  // The workbook stream: "Workbook", else "Book", among the root's
  // children (names compared without case).
  bool workbook_stream(std::string& out) const {
    const std::vector<Entry> dir = directory();
    if (dir.empty()) return false;
    // The children of a storage form a binary tree through left and right, starting at the root's
    // child. `seen` keeps damaged links from looping; `child` of the entries found is not
    // followed, so nested storages are left out.
    std::vector<int32_t> children, todo{dir[0].child};
    std::vector<char> seen(dir.size(), 0);
    while (!todo.empty()) {
      const int32_t k = todo.back();
      todo.pop_back();
      if (k < 0 || static_cast<size_t>(k) >= dir.size() || seen[static_cast<size_t>(k)]) continue;
      seen[static_cast<size_t>(k)] = 1;
      children.push_back(k);
      todo.push_back(dir[static_cast<size_t>(k)].left);
      todo.push_back(dir[static_cast<size_t>(k)].right);
    }
    auto lower = [](std::u16string s) {
      for (auto& c : s) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
      return s;
    };
    for (const char16_t* want : {u"workbook", u"book"}) {
      for (int32_t k : children) {
        const Entry& e = dir[static_cast<size_t>(k)];
        if (e.etype != 2 || lower(e.name) != want) continue;
        if (e.size < 0) return false;
        // Streams below this cutoff live in short sectors, which are cut out of the root entry's
        // own stream and linked by a separate table.
        if (e.size >= min_std) {
          out = big_stream(e.first, e.size);
          return true;
        }
        // A short stream: its short sectors within the root's stream.
        const std::string container = big_stream(dir[0].first, sectors * sec);
        const std::string ssat_bytes = big_stream(ssat_first, sectors * sec);
        std::vector<int32_t> ssat;
        for (size_t at = 0; at + 4 <= ssat_bytes.size(); at += 4) ssat.push_back(i32(ssat_bytes.data() + at));
        for (int32_t s : chain(ssat, e.first, static_cast<int64_t>(ssat.size()))) {
          const int64_t at = int64_t{s} * short_sec;
          if (at + short_sec > static_cast<int64_t>(container.size())) break;
          out.append(container, static_cast<size_t>(at), static_cast<size_t>(short_sec));
          if (static_cast<int64_t>(out.size()) >= e.size) break;
        }
        if (static_cast<int64_t>(out.size()) > e.size) out.resize(static_cast<size_t>(e.size));
        return true;
      }
    }
    return false;
  }
};

// The records of the stream, read in order.
struct Records {
  std::string_view s;
  size_t at = 0;
  bool next(uint16_t& code, std::string_view& data) {
    if (at + 4 > s.size()) return false;
    code = u16(s.data() + at);
    const size_t n = u16(s.data() + at + 2);
    at += 4;
    // A record declaring more bytes than remain is cut to what is there, so the cursor never
    // passes the end of the stream.
    data = s.substr(at, std::min(n, s.size() - at));
    at += data.size();
    return true;
  }
  bool next_is(uint16_t code) const { return at + 4 <= s.size() && u16(s.data() + at) == code; }
};

// Python's bytes indexing and slicing on one record.
struct Data {
  std::string_view d;
  int64_t len() const { return static_cast<int64_t>(d.size()); }
  // Positions can be negative here because count_sst adds a signed size to them. As in Python,
  // they then count from the end.
  int64_t clamp(int64_t i) const {
    if (i < 0) i += len();
    return std::clamp<int64_t>(i, 0, len());
  }
  // d[a:a+n] holds n bytes: its start, else -1.
  int64_t slice(int64_t a, int64_t n) const {
    const int64_t lo = clamp(a), hi = clamp(a + n);
    return hi - lo == n ? lo : -1;
  }
  // d[i], or -1 when it raises.
  int index(int64_t i) const {
    if (i < -len() || i >= len()) return -1;
    return static_cast<unsigned char>(d[static_cast<size_t>(i < 0 ? i + len() : i)]);
  }
};

// The strings and runs xlrd's unpacking of one shared string table builds
// before it ends or fails.
void count_sst(std::string_view first, Records& records, int64_t max, XlsCounts& c) {
  Data data{first};
  if (data.len() < 8) return;
  const int64_t nstrings = i32(first.data() + 4);
  int64_t pos = 8;
  // Moves on to the following record only if it is a continuation; otherwise the cursor and `data`
  // stay as they were.
  auto next = [&]() {
    uint16_t code = 0;
    std::string_view d;
    if (!records.next_is(kContinue) || !records.next(code, d)) return false;
    data = Data{d};
    return true;
  };
  // Each pass handles one string: length, option byte, optional counts, characters, runs, trailing
  // block. The test comes before a string is read, so the total may end above `max`, which is how
  // the caller sees the limit was passed.
  for (int64_t i = 0; i < nstrings && c.strings + c.runs <= max; ++i) {
    int64_t at = data.slice(pos, 2);
    if (at < 0) return;
    const int64_t nchars = u16(data.d.data() + at);
    pos += 2;
    int options = data.index(pos);
    if (options < 0) return;
    pos += 1;
    int64_t rtcount = 0, phosz = 0;
    if (options & 0x08) {
      if ((at = data.slice(pos, 2)) < 0) return;
      rtcount = u16(data.d.data() + at);
      pos += 2;
    }
    if (options & 0x04) {
      if ((at = data.slice(pos, 4)) < 0) return;
      phosz = i32(data.d.data() + at);
      pos += 4;
    }
    int64_t got = 0;
    for (;;) {
      const int64_t need = nchars - got;
      // Characters left in this record. With 10 wide characters and 7 bytes left, 3 are taken, and
      // the other 7 come from the next record.
      const int64_t avail = std::min((options & 0x01) ? (data.len() - pos) >> 1 : data.len() - pos, need);
      pos += (options & 0x01) ? 2 * avail : avail;
      got += avail;
      if (got == nchars) break;
      if (!next()) return;  // xlrd's IndexError
      // Characters that go on in a new record start with a fresh option byte, so the width can
      // change in the middle of a string.
      if ((options = data.index(0)) < 0) return;
      pos = 1;
    }
    for (int64_t r = 0; r < rtcount; ++r) {
      // Unlike characters, runs continue at byte 0 of the next record, with no option byte. A run
      // split across two records ends the count.
      if (pos == data.len()) {
        pos = 0;
        if (!next()) return;
      }
      if (data.slice(pos, 4) < 0) return;
      pos += 4;
      ++c.runs;
    }
    pos += phosz;
    // The trailing block may reach into the next record: position 90 plus 20 bytes in a 100-byte
    // record continues at 10 there.
    if (pos >= data.len()) {
      pos -= data.len();
      next();  // past the last record the data stays
    }
    ++c.strings;
  }
}

}  // namespace

XlsCounts count_xls(const std::string& path, int64_t max_strings, int64_t max_sheets) {
  XlsCounts c;
  File file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return c;
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return c;
  file.size = st.st_size;
  CompoundDoc doc(file);
  std::string stream;
  // A file that is no compound document, or has no workbook stream, returns with `workbook` still
  // false and zero counts.
  if (!doc.open() || !doc.workbook_stream(stream)) return c;
  c.workbook = true;
  Records records{stream};
  uint16_t code = 0;
  std::string_view data;
  records.next(code, data);  // the BOF record
  while (records.next(code, data) && code != kEof) {
    // Stops at one above the limit, so the caller can tell "passed" from "exactly reached".
    if (code == kBoundSheet && ++c.sheets > max_sheets) break;
    if (code == kSst) {
      count_sst(data, records, max_strings, c);
      if (c.strings + c.runs > max_strings) break;
    }
  }
  return c;
}

}  // namespace encoder::kern
