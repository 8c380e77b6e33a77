/*
 * Lists the app's page origins and checks a string against them.
 */
#include "proxy/app_origin.h"

#include <algorithm>

#include "app/build_settings.h"

namespace zuno {

std::vector<std::string> app_page_origins() {
  return {
      "http://" ZUNO_DEV_SERVER_HOST ":1420",
      "zuno://localhost",
  };
}

bool is_app_page_origin(std::string_view origin) {
  // Built on the first call and never freed, so it outlives static destruction.
  static const std::vector<std::string>* const origins =
      new std::vector<std::string>(app_page_origins());
  return std::find(origins->begin(), origins->end(), origin) != origins->end();
}

}  // namespace zuno
