#pragma once

#include <string>
#include <vector>

#include "framework/Props.h"

namespace pugi {
class xml_node;
}

// Creates property objects and writes and reads their XML text form:
//   <property>[<dataType>code</dataType>]<key>url-encoded</key><value>url-encoded</value></property>
//   <properties name="...">properties... child lists...</properties>
// The form is written to no file and sent over no wire; lists use it for Load and CopyFrom.
class TVaskPropsFactory {
 public:
  TVaskPropsFactory() = delete;

  // The process-wide default that ppstDefault stands for.
  static constexpr TVaskPropSerType DefaultSerType = ppstXML;

  static PVaskPropsBase CreateBase(const std::string& aKey, const std::string& aValue);
  static PVaskPropsList CreateList(const std::string& aName);

  static std::string Serialize(IVaskPropsBase& aTarget, TVaskPropSerType aSerType);
  static std::string Serialize(IVaskPropsList& aTarget, TVaskPropSerType aSerType);
  // The list form from parts taken together, so that a list can write a consistent copy of itself.
  static std::string SerializeParts(const std::string& aName, const std::vector<PVaskPropsBase>& aProps,
                                    const std::vector<PVaskPropsList>& aChildren, TVaskPropSerType aSerType);

  // Text that does not begin with "<", or has no root element, gives an empty result. A malformed document
  // or "%" escape raises std::invalid_argument. An element without a key, or with an empty one, gives an
  // empty result.
  static PVaskPropsBase DeserializePropBase(const std::string& aInput);
  static PVaskPropsBase DeserializePropBase(const pugi::xml_node& aInput);
  // aSections, when not empty, names the top-level child lists to read; deeper levels are read whole.
  static PVaskPropsList DeserializePropList(const std::string& aInput, const std::vector<std::string>& aSections);
  static PVaskPropsList DeserializePropList(const pugi::xml_node& aInput, const std::vector<std::string>& aSections);
};
