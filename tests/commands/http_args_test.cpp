/*
 * Checks, in one table, how two record decoders turn JSON arguments into structs or into an exact
 * error text. Small adapters give both decoders the same signature, so that a row can name the
 * decoder it is meant for. The test validates each text, calls the row's decoder and compares the
 * reason, where no reason means that the text decoded. A separate test looks at the field values
 * of a decoded HTTP request.
 */
#include "commands/http_args.h"

#include <gtest/gtest.h>

#include "base/json_scan.h"

namespace zuno {
namespace {

// The record decoders, each as one function from JSON to "decoded" or the reason it was not.
using Decoder = std::optional<std::string> (*)(json::ValidJson);

// Drops the decoded record and keeps only the reason, with nullopt for success. The two decoders
// return different record types, and this common result is what lets one function pointer type
// stand for both.
std::optional<std::string> http_request(json::ValidJson value) {
  auto args = decode_http_request_args(value);
  if (args) return std::nullopt;
  return args.error();
}

// The same adapter for uploads. A decoder for another record needs one like it before it can have
// rows in the table.
std::optional<std::string> upload_file(json::ValidJson value) {
  auto args = decode_upload_file_args(value);
  if (args) return std::nullopt;
  return args.error();
}

// `decode` picks the decoder, so rows for both records can stand side by side and go through the
// same loop.
struct DecodeCase {
  Decoder decode;
  const char* json;
  const char* error;  // nullptr: decodes
};

// The order of fields matters twice. In the array form it gives each element its meaning, so every
// position must be filled, with null where token or body is absent. In the object form it decides
// which missing field is named: {"url":"u","bytes":[]} lacks both filename and mime_type, and
// reports filename. Too few elements and too many give different texts, as the rows with 3 and 5
// elements show.
TEST(DecodeArgs, ObjectAndArrayFormsWithReasonsInDeclarationOrder) {
  // In the upload rows a wrong byte is reported with its index from 0: in [1,256] the 256 is at
  // index 1. A number outside 0 to 255 is an invalid value, while a fraction, an exponent or a
  // string is an invalid type. Base64 text such as AAEC is not accepted in place of the array.
  const DecodeCase cases[] = {
      {http_request, R"({"method":"get","url":"https://a/b"})", nullptr},
      {http_request, R"({"method":"get","url":"u","token":null,"body":null,"headers":{"X":"y"}})",
       nullptr},
      {http_request, R"(["POST","u","t","{}"])", nullptr},
      {http_request, R"(["POST","u",null,null])", nullptr},
      {http_request, R"({"url":"u"})", "missing field `method`"},
      {http_request, R"({})", "missing field `method`"},
      {http_request, R"({"method":"GET"})", "missing field `url`"},
      {http_request, R"({"method":5,"url":"u"})",
       "invalid type: integer `5`, expected a string in field `method`"},
      {http_request, R"({"method":"GET","url":"u","token":1})",
       "invalid type: integer `1`, expected a string or null in field `token`"},
      {http_request, R"({"method":"GET","url":"u","body":{}})",
       "invalid type: map, expected a string or null in field `body`"},
      {http_request, R"(["GET","u","t"])",
       "invalid length 3, expected struct HttpRequestArgs with 4 elements"},
      {http_request, R"(["GET","u","t",null,1])",
       "invalid length 5, expected fewer elements in array"},
      {http_request, R"("GET")", "invalid type: string \"GET\", expected struct HttpRequestArgs"},
      {http_request, R"(null)", "invalid type: null, expected struct HttpRequestArgs"},

      {upload_file, R"({"url":"u","filename":"f","mime_type":"m","bytes":[]})", nullptr},
      {upload_file, R"(["u",null,"f","m",[0,255,-0]])", nullptr},
      {upload_file, R"({"token":"t","filename":"f","mime_type":"m","bytes":[]})",
       "missing field `url`"},
      {upload_file, R"({"url":"u","bytes":[]})", "missing field `filename`"},
      {upload_file, R"({"url":"u","filename":"f","bytes":[]})", "missing field `mime_type`"},
      {upload_file, R"({"url":"u","filename":"f","mime_type":"m"})", "missing field `bytes`"},
      {upload_file, R"({"url":"u","filename":"f","mime_type":"m","bytes":[1,256]})",
       "invalid value: integer `256`, expected u8 at index 1 in field `bytes`"},
      {upload_file, R"({"url":"u","filename":"f","mime_type":"m","bytes":[-1]})",
       "invalid value: integer `-1`, expected u8 at index 0 in field `bytes`"},
      {upload_file, R"({"url":"u","filename":"f","mime_type":"m","bytes":[0, 1.5]})",
       "invalid type: floating point `1.5`, expected u8 at index 1 in field `bytes`"},
      {upload_file, R"({"url":"u","filename":"f","mime_type":"m","bytes":[1e2]})",
       "invalid type: floating point `1e2`, expected u8 at index 0 in field `bytes`"},
      {upload_file, R"({"url":"u","filename":"f","mime_type":"m","bytes":[1,"2"]})",
       "invalid type: string \"2\", expected u8 at index 1 in field `bytes`"},
      {upload_file, R"({"url":"u","filename":"f","mime_type":"m","bytes":[99999999999999999999]})",
       "invalid value: integer `99999999999999999999`, expected u8 at index 0 in field `bytes`"},
      {upload_file, R"({"url":"u","filename":"f","mime_type":"m","bytes":"AAEC"})",
       "invalid type: string \"AAEC\", expected a sequence in field `bytes`"},
      {upload_file, R"(["u","f","m",[]])",
       "invalid length 4, expected struct UploadFileArgs with 5 elements"},
  };
  for (const DecodeCase& c : cases) {
    auto valid = json::validate(c.json);
    // Ends the test at the first text that is not valid JSON, since there would be nothing to pass
    // to the decoder.
    ASSERT_TRUE(valid.ok()) << c.json;
    std::optional<std::string> error = c.decode(*valid);
    if (c.error) {
      // Both sides are optionals, so a text that decodes by mistake shows up as nullopt against
      // the expected reason, with no need to read an error that is not there.
      EXPECT_EQ(error, std::optional<std::string>(c.error)) << c.json;
    } else {
      EXPECT_EQ(error, std::nullopt) << c.json;
    }
  }
}

// The decoder passes strings on as they were written, apart from JSON escapes. Trimming the token
// and changing the method's case are not its work, so a change that did either here would fail
// this test.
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
  // Present but empty, as opposed to the token below, which was not given and stays without a
  // value.
  EXPECT_EQ(empty->body, std::optional<std::string>(""));
  EXPECT_FALSE(empty->token.has_value());
}

}  // namespace
}  // namespace zuno
