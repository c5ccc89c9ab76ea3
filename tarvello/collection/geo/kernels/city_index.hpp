// Name tables over the gazetteer's cities: the most populous city of every
// name and alternate name, worldwide and within each country.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace geo::kern {

// The cities in gazetteer order.  Names are lower-cased already; views point
// into buffers the caller keeps alive while the index is used.
struct CityRecords {
  std::vector<std::string_view> name;
  std::vector<double> population;
  std::vector<std::string_view> country;  // country code as stored
  std::vector<int64_t> alt_start;         // size() + 1 offsets into alt
  std::vector<std::string_view> alt;      // alternate names, lower-cased
  size_t size() const { return name.size(); }
};

// Views of `cities` are kept: the records' buffers must outlive the index.
class CityIndex {
 public:
  explicit CityIndex(const CityRecords& cities);
  // City (position in the records) of that lower-cased name or alternate
  // name, or -1.  On equal population the city seen first is kept.
  int32_t by_name(std::string_view name) const { return find(by_name_, name); }
  int32_t by_alt(std::string_view name) const { return find(by_alt_, name); }
  // The same, among the cities of one country code.
  int32_t by_name_in(std::string_view country, std::string_view name) const {
    return find(by_name_in_, InCountry{country, name});
  }
  int32_t by_alt_in(std::string_view country, std::string_view name) const {
    return find(by_alt_in_, InCountry{country, name});
  }

 private:
  struct InCountry {
    std::string_view country, name;
    bool operator==(const InCountry&) const = default;
  };
  struct InCountryHash {
    size_t operator()(const InCountry& k) const {
      std::hash<std::string_view> h;
      return h(k.name) * 1000003u ^ h(k.country);
    }
  };
  template <class Table, class Key>
  static int32_t find(const Table& t, const Key& key) {
    auto it = t.find(key);
    return it == t.end() ? -1 : it->second;
  }
  std::unordered_map<std::string_view, int32_t> by_name_, by_alt_;
  std::unordered_map<InCountry, int32_t, InCountryHash> by_name_in_, by_alt_in_;
};

}  // namespace geo::kern
