#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "GenICam.h"

namespace ArenaPlatform {

// The nodes a node map hands out, whichever platform stands behind it: one per
// feature, made on first request and kept for the map's life, as GenApi's are.
// An enumeration lists its entries through the function it was given.
class FeatureNodes {
 public:
  // Whether a feature of that name is an enumeration, none when there is no such feature.
  using Kind = std::function<std::optional<bool>(std::string const& name)>;
  using Entries = std::function<std::vector<std::string>(std::string const& name)>;

  FeatureNodes(Kind kind, Entries entries) : kind(std::move(kind)), entries(std::move(entries)) {}

  // Null when there is no such feature.
  GenApi::INode* Get(GenICam::gcstring const& requested) const {
    std::string const name(requested.c_str(), requested.size());
    std::optional<bool> const enumeration = kind(name);
    if (!enumeration) return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (*enumeration) {
      auto& node = enumerations[name];
      if (!node) node = std::make_unique<Enumeration>(name, entries);
      return node.get();
    }
    auto& node = plain[name];
    if (!node) node = std::make_unique<Plain>(name);
    return node.get();
  }

 private:
  class Plain final : public GenApi::INode {
   public:
    explicit Plain(std::string name) : name(std::move(name)) {}
    ~Plain() override = default;
    GenICam::gcstring GetName(bool /*FullQualified*/ = false) const override { return name.c_str(); }

   private:
    std::string const name;
  };

  class Enumeration final : public GenApi::IEnumeration {
   public:
    Enumeration(std::string name, Entries entries) : name(std::move(name)), entries(std::move(entries)) {}
    ~Enumeration() override = default;
    GenICam::gcstring GetName(bool /*FullQualified*/ = false) const override { return name.c_str(); }
    void GetSymbolics(GenApi::StringList_t& Symbolics) override {
      Symbolics.clear();
      for (auto const& entry : entries(name)) Symbolics.push_back(entry.c_str());
    }

   private:
    std::string const name;
    Entries const entries;
  };

  Kind const kind;
  Entries const entries;
  mutable std::mutex mutex;
  mutable std::map<std::string, std::unique_ptr<Plain>> plain;
  mutable std::map<std::string, std::unique_ptr<Enumeration>> enumerations;
};

}  // namespace ArenaPlatform
