#pragma once

#include <cstdint>
#include <string>

#include "framework/Models.Base.h"

// One request of the front end to write the stored readings of some items for a period into a CSV file (a
// row of t_file_exports). "start_dt" and "end_dt" are held in UTC and served in the viewer's time zone.
//
// Status: 1 running, 2 done, 3 failed, 4 no data; empty or not a number reads as -1.
class TVaskKestroFileExport : public TVaskKestroModel {
 public:
  static const TVaskKestroModelLayout Layout;
  using TVaskKestroModel::Serialize;
  using TVaskKestroModel::TVaskKestroModel;

  // The base JSON with "start_dt" and "end_dt" moved by aTimeOffset minutes; the model is not changed.
  std::string Serialize(int aTimeOffset) const override;

  std::string ItemID() const { return GetPropValue("item_id"); }
  std::string ItemDesc() const { return GetPropValue("item_desc"); }
  void SetItemDesc(const std::string& aValue) { SetPropValue("item_desc", aValue); }
  std::string StartDT() const { return GetPropValue("start_dt"); }
  std::string EndDT() const { return GetPropValue("end_dt"); }
  std::string DisplayName() const { return GetPropValue("display_name"); }
  std::string FileName() const { return GetPropValue("filename"); }
  void SetFileName(const std::string& aValue) { SetPropValue("filename", aValue); }
  std::int8_t GetStatus() const { return StatusOf(GetPropValue("status")); }
  // A status text as a status: -1 when empty or not a number.
  static std::int8_t StatusOf(const std::string& aText);
  void SetStatus(std::int8_t aStatus) { SetPropValue("status", std::to_string(aStatus)); }
};
