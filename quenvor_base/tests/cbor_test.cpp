/*
 * Pins the exact bytes the CBOR encoder produces, compared as lowercase hex with a space between
 * bytes. The two helpers each encode one number into a fresh string, so a table row shows a
 * complete item and nothing left over from an earlier one. The last test drives the encoder
 * through nested containers and checks heads whose item count is known only once the container
 * ends.
 */
#include "quenvor_base/cbor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace cbor = quenvor_base::cbor;

namespace {

std::string hex_of_int(std::int64_t n) {
  std::string out;
  cbor::append_int(out, n);
  return cbor::to_hex(out);
}
std::string hex_of_float(double v) {
  std::string out;
  cbor::append_float(out, v);
  return cbor::to_hex(out);
}

TEST(CborTest, IntegersTakeTheShortestHead) {
  struct Case {
    std::int64_t n;
    const char* hex;
  };
  // A negative n is stored as -1 - n, so -25 becomes 24 and is the first negative here to need an
  // extra byte (38 18). The minimum int64 becomes 2^63 - 1, which a plain negation could not reach
  // without overflow.
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {23, "17"},
      {24, "18 18"},
      {100, "18 64"},
      {1000, "19 03 e8"},
      {1000000, "1a 00 0f 42 40"},
      {1000000000000, "1b 00 00 00 e8 d4 a5 10 00"},
      {-1, "20"},
      {-10, "29"},
      {-25, "38 18"},
      {-100, "38 63"},
      {-1000, "39 03 e7"},
      {std::numeric_limits<std::int64_t>::min(), "3b 7f ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_of_int(c.n), c.hex) << c.n;
  std::string out;
  cbor::append_uint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cbor::to_hex(out), "1b ff ff ff ff ff ff ff ff");
}

TEST(CborTest, FloatsTakeTheShortestExactWidth) {
  struct Case {
    double v;
    const char* hex;
  };
  // A narrower width is allowed only when it gives the value back exactly: 65504 is the largest
  // finite half, 100000 needs a single, and 1.1 needs all 64 bits.
  const Case cases[] = {
      {0.0, "f9 00 00"},
      {-0.0, "f9 80 00"},
      {1.0, "f9 3c 00"},
      {1.5, "f9 3e 00"},
      {65504.0, "f9 7b ff"},
      {5.960464477539063e-8, "f9 00 01"},
      {0.00006103515625, "f9 04 00"},
      {-4.0, "f9 c4 00"},
      {5000.0, "f9 6c e2"},
      {100000.0, "fa 47 c3 50 00"},
      {1234.5, "fa 44 9a 50 00"},
      {3.4028234663852886e+38, "fa 7f 7f ff ff"},
      {1.1, "fb 3f f1 99 99 99 99 99 9a"},
      {1.0e+300, "fb 7e 37 e4 3c 88 00 75 9c"},
      {-4.1, "fb c0 10 66 66 66 66 66 66"},
      {std::numeric_limits<double>::infinity(), "f9 7c 00"},
      {-std::numeric_limits<double>::infinity(), "f9 fc 00"},
      {std::numeric_limits<double>::quiet_NaN(), "f9 7e 00"},
      {static_cast<double>(5000.3f), "fa 45 9c 42 66"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_of_float(c.v), c.hex) << c.v;
}

TEST(CborTest, EncoderCountsItemsIntoDefiniteHeads) {
  std::string out;
  cbor::Encoder e(out);
  e.begin_map();
  e.key("a");
  e.begin_array();
  // 25 items is just past the 23 that fit in the head byte, so the array head grows to two bytes,
  // 98 19.
  for (int k = 0; k < 25; ++k) e.uint(static_cast<std::uint64_t>(k % 2));
  e.end_array();
  e.key("b");
  e.begin_map();
  e.end_map();
  e.key("c");
  e.text("");
  e.end_map();
  std::string want = "a3 61 61 98 19";
  for (int k = 0; k < 25; ++k) want += k % 2 ? " 01" : " 00";
  want += " 61 62 a0 61 63 60";
  EXPECT_EQ(cbor::to_hex(out), want);

  std::string ind;
  cbor::Encoder f(ind);
  f.begin_map();
  f.key("x");
  f.null();
  // Marking comes after the first entry is written, yet the map still opens with bf and end_map
  // adds the closing ff.
  f.mark_indefinite();
  f.key("y");
  f.boolean(true);
  f.end_map();
  EXPECT_EQ(cbor::to_hex(ind), "bf 61 78 f6 61 79 f5 ff");
}

}  // namespace
