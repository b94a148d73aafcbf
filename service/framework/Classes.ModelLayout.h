#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// What a model's field may or must be. A field without a flag is a plain stored, writable property.
enum class TVaskKestroFieldFlag : std::uint8_t {
  None = 0,
  Key = 1,       // the primary key (a model has exactly one)
  Required = 2,  // a creation request must contain it
  ReadOnly = 4,  // requests never write it to the table
  // Read from a column that the loading query brings in from other tables, not one of the model's table; never
  // written, so read-only too.
  Joined = 8,
};

constexpr TVaskKestroFieldFlag operator|(TVaskKestroFieldFlag a, TVaskKestroFieldFlag b) {
  return static_cast<TVaskKestroFieldFlag>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

// One field of a model: its property name (the key in the model's list and the member of its JSON form), the
// column that holds it ("" for a property the model computes, which no row fills and no request stores) and its
// flags. Models, the reading record and the directory read it; nothing keeps a second list of names beside it.
struct TVaskKestroModelField {
  std::string_view name;
  std::string_view column;
  TVaskKestroFieldFlag flags = TVaskKestroFieldFlag::None;

  constexpr bool Is(TVaskKestroFieldFlag aFlag) const {
    return (static_cast<std::uint8_t>(flags) & static_cast<std::uint8_t>(aFlag)) != 0;
  }
  constexpr bool ReadOnly() const { return Is(TVaskKestroFieldFlag::ReadOnly) || Is(TVaskKestroFieldFlag::Joined); }
};

// A model's name, its table and its fields in model order: the one description from which the model takes its
// name and its property list and the directory its unit. Each concrete model declares one as its static Layout.
struct TVaskKestroModelLayout {
  std::string_view ModelName;
  std::string_view TableName;
  std::span<const TVaskKestroModelField> Fields;
};
