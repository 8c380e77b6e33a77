/*
 * Runs tables of JSON texts through the argument decoders for HTTP requests and file uploads, and
 * compares the outcome with success or an exact error text. Each text goes through json::validate
 * first, because the decoders take its result and not raw text; a text that fails there stops the
 * test, since the tables are about decoding and not about syntax. Two further tests check the
 * decoded values themselves: strings after unescaping, and a byte array that covers 0 to 255.
 */
#include "bridge/http_args.h"

#include <gtest/gtest.h>

#include "commands/json_scan.h"

namespace zuno {
namespace {

// One row, shared by the tables of both record decoders. Rows have no names, so a failed check
// prints `json` to tell them apart.
struct DecodeCase {
  const char* json;
  const char* error;  // nullptr: decodes
};

// Arguments may come as an object or as an array in field order. The object may leave out token
// and body and may hold unknown keys such as `headers`; the array needs all four elements, with
// null for an absent one. When several fields are missing, the first in order is reported, so {}
// names `method` and not `url`.
TEST(DecodeHttpRequestArgs, ObjectAndArrayFormsWithReasonsInDeclarationOrder) {
  const DecodeCase cases[] = {
      {R"({"method":"get","url":"https://a/b"})", nullptr},
      {R"({"method":"get","url":"u","token":null,"body":null,"headers":{"X":"y"}})", nullptr},
      {R"(["POST","u","t","{}"])", nullptr},
      {R"(["POST","u",null,null])", nullptr},
      {R"({"url":"u"})", "missing field `method`"},
      {R"({})", "missing field `method`"},
      {R"({"method":"GET"})", "missing field `url`"},
      {R"({"method":5,"url":"u"})",
       "invalid type: integer `5`, expected a string in field `method`"},
      {R"({"method":"GET","url":"u","token":1})",
       "invalid type: integer `1`, expected a string or null in field `token`"},
      {R"({"method":"GET","url":"u","body":{}})",
       "invalid type: map, expected a string or null in field `body`"},
      {R"(["GET","u","t"])", "invalid length 3, expected struct HttpRequestArgs with 4 elements"},
      {R"(["GET","u","t",null,1])", "invalid length 5, expected fewer elements in array"},
      {R"("GET")", "invalid type: string \"GET\", expected struct HttpRequestArgs"},
      {R"(null)", "invalid type: null, expected struct HttpRequestArgs"},
  };
  for (const DecodeCase& c : cases) {
    auto valid = json::validate(c.json);
    ASSERT_TRUE(valid.ok()) << c.json;
    auto args = decode_http_request_args(*valid);
    if (c.error) {
      ASSERT_FALSE(args.ok()) << c.json;
      EXPECT_EQ(args.error(), c.error);
    } else {
      // The streamed args.error() is evaluated only if the assertion fails, so it is not read from
      // a successful result.
      EXPECT_TRUE(args.ok()) << c.json << ": " << args.error();
    }
  }
}

TEST(DecodeHttpRequestArgs, KeepsFieldValues) {
  auto args = decode_http_request_args(
      json::validate(R"(["pAtch","https://x/y?q=1"," t ","caf\u00e9"])").value());
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->method, "pAtch");
  EXPECT_EQ(args->url, "https://x/y?q=1");
  EXPECT_EQ(args->token, std::optional<std::string>(" t "));
  EXPECT_EQ(args->body, std::optional<std::string>("caf\xC3\xA9"));

  auto empty =
      decode_http_request_args(json::validate(R"({"method":"GET","url":"u","body":""})").value());
  ASSERT_TRUE(empty.ok());
  // An empty string counts as a present value, unlike a field that was left out.
  EXPECT_EQ(empty->body, std::optional<std::string>(""));
  EXPECT_FALSE(empty->token.has_value());
}

// A byte must be written as an integer from 0 to 255. 1e2 equals 100 but fails, because its
// notation makes it a floating point number, while -0 is accepted. The twenty nines exceed 64 bits
// and are still reported digit for digit.
TEST(DecodeUploadFileArgs, FormsFieldsAndByteElements) {
  const DecodeCase cases[] = {
      {R"({"url":"u","filename":"f","mime_type":"m","bytes":[]})", nullptr},
      {R"(["u",null,"f","m",[0,255,-0]])", nullptr},
      {R"({"token":"t","filename":"f","mime_type":"m","bytes":[]})", "missing field `url`"},
      {R"({"url":"u","bytes":[]})", "missing field `filename`"},
      {R"({"url":"u","filename":"f","bytes":[]})", "missing field `mime_type`"},
      {R"({"url":"u","filename":"f","mime_type":"m"})", "missing field `bytes`"},
      {R"({"url":"u","filename":"f","mime_type":"m","bytes":[1,256]})",
       "invalid value: integer `256`, expected u8 at index 1 in field `bytes`"},
      {R"({"url":"u","filename":"f","mime_type":"m","bytes":[-1]})",
       "invalid value: integer `-1`, expected u8 at index 0 in field `bytes`"},
      {R"({"url":"u","filename":"f","mime_type":"m","bytes":[0, 1.5]})",
       "invalid type: floating point `1.5`, expected u8 at index 1 in field `bytes`"},
      {R"({"url":"u","filename":"f","mime_type":"m","bytes":[1e2]})",
       "invalid type: floating point `1e2`, expected u8 at index 0 in field `bytes`"},
      {R"({"url":"u","filename":"f","mime_type":"m","bytes":[1,"2"]})",
       "invalid type: string \"2\", expected u8 at index 1 in field `bytes`"},
      {R"({"url":"u","filename":"f","mime_type":"m","bytes":[99999999999999999999]})",
       "invalid value: integer `99999999999999999999`, expected u8 at index 0 in field `bytes`"},
      {R"({"url":"u","filename":"f","mime_type":"m","bytes":"AAEC"})",
       "invalid type: string \"AAEC\", expected a sequence in field `bytes`"},
      {R"(["u","f","m",[]])", "invalid length 4, expected struct UploadFileArgs with 5 elements"},
  };
  for (const DecodeCase& c : cases) {
    auto valid = json::validate(c.json);
    ASSERT_TRUE(valid.ok()) << c.json;
    auto args = decode_upload_file_args(*valid);
    if (c.error) {
      ASSERT_FALSE(args.ok()) << c.json;
      EXPECT_EQ(args.error(), c.error);
    } else {
      EXPECT_TRUE(args.ok()) << c.json << ": " << args.error();
    }
  }
}

TEST(DecodeByteArray, DecodesEveryByteValueWithAnyWhiteSpace) {
  std::string text = "[ ";
  for (int i = 0; i < 256; ++i) text += std::to_string(i) + (i % 3 ? " ,\n" : ",");
  // 255 is divisible by 3, so the text ends in a bare comma here. Cutting at the last comma
  // removes the separator that JSON does not allow before the closing bracket.
  text.resize(text.find_last_of(','));
  text += "\t]";
  auto valid = json::validate(text);
  ASSERT_TRUE(valid.ok());
  auto bytes = decode_byte_array(*valid);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  ASSERT_EQ(bytes->size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ((*bytes)[i], i);
  // Capacity equal to size means that no spare memory is kept behind the bytes.
  EXPECT_EQ(bytes->capacity(), 256u);
}

}  // namespace
}  // namespace zuno
