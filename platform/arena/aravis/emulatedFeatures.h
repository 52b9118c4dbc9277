#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace ArenaAravis {

// A feature value as the node-map helpers pass it: a boolean, an integer, a float,
// or the text of an enumeration entry or string.
using FeatureValue = std::variant<bool, int64_t, double, std::string>;
enum class FeatureType { Boolean, Integer, Float, Text };

// Features that aravis has no node for (the stream and transport-layer settings a
// GenTL producer would offer), kept by the backend itself and checked the way a
// GenICam node map checks them. Not thread-safe: the owner locks.
class EmulatedFeatures {
 public:
  struct Feature {
    FeatureType type;
    FeatureValue value;
    bool readable = true;
    bool writable = true;
    std::vector<std::string> entries;  // an enumeration's; empty for every other type
  };

  explicit EmulatedFeatures(std::map<std::string, Feature> features);

  // Throw InvalidArgument (no such node), Access (not readable or writable),
  // LogicalError (another type) or InvalidArgument (not an entry).
  FeatureValue Read(std::string const& name, FeatureType type) const;
  void Write(std::string const& name, FeatureValue const& value);
  // None of these features is a command.
  void Execute(std::string const& name) const;
  // Null when there is no such feature.
  Feature const* Find(std::string const& name) const;
  // A new value of the producer's own (a statistic), read-only or not.
  void Set(std::string const& name, FeatureValue const& value);

  template <typename T>
  T Get(std::string const& name) const {
    return std::get<T>(Read(name, TypeOfValue<T>()));
  }

 private:
  template <typename T>
  static constexpr FeatureType TypeOfValue() {
    if constexpr (std::is_same_v<T, bool>) return FeatureType::Boolean;
    if constexpr (std::is_same_v<T, int64_t>) return FeatureType::Integer;
    if constexpr (std::is_same_v<T, double>) return FeatureType::Float;
    return FeatureType::Text;
  }

  std::map<std::string, Feature> features;
};

}  // namespace ArenaAravis
