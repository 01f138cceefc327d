#include "settings_values.h"

#include <cstddef>

namespace {

template <size_t N>
struct Packed {
  BYTE bytes[4 * N];
};

// The registry stores these words little-endian, whatever the host's order;
// packed at compile time, so the table is plain constant data.
template <size_t N>
constexpr Packed<N> PackLittleEndian(const DWORD (&words)[N]) {
  Packed<N> out{};
  for (size_t i = 0; i < N; ++i)
    for (size_t b = 0; b < 4; ++b) out.bytes[4 * i + b] = static_cast<BYTE>(words[i] >> (8 * b));
  return out;
}

constexpr DWORD kZero[] = {0};
constexpr DWORD kOne[] = {1};

// ColorEx records: fifteen 32-bit integers. The sets differ in slots 9 to 11.
constexpr DWORD kColorExSetP[] = {100, 100, 100, 0, 0, 0, 50, 50, 50, 18, 0, 0, 0, 0, 0};
constexpr DWORD kColorExSetA[] = {100, 100, 100, 0, 0, 0, 50, 50, 50, 10, 10, 10, 0, 0, 0};

// HueSat records: nine single-precision numbers, kept as their bit patterns
// so that the stored bytes are exact.
constexpr DWORD kHueSatSetP[] = {0x3F922446, 0xBE03EA50, 0xBC537E28, 0xBD1CACE4, 0x3F868FAE,
                                 0xBC5523BA, 0xBD1CFEF8, 0xBE03C35C, 0x3F956064};
constexpr DWORD kHueSatSetA[] = {0x3F94284E, 0xBE12906C, 0xBC6B2088, 0xBD2E1720, 0x3F874A54,
                                 0xBC6CCD3C, 0xBD2E6A98, 0xBE1268CC, 0x3F97C06E};

constexpr Packed<1> kZeroBytes = PackLittleEndian(kZero);
constexpr Packed<1> kOneBytes = PackLittleEndian(kOne);
constexpr Packed<15> kColorExP = PackLittleEndian(kColorExSetP);
constexpr Packed<15> kColorExA = PackLittleEndian(kColorExSetA);
constexpr Packed<9> kHueSatP = PackLittleEndian(kHueSatSetP);
constexpr Packed<9> kHueSatA = PackLittleEndian(kHueSatSetA);

struct ValueSet {
  SettingsValue values[kSettingsValueCount];
};

// Both identifiers, 0x04070400 and 0x040F0400, get the same records.
constexpr ValueSet MakeSet(const Packed<15>& colorEx, const Packed<9>& hueSat) {
  return {{{"AppmodeSelectionDialogVisible", REG_DWORD, kZeroBytes.bytes, 4},
           {"ApplicationLaunchMode", REG_DWORD, kOneBytes.bytes, 4},
           {"EnableTooltips", REG_DWORD, kZeroBytes.bytes, 4},
           {"Display1_67568640ColorEx", REG_BINARY, colorEx.bytes, sizeof colorEx.bytes},
           {"MP_HueSat_4070400_size_24", REG_BINARY, hueSat.bytes, sizeof hueSat.bytes},
           {"Display1_68092928ColorEx", REG_BINARY, colorEx.bytes, sizeof colorEx.bytes},
           {"MP_HueSat_40F0400_size_24", REG_BINARY, hueSat.bytes, sizeof hueSat.bytes}}};
}

constexpr ValueSet kSetP = MakeSet(kColorExP, kHueSatP);
constexpr ValueSet kSetA = MakeSet(kColorExA, kHueSatA);
// The count is the table's: a row too many does not compile, and one too few
// would leave an empty last row.
static_assert(kSetP.values[kSettingsValueCount - 1].name != nullptr, "kSettingsValueCount is more than the rows");

}  // namespace

const SettingsValue* SettingsValues(bool setP) { return setP ? kSetP.values : kSetA.values; }
