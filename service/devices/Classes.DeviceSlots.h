#pragma once

#include "framework/Classes.ServiceRegistry.h"

class TVaskKestroReadingsWriter;

// The device layer's long-lived objects that its workers read; the object container (service/shell) fills
// them.
class TVaskKestroDeviceSlots {
 public:
  TVaskKestroDeviceSlots() = delete;

  // Stores the workers' readings; built before the controllers and freed after them, before the database.
  static TVaskKestroSlot<TVaskKestroReadingsWriter> ReadingsWriter;
};
