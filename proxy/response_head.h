#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuno {

// The answer when neither client profile got a response from the service.
inline constexpr std::string_view bad_gateway_response =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

// The service's headers passed on to the element, in this order and spelled so. Nothing else
// crosses: no content coding, framing, cookie or caching header.
inline constexpr std::array<std::string_view, 4> copied_header_names = {
    "content-type", "content-length", "content-range", "accept-ranges"};

// The registered reason phrase for `status`, or "OK" when the code has none.
std::string_view reason_phrase(unsigned status);

// The relayed response's head: status line, the cross-origin line when a page origin is allowed,
// "Connection: close", then each copied header whose first value is present and holds only tab
// and visible ASCII. `copied` lines up with copied_header_names.
std::string compose_response_head(
    unsigned status, std::optional<std::string_view> allowed_origin,
    const std::array<std::optional<std::string_view>, copied_header_names.size()>& copied);

}  // namespace zuno
