// A small reader of the FlatBuffers wire format written by hand, independent
// of the generated schema code: tests check the written bytes field id by
// field id with it, so a schema whose field order drifted fails even when
// the generated writer and reader agree with each other.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumeq {
namespace buffer_test {

class FbTable {
 public:
  FbTable(const std::vector<uint8_t>* bytes, uint32_t position) : bytes_(bytes), position_(position) {}

  // The root table of a buffer: the first word is its offset.
  static FbTable root(const std::vector<uint8_t>& bytes) { return FbTable(&bytes, read<uint32_t>(bytes, 0)); }

  // A field is present when its vtable slot (byte 4 + 2 * id) exists and is
  // not zero.
  bool has(int id) const { return field_position(id) != 0; }

  template <typename T>
  T scalar(int id) const {
    return read<T>(*bytes_, checked_field(id));
  }

  std::string string(int id) const {
    const uint32_t at = indirect(checked_field(id));
    const uint32_t length = read<uint32_t>(*bytes_, at);
    check(at + 4 + length, at + 4);
    return std::string(reinterpret_cast<const char*>(bytes_->data() + at + 4), length);
  }

  FbTable table(int id) const { return FbTable(bytes_, indirect(checked_field(id))); }

  std::vector<FbTable> tables(int id) const {
    std::vector<FbTable> result;
    for (uint32_t element : elements(id, 4)) {
      result.emplace_back(bytes_, indirect(element));
    }
    return result;
  }

  std::vector<std::string> strings(int id) const {
    std::vector<std::string> result;
    for (uint32_t element : elements(id, 4)) {
      const uint32_t at = indirect(element);
      const uint32_t length = read<uint32_t>(*bytes_, at);
      check(at + 4 + length, at + 4);
      result.emplace_back(reinterpret_cast<const char*>(bytes_->data() + at + 4), length);
    }
    return result;
  }

  template <typename T>
  std::vector<T> scalars(int id) const {
    std::vector<T> result;
    for (uint32_t element : elements(id, sizeof(T))) {
      result.push_back(read<T>(*bytes_, element));
    }
    return result;
  }

  // Number of field slots in the vtable.
  int slot_count() const { return (read<uint16_t>(*bytes_, vtable()) - 4) / 2; }

 private:
  template <typename T>
  static T read(const std::vector<uint8_t>& bytes, uint64_t at) {
    if (at + sizeof(T) > bytes.size()) {
      throw std::out_of_range("read past the end of the buffer");
    }
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof(T));  // the host is little-endian
    return value;
  }

  void check(uint64_t end, uint64_t begin) const {
    if (end > bytes_->size() || begin > end) {
      throw std::out_of_range("read past the end of the buffer");
    }
  }

  uint32_t vtable() const { return position_ - read<int32_t>(*bytes_, position_); }

  uint32_t field_position(int id) const {
    const uint32_t table = vtable();
    const uint16_t vtable_size = read<uint16_t>(*bytes_, table);
    const uint32_t slot = 4 + 2 * static_cast<uint32_t>(id);
    if (slot + 2 > vtable_size) {
      return 0;
    }
    const uint16_t offset = read<uint16_t>(*bytes_, table + slot);
    return offset ? position_ + offset : 0;
  }

  uint32_t checked_field(int id) const {
    const uint32_t at = field_position(id);
    if (!at) {
      throw std::out_of_range("field " + std::to_string(id) + " is absent");
    }
    return at;
  }

  uint32_t indirect(uint32_t at) const { return at + read<uint32_t>(*bytes_, at); }

  // Positions of the elements of the vector field `id`.
  std::vector<uint32_t> elements(int id, uint32_t element_size) const {
    const uint32_t at = indirect(checked_field(id));
    const uint32_t count = read<uint32_t>(*bytes_, at);
    check(at + 4 + static_cast<uint64_t>(count) * element_size, at + 4);
    std::vector<uint32_t> result;
    for (uint32_t i = 0; i < count; ++i) {
      result.push_back(at + 4 + i * element_size);
    }
    return result;
  }

  const std::vector<uint8_t>* bytes_;
  uint32_t position_;
};

// Field ids of the model buffer format.
namespace fields {
enum ModelField { kLayers = 0, kLearning = 1, kVersion = 2 };
enum LayerField { kReserved = 0, kName = 1, kVariables = 2, kParams = 3, kInbounds = 4 };
enum TensorField { kTensorName = 0, kShape = 1, kData = 2, kType = 3, kLayout = 4 };
enum ParamsField { kParamsReserved = 0, kTypedParamsType = 1, kTypedParams = 2, kDict = 3 };
enum DictField { kEntries = 0 };
enum EntryField { kKey = 0, kValue = 1 };
}  // namespace fields

}  // namespace buffer_test
}  // namespace lumeq
