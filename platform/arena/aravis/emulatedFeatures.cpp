/*
 * Stores named features in a map and applies GenICam-like rules to them: reads must match the type
 * and readability, and writes must match the type, writability and, for enumerations, the entry
 * list. FindIn does the lookup for every member except Find, which returns null instead of
 * throwing.
 */
#include "emulatedFeatures.h"

#include <algorithm>

#include "errors.h"

namespace ArenaAravis {

namespace {

char const* TypeName(FeatureType type) {
  switch (type) {
    case FeatureType::Boolean: return "a boolean";
    case FeatureType::Integer: return "an integer";
    case FeatureType::Float: return "a float";
    default: return "an enumeration or string";
  }
}

FeatureType TypeOf(FeatureValue const& value) {
  // Indexes follow the order of FeatureValue's alternatives (bool, int64_t, double, std::string);
  // reordering the variant changes this mapping.
  switch (value.index()) {
    case 0: return FeatureType::Boolean;
    case 1: return FeatureType::Integer;
    case 2: return FeatureType::Float;
    default: return FeatureType::Text;
  }
}

// The feature of that name, const or not as the map is.
template <typename Map>
auto& FindIn(Map& features, std::string const& name) {
  auto const found = features.find(name);
  // An unknown name throws InvalidArgument before any other check.
  if (found == features.end()) ThrowInvalidArgument("Node '" + name + "' does not exist");
  return found->second;
}

}  // namespace

EmulatedFeatures::EmulatedFeatures(std::map<std::string, Feature> features) : features(std::move(features)) {}

FeatureValue EmulatedFeatures::Read(std::string const& name, FeatureType type) const {
  Feature const& feature = FindIn(features, name);
  // The checks run in this order, so an unreadable feature reports Access even when the type is
  // also wrong.
  if (!feature.readable) ThrowAccess("Node '" + name + "' is not readable");
  if (feature.type != type) ThrowLogicalError("Node '" + name + "' is not " + TypeName(type));
  return feature.value;
}

void EmulatedFeatures::Write(std::string const& name, FeatureValue const& value) {
  Feature& feature = FindIn(features, name);
  if (!feature.writable) ThrowAccess("Node '" + name + "' is not writable");
  if (feature.type != TypeOf(value)) ThrowLogicalError("Node '" + name + "' is not " + TypeName(TypeOf(value)));
  if (!feature.entries.empty()) {
    auto const& entry = std::get<std::string>(value);
    // Only enumerations have entries: with entries A and B, writing C throws and the old value
    // stays.
    if (std::find(feature.entries.begin(), feature.entries.end(), entry) == feature.entries.end()) {
      ThrowInvalidArgument("'" + entry + "' is not an entry of '" + name + "'");
    }
  }
  feature.value = value;
}

EmulatedFeatures::Feature const* EmulatedFeatures::Find(std::string const& name) const {
  auto const found = features.find(name);
  return found == features.end() ? nullptr : &found->second;
}

// Skips the readable, writable, type and entry checks, so the backend can update read-only
// statistics.
void EmulatedFeatures::Set(std::string const& name, FeatureValue const& value) { FindIn(features, name).value = value; }

void EmulatedFeatures::Execute(std::string const& name) const {
  // Looked up only so that an unknown name throws InvalidArgument rather than LogicalError.
  FindIn(features, name);
  ThrowLogicalError("Node '" + name + "' is not a command");
}

}  // namespace ArenaAravis
