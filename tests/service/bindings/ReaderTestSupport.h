#pragma once

#include "TestSupport.h"
#include "bindings/XmlBinding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Every leaf of a fixture document holds its own path below "Monitor" ("S/S3/item2/unit", "hwerr"), so that a
// read of the wrong element shows.
inline std::string LeafPath(const std::string& path, const std::string& leaf) {
  return path.empty() ? leaf : path + "/" + leaf;
}
#define EXPECT_LEAF(reader, leaf, path) EXPECT_EQ((reader).leaf(), LeafPath(path, #leaf))

inline IXMLDocumentPtr LoadFixture(const std::string& model) {
  return LoadXMLData(testsupport::ReadFile(std::string(KORVANE_MODEL_SAMPLES) + "/" + model + ".template.xml"));
}

// Runs `action` and gives the message of what it raised, or "" when it raised nothing.
inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// The device information that every nested model reports; Extended adds the system contact, name and location.
template <bool Extended, class T>
void ExpectDeviceInfo(T& info) {
  EXPECT_LEAF(info, DeviceName, "DeviceInfo");
  EXPECT_LEAF(info, HostName, "DeviceInfo");
  EXPECT_LEAF(info, ID, "DeviceInfo");
  EXPECT_LEAF(info, FwVer, "DeviceInfo");
  EXPECT_LEAF(info, MnfInfo, "DeviceInfo");
  if constexpr (Extended) {
    EXPECT_LEAF(info, SysContact, "DeviceInfo");
    EXPECT_LEAF(info, SysName, "DeviceInfo");
    EXPECT_LEAF(info, SysLocation, "DeviceInfo");
  }
}

// The numbers (counted from 1) of the interfaces among Members that the node answers.
template <class... Members>
std::vector<int> AnsweredBy(TXMLNode& node) {
  std::vector<int> answered;
  int number = 0;
  ((++number, Supports<Members>(node) ? answered.push_back(number) : void()), ...);
  return answered;
}

// The numbered getters of a container reach its children, in the order of its child list.
inline void ExpectGettersInOrder(TXMLNode& container, const std::vector<TXMLNode*>& reached) {
  TXMLNodeList& nodes = container.ChildNodes();
  ASSERT_EQ(nodes.Count(), static_cast<int>(reached.size()));
  for (int i = 0; i < nodes.Count(); ++i) EXPECT_EQ(reached[static_cast<std::size_t>(i)], &nodes.Get(i)) << i;
}

// Reads every child of the container through the operations that its family shares, with the child's path.
template <class Family, class Read>
void ForEachMember(TXMLNode& container, const std::string& path, Read read) {
  TXMLNodeList& nodes = container.ChildNodes();
  for (int i = 0; i < nodes.Count(); ++i) {
    Family* member = Supports<Family>(nodes.Get(i));
    ASSERT_NE(member, nullptr) << nodes.Get(i).NodeName();
    read(*member, path + "/" + nodes.Get(i).NodeName());
  }
}

// Walks the container's children by position, as the extractor does: the child at position i is named
// prefix + (i + 1) and answers the member interface of its own number and no other.
template <class... Members>
void ExpectMembersAnswerOnlyTheirOwn(TXMLNode& container, const std::string& prefix) {
  TXMLNodeList& nodes = container.ChildNodes();
  ASSERT_EQ(nodes.Count(), static_cast<int>(sizeof...(Members)));
  for (int i = 0; i < nodes.Count(); ++i) {
    TXMLNode& node = nodes.Get(i);
    EXPECT_EQ(node.NodeName(), prefix + std::to_string(i + 1));
    EXPECT_EQ(AnsweredBy<Members...>(node), std::vector<int>{i + 1}) << node.NodeName();
  }
}
