/*
 * Moves a response body between libcurl's write callback and the coroutine reading it. The state
 * is the variant `t.body`: it starts as a ChunkReader, and read_to_end or send_body_to replaces it
 * with another reader. take_body feeds whichever alternative is set, and hand_over_end completes
 * its waiter. A reader that arrives late finds its answer in `held`, `collected` or `body_ended`
 * instead of waiting.
 */
#include "http/body_reader.h"

#include "http/transfer.h"

namespace zuno::http::detail {
namespace {

template <class Out>
Out read_another_way(const Transfer& t) {
  return Out::failure(Error{ErrorKind::body, t.request.url, {"the body is read another way"}});
}

// How a sink's body ended, once it has: a failure of the server's is how far the body got, one
// of the reader's or the caller's is a failure.
SinkResult sink_outcome(const Transfer& t, std::uint64_t sent) {
  if (!t.failure) return BodySent{.bytes = sent};
  if (t.broke_off) return BodySent{.bytes = sent, .end = BodySent::End::server_broke_off};
  return SinkResult::failure(*t.failure);
}

}  // namespace

std::size_t take_body(Transfer& t, const char* data, std::size_t length) {
  if (std::holds_alternative<SinkReader>(t.body)) return take_into_socket(t, data, length);
  if (auto* collect = std::get_if<CollectReader>(&t.body)) {
    collect->collected.append(data, length);
    return length;
  }
  auto& chunks = std::get<ChunkReader>(t.body);
  if (chunks.waiter) {
    // Emptying `waiter` first means a further chunk arriving before the reader asks again is held
    // instead of completing the same wait twice.
    std::exchange(chunks.waiter, {})
        .complete(std::optional<std::string>(std::in_place, data, length));
    return length;
  }
  if (!chunks.held) {
    chunks.held.emplace(data, length);
    return length;
  }
  // With nobody asking, chunk A lands in `held` and chunk B pauses here; libcurl keeps B and
  // delivers it again on resumption.
  t.paused = true;
  return CURL_WRITEFUNC_PAUSE;
}

void hand_over_end(Transfer& t) {
  const std::optional<Error>& failure = t.failure;
  if (auto* chunks = std::get_if<ChunkReader>(&t.body)) {
    // Without a waiter nothing is lost: the next ask sees `body_ended` and answers from
    // `t.failure`.
    if (chunks->waiter) {
      std::exchange(chunks->waiter, {})
          .complete(failure ? ChunkResult::failure(*failure) : ChunkResult(std::nullopt));
    }
  } else if (auto* collect = std::get_if<CollectReader>(&t.body)) {
    if (collect->waiter) {
      std::exchange(collect->waiter, {})
          .complete(failure ? RestResult::failure(*failure)
                            : RestResult(std::move(collect->collected)));
    }
  } else if (auto* sink = std::get_if<SinkReader>(&t.body)) {
    // Bytes held back for the socket go out first; the end follows them. A body the server broke
    // off ends at once: what was held back counts as never sent.
    if (sink->done && (failure || sink->backlog.empty())) {
      // The waits on the socket are cancelled before the caller can resume, since it may close the
      // socket once it has the outcome.
      release_socket(*sink);
      std::exchange(sink->done, {}).complete(sink_outcome(t, sink->sent_total));
    }
  }
}

asio::awaitable<ChunkResult> next_chunk(std::shared_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  auto* chunks = std::get_if<ChunkReader>(&t.body);
  if (!chunks) co_return read_another_way<ChunkResult>(t);
  // Checked before `body_ended`, so a last chunk still reaches the reader ahead of the end or the
  // failure.
  if (chunks->held) {
    // The transfer stays paused, if it is, until the next chunk is asked for.
    ChunkResult result(std::move(chunks->held));
    // Moving from an optional leaves it engaged, so without the reset an empty string would pass
    // for a held chunk.
    chunks->held.reset();
    co_return result;
  }
  if (t.body_ended)
    co_return t.failure ? ChunkResult::failure(*t.failure) : ChunkResult(std::nullopt);
  co_return co_await wait_for<ChunkResult>([&](Completion<ChunkResult> waiter) {
    drop_on_cancel(waiter, transfer);
    chunks->waiter = std::move(waiter);
    // Comes after the waiter is stored, because libcurl may deliver a kept chunk from inside this
    // call.
    t.loop->resume(t);
  });
}

asio::awaitable<RestResult> read_to_end(std::shared_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  if (auto* chunks = std::get_if<ChunkReader>(&t.body)) {
    CollectReader collect;
    // The held chunk precedes whatever libcurl delivers next, so it has to open the collected
    // text.
    if (chunks->held) collect.collected = std::move(*chunks->held);
    t.body = std::move(collect);
  }
  auto* collect = std::get_if<CollectReader>(&t.body);
  if (!collect) co_return read_another_way<RestResult>(t);
  if (t.body_ended) {
    co_return t.failure ? RestResult::failure(*t.failure)
                        : RestResult(std::move(collect->collected));
  }
  co_return co_await wait_for<RestResult>([&](Completion<RestResult> waiter) {
    drop_on_cancel(waiter, transfer);
    collect->waiter = std::move(waiter);
    t.loop->resume(t);
  });
}

asio::awaitable<SinkResult> send_body_to(std::shared_ptr<Transfer> transfer,
                                         asio::ip::tcp::socket& reader, SinkOptions options) {
  Transfer& t = *transfer;
  auto* chunks = std::get_if<ChunkReader>(&t.body);
  if (!chunks) co_return read_another_way<SinkResult>(t);
  // A chunk still held after the end goes through the sink instead, so that it is sent first.
  if (t.body_ended && !chunks->held) co_return sink_outcome(t, 0);
  co_return co_await wait_for<SinkResult>([&](Completion<SinkResult> waiter) {
    drop_on_cancel(waiter, transfer);
    SinkReader sink;
    sink.socket = &reader;
    sink.options = options;
    if (chunks->held) sink.backlog = std::move(*chunks->held);
    sink.done = std::move(waiter);
    // Destroys the ChunkReader that `chunks` points to, so its held bytes are moved out
    // beforehand.
    t.body = std::move(sink);
    attach_sink(t);
  });
}

}  // namespace zuno::http::detail
