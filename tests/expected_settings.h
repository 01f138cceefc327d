// What the settings job must store, written out by hand from the value
// table, independently of the code under test.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

inline const char kColorExSetP[] =
    "64000000640000006400000000000000000000000000000032000000320000003200000012000000000000000000000000000000"
    "0000000000000000";
inline const char kColorExSetA[] =
    "6400000064000000640000000000000000000000000000003200000032000000320000000A0000000A0000000A00000000000000"
    "0000000000000000";
inline const char kHueSatSetP[] = "4624923F50EA03BE287E53BCE4AC1CBDAE8F863FBA2355BCF8FE1CBD5CC303BE6460953F";
inline const char kHueSatSetA[] = "4E28943F6C9012BE88206BBC20172EBD544A873F3CCD6CBC986A2EBDCC6812BE6EC0973F";

// The names of the seven values, in the order they are written.
inline const char* const kSevenValueNames[7] = {
    "AppmodeSelectionDialogVisible", "ApplicationLaunchMode",    "EnableTooltips",           "Display1_67568640ColorEx",
    "MP_HueSat_4070400_size_24",     "Display1_68092928ColorEx", "MP_HueSat_40F0400_size_24"};

struct ExpectedValue {
  const char* name;
  DWORD type;
  std::string hex;
};

// The seven values in the order they are written, for set P or set A.
inline std::vector<ExpectedValue> SevenValues(bool setP) {
  std::string colorEx = setP ? kColorExSetP : kColorExSetA;
  std::string hueSat = setP ? kHueSatSetP : kHueSatSetA;
  return {
      {kSevenValueNames[0], REG_DWORD, "00000000"},  {kSevenValueNames[1], REG_DWORD, "01000000"},
      {kSevenValueNames[2], REG_DWORD, "00000000"},  {kSevenValueNames[3], REG_BINARY, colorEx},
      {kSevenValueNames[4], REG_BINARY, hueSat},     {kSevenValueNames[5], REG_BINARY, colorEx},
      {kSevenValueNames[6], REG_BINARY, hueSat},
  };
}
