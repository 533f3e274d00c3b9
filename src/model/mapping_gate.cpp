#include "model/mapping_gate.h"

#include <stdexcept>

namespace lumeq {
namespace {

void just_wait(const std::function<void()>& wait) { wait(); }

std::atomic<MappingWait> mapping_wait{&just_wait};

}  // namespace

void set_mapping_wait(MappingWait wait) { mapping_wait.store(wait ? wait : &just_wait); }

void MappingGate::acquire() {
  if (!mutex_.try_lock()) {
    mapping_wait.load()([this] { mutex_.lock(); });
  }
}

void MappingGate::set_mapping(bool mapping) {
  mapper_.store(mapping ? std::this_thread::get_id() : std::thread::id(), std::memory_order_relaxed);
  refused_ = false;
}

void MappingGate::refuse(const std::string& text) {
  refused_ = true;
  throw std::runtime_error(text);
}

void MappingGate::refuse_change(const char* operation) {
  if (mapping_here()) {
    refuse(std::string("Cannot ") + operation +
           " a model while it is being mapped: mapping hooks must not change the model.");
  }
}

void MappingGate::refuse_read(const char* what, const char* why) {
  if (mapping_here()) {
    refuse(std::string("Cannot read ") + what + " of a model while it is being mapped: " + why);
  }
}

void MappingGate::enter() {
  acquire();
  try {
    refuse_change("set a variable of");
  } catch (...) {
    mutex_.unlock();
    throw;
  }
}

}  // namespace lumeq
