// CBOR (RFC 8949) writer in preferred serialization: the compact binary form of the
// dashboard's hydration data.
//
// Every integer, length and count takes its shortest head; a float takes the shortest of
// half, single and double precision that holds it bit for bit (NaN as the half-precision
// quiet NaN f9 7e 00); maps and arrays get definite lengths, counted while they are written,
// unless a map is marked indefinite (bf ... ff). No tags are written. Bytes are kept in a
// std::string used as a byte buffer.
//
// The free functions are pure. An Encoder is a single-threaded object bound to its buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenvor_base::cbor {

enum class Major : std::uint8_t { UInt = 0, NegInt = 1, Bytes = 2, Text = 3, Array = 4, Map = 5, Tag = 6, Simple = 7 };

// Appends the head of `major` with argument `arg` in its shortest form.
void append_head(std::string& out, Major major, std::uint64_t arg);
// Appends a signed integer: major type 0 when n >= 0, else major type 1 with -1-n.
void append_int(std::string& out, std::int64_t n);
void append_uint(std::string& out, std::uint64_t n);
void append_text(std::string& out, std::string_view s);
void append_bool(std::string& out, bool b);
void append_null(std::string& out);
// Appends the shortest of f9/fa/fb that holds `v` exactly.
void append_float(std::string& out, double v);

// Lower-case hexadecimal of bytes, separated by single spaces ("a1 62 4f 6b"); for messages
// and tests.
std::string to_hex(std::string_view bytes);

// Streaming writer whose arrays and maps get definite lengths from the items written into
// them: the head is inserted at the container's start when it is closed.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  std::string& out() { return out_; }

  void null() {
    item();
    append_null(out_);
  }
  void boolean(bool b) {
    item();
    append_bool(out_, b);
  }
  void uint(std::uint64_t v) {
    item();
    append_uint(out_, v);
  }
  void integer(std::int64_t v) {
    item();
    append_int(out_, v);
  }
  void float64(double v) {
    item();
    append_float(out_, v);
  }
  void text(std::string_view s) {
    item();
    append_text(out_, s);
  }
  void begin_array() { open(false); }
  void end_array() { close(); }
  void begin_map() { open(true); }
  // A map key; the value follows as the next item.
  void key(std::string_view k) { text(k); }
  void end_map() { close(); }
  // Writes the innermost open map as indefinite-length (bf ... ff) when it is closed.
  void mark_indefinite();

 private:
  struct Frame {
    std::size_t start;
    std::uint64_t items;
    bool map;
    bool indefinite;
  };
  void item() {
    if (!frames_.empty()) ++frames_.back().items;
  }
  void open(bool map);
  void close();

  std::string& out_;
  std::vector<Frame> frames_;
};

}  // namespace quenvor_base::cbor
