#include "base/settings.h"

#include <atomic>

#include "base/build_settings.h"

namespace zuno {
namespace {

// Set at most once by a host before its first command; read freely afterwards. Replaced values
// are leaked on purpose: readers may still hold a reference.
std::atomic<const std::string*> origin_cell{nullptr};
std::atomic<const std::string*> ca_file_cell{nullptr};

}  // namespace

const std::string& service_origin() {
  static const std::string* const compiled = new std::string(ZUNO_SERVICE_ORIGIN);
  if (const std::string* value = origin_cell.load(std::memory_order_acquire)) return *value;
  return *compiled;
}

void set_service_origin(std::string origin) {
  origin_cell.store(new std::string(std::move(origin)), std::memory_order_release);
}

std::string service_referer() {
  return service_origin() + "/communication";
}

const std::string& extra_ca_file() {
  static const std::string* const none = new std::string;
  if (const std::string* value = ca_file_cell.load(std::memory_order_acquire)) return *value;
  return *none;
}

void set_extra_ca_file(std::string path) {
  ca_file_cell.store(new std::string(std::move(path)), std::memory_order_release);
}

}  // namespace zuno
