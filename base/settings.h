#pragma once

#include <string>
#include <string_view>

namespace zuno {

// The messaging service's origin: "https://" and its host, no trailing slash. Compiled in; the
// console host may replace it once, before any command runs.
const std::string& service_origin();
void set_service_origin(std::string origin);

// The service origin followed by "/communication".
std::string service_referer();

// Extra PEM certificates trusted beside the built-in roots. Only the console host sets this
// (for tests); the app never reads a certificate file.
const std::string& extra_ca_file();
void set_extra_ca_file(std::string path);

}  // namespace zuno
