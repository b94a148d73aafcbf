/*
 * Gives the static slot its storage; the header only declares it.
 */
#include "devices/Classes.DeviceSlots.h"

#include "devices/Classes.ReadingsWriter.h"

TVaskKestroSlot<TVaskKestroReadingsWriter> TVaskKestroDeviceSlots::ReadingsWriter;
