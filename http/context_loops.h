#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <memory>

#include "http/profile_core.h"

namespace zuno::http::detail {

class ProfileLoop;

// The io_context whose loop runs `executor`, or null when it is not an io_context's.
asio::io_context* io_context_of(const asio::any_io_executor& executor);

// The profile's loop on the io_context that runs `executor`, made on first use there and kept
// until that io_context shuts down.
std::shared_ptr<ProfileLoop> loop_on(const asio::any_io_executor& executor,
                                     const std::shared_ptr<ProfileCore>& core);

}  // namespace zuno::http::detail
