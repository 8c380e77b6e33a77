/*
 * Checks the JSON text of a response payload and the prefixes that tell network, reading and
 * upload failures apart.
 */
#include "commands/http_reply.h"

#include <gtest/gtest.h>

namespace zuno {
namespace {

TEST(ReplyTexts, PayloadIsCompactInFieldOrderAndFailuresCarryTheirPrefixes) {
  HttpResponsePayload payload{404, false, "не \"найдено\"\n"};
  EXPECT_EQ(to_json(payload).dump(), R"({"status":404,"ok":false,"body":"не \"найдено\"\n"})");

  // The strings in braces run from the outer cause to the inner one. one_line() ends with the
  // last, `refused`, and leaves out `Couldn't connect`.
  http::Error first{http::ErrorKind::connect, "https://s/a", {"Couldn't connect", "refused"}};
  http::Error second{http::ErrorKind::timeout, "https://s/a", {"Timeout was reached"}};
  EXPECT_EQ(network_error(first, second),
            "Ошибка сети: " + first.detailed() + " | direct: " + second.detailed());
  EXPECT_EQ(read_error(second), "Ошибка чтения ответа: " + second.one_line());
  EXPECT_EQ(upload_error(first), "Ошибка загрузки файла: " + first.one_line());
  EXPECT_EQ(upload_error(first),
            "Ошибка загрузки файла: error trying to connect for url (https://s/a): refused");
}

}  // namespace
}  // namespace zuno
