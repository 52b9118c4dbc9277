#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelno::test {

// The GenICam description of aravis's GigE Vision camera emulator, read from the
// emulator at run time.
std::string EmulatorGenicam();

// The emulator's description with the features the camera driver uses and the
// emulator lacks, each on a plain register of the emulator's free memory (so they
// read back what was written). Features it has already stay as they are; the
// trigger sources gain the lines the driver expects. With twelveBitMosaics the
// pixel formats gain BayerRG12 and BayerRG12Packed, which the emulator streams at
// their sizes (its pattern is written for 8 and 16 bits only).
std::string WithDriverFeatures(std::string const& genicam, bool twelveBitMosaics = false);

struct EnumerationEntry {
  std::string name;
  int64_t value;
};
// The entries of an enumeration feature of a description, in document order.
std::vector<EnumerationEntry> EnumerationEntries(std::string const& genicam, std::string const& feature);

}  // namespace pelno::test
