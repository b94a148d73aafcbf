#include "Classes.DeviceSlots.h"

#include "Classes.ReadingsWriter.h"

TVaskKestroSlot<TVaskKestroReadingsWriter> TVaskKestroDeviceSlots::ReadingsWriter;
