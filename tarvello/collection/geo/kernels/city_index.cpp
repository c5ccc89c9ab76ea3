#include "kernels/city_index.hpp"

namespace geo::kern {

namespace {

// Keeps `city` under `key` when the key is new or the city is strictly more
// populous than the one stored.
template <class Table, class Key>
void offer(Table& table, const Key& key, int32_t city, const std::vector<double>& population) {
  auto [it, fresh] = table.try_emplace(key, city);
  if (!fresh && population[city] > population[it->second]) it->second = city;
}

}  // namespace

CityIndex::CityIndex(const CityRecords& cities) {
  const size_t n = cities.size();
  by_name_.reserve(n);
  by_name_in_.reserve(n);
  by_alt_.reserve(cities.alt.size());
  by_alt_in_.reserve(cities.alt.size());
  for (size_t k = 0; k < n; ++k) {
    const auto city = static_cast<int32_t>(k);
    offer(by_name_, cities.name[k], city, cities.population);
    offer(by_name_in_, InCountry{cities.country[k], cities.name[k]}, city, cities.population);
    for (int64_t a = cities.alt_start[k]; a < cities.alt_start[k + 1]; ++a) {
      offer(by_alt_, cities.alt[a], city, cities.population);
      offer(by_alt_in_, InCountry{cities.country[k], cities.alt[a]}, city, cities.population);
    }
  }
}

}  // namespace geo::kern
